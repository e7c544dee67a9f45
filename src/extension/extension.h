// The File Provider extension: one instance per registered domain (one
// drive shown as a Location). The system calls its entry points on threads
// of its choosing; each entry returns a progress object at once and answers
// through its completion handler exactly once, from a task of the system's
// task pool when the network is needed.
//
// The instance keeps no copy of the drive's configuration: every request
// re-reads the drive descriptor (and for a Microsoft drive the token file)
// from the shared folder. The only state kept between requests is the Graph
// item id of the drive's configured folder, remembered together with the
// drive id and path it was looked up for, and whether an rclone drive's
// daemon was there at the last request (so that its going and coming back
// are logged once, not at every request).
//
// A missing item is answered with NoSuchItem (-1005); every write is refused
// with the read-only error (Cocoa 513); other errors reach the system unchanged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/backend.h"
#include "extension/graph.h"
#include "extension/item.h"
#include "extension/rclone_backend.h"
#include "extension/store.h"
#include "fileprovider/answers.h"
#include "fileprovider/completion.h"
#include "fileprovider/enumeration.h"
#include "fileprovider/progress.h"
#include "fileprovider/system.h"

namespace velmora::extension {

using fileprovider::Completion;
using fileprovider::ProgressPtr;

class Extension;

// The text of the read-only error, the only error written for the user.
inline constexpr char kReadOnlyMessage[] = "Velmora drives are read-only for now.";
// The anchor of a drive whose descriptor cannot be read.
inline constexpr char kDefaultAnchor[] = "v2|graph|||";
// The unified log's subsystem and category of every extension line.
inline constexpr char kLogSubsystem[] = "one.quorvel.velmora.provider";
inline constexpr char kLogCategory[] = "extension";
// The re-import look-up reads at most this many pages of a folder.
inline constexpr int kMaxLookupPages = 1000;

// Makes the backend of an rclone drive from its descriptor, for the
// extension of the domain (its identifier, system and log).
using RcloneFactory = std::function<Result<std::shared_ptr<Backend>>(const Extension& ext, const DriveConfig& cfg)>;

// A custom action on items: called with the items and the progress (whose
// total is the number of items) and answers through `done`, once.
using ActionHandler = std::function<void(const std::shared_ptr<Extension>& ext,
                                         const std::vector<ItemIdentifier>& items, ProgressPtr progress,
                                         Completion<Error> done)>;

struct Options {
  std::string graph_base = kGraphBase;  // the Graph endpoint
  RcloneFactory rclone;                 // unset: rclone drives fail with kFeatureUnsupported
  std::map<std::string, ActionHandler> actions;  // by action identifier
};

// The backend of one request.
struct Source {
  enum class Kind { kGraph, kRclone };
  Kind kind = Kind::kGraph;
  std::shared_ptr<Backend> backend;
  // kGraph: the client with the token file's token, the drive id, and the descriptor.
  std::shared_ptr<Graph> graph;
  std::string drive_id;
  DriveConfig config;
};

class Extension : public std::enable_shared_from_this<Extension> {
 public:
  // Logs "extension started for <identifier>".
  static std::shared_ptr<Extension> Make(fileprovider::Domain domain, fileprovider::System system,
                                         Options options = {});
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // Does nothing: tasks already started run on and still answer.
  void Invalidate() {}

  const fileprovider::Domain& Domain() const { return domain_; }
  const fileprovider::System& System() const { return system_; }
  const fileprovider::SystemLog& Log() const { return log_; }
  // Whether the drive's rclone daemon was there at the last request.
  const std::shared_ptr<DaemonWatch>& Daemon() const { return daemon_; }
  // Logs "<what>: <error text>" at error level, unless the error is the
  // rclone daemon's absence, whose change of state its DaemonWatch logs once.
  void LogFailure(const std::string& what, const Error& err) const;

  // The drive behind the domain, read afresh.
  Result<Source> GetSource() const;
  // The Graph item id of the drive's configured folder: remembered after the
  // first lookup for the drive id and path it was looked up for, looked up
  // again when the descriptor names another drive or path.
  Result<std::string> Root(const Context& ctx, const Graph& graph, const std::string& drive_id,
                           const DriveConfig& cfg) const;
  // "v2|<backend or graph>|<drive_id>|<fs>|<path>", or kDefaultAnchor when
  // the descriptor cannot be read.
  fileprovider::SyncAnchor SyncAnchor() const;
  // One page of a container's children. Logs "children of <container>".
  Result<Listing> Children(const Context& ctx, const ItemIdentifier& container,
                           const std::optional<std::string>& next);
  // The parent of a Graph item: the root container when it has no parent id
  // or the parent is the configured folder `root_id`, else the parent's id.
  static ItemIdentifier ParentOf(const GraphItem& g, const std::string& root_id);

  // Entry points.
  ProgressPtr ItemFor(const ItemIdentifier& id, Completion<fileprovider::ItemAnswer> done);
  ProgressPtr FetchContents(const ItemIdentifier& id, const std::optional<fileprovider::ItemVersion>& version,
                            Completion<fileprovider::ContentsAnswer> done);
  ProgressPtr CreateItem(const fileprovider::ItemPtr& item_template, uint64_t fields,
                         const std::optional<std::string>& contents, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done);
  ProgressPtr ModifyItem(const fileprovider::ItemPtr& item, const fileprovider::ItemVersion& base_version,
                         uint64_t changed_fields, const std::optional<std::string>& contents, uint32_t options,
                         Completion<fileprovider::WriteAnswer> done);
  ProgressPtr DeleteItem(const ItemIdentifier& id, const fileprovider::ItemVersion& base_version, uint32_t options,
                         Completion<Error> done);
  ProgressPtr PerformAction(const std::string& action, const std::vector<ItemIdentifier>& items,
                            Completion<Error> done);
  // The working set's enumerator, a folder enumerator for any other
  // container (nothing is checked here), NoSuchItem for the trash.
  Result<std::unique_ptr<fileprovider::Enumerator>> EnumeratorFor(const ItemIdentifier& container);

  // The first child of `parent` named `filename` (canonically equivalent
  // Unicode, case kept), reading the folder page by page; nullptr when there
  // is none. Stops at a page link seen before or after kMaxLookupPages pages.
  Result<ItemPtr> Lookup(const Context& ctx, const std::string& filename, const ItemIdentifier& parent);
  // A fresh read-only error (Cocoa 513, kReadOnlyMessage).
  static Error ReadOnlyError();
  // The text of an error in log lines.
  static std::string ErrorText(const Error& err);

 private:
  Extension(fileprovider::Domain domain, fileprovider::System system, Options options);

  // Runs `body` as a task; an exception becomes `failed`'s answer.
  void Spawn(std::function<void()> body, std::function<void(const Error&)> failed);

  fileprovider::Domain domain_;
  fileprovider::System system_;
  Options options_;
  fileprovider::SystemLog log_;
  std::shared_ptr<DaemonWatch> daemon_;

  struct RootCache {
    std::string drive_id, path, id;
  };
  mutable std::mutex root_mu_;  // held only to copy or store the cached root
  mutable std::optional<RootCache> root_;
};

}  // namespace velmora::extension
