// The backend of a Google Drive or S3 drive: its folders and files through
// the rclone remote-control daemon that the main program runs (Rclone).
// Items are identified by their path below the drive's fs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extension/backend.h"
#include "extension/item.h"
#include "extension/rclone/rclone.h"
#include "extension/store.h"
#include "fileprovider/system.h"

namespace velmora::extension {

class Extension;

// The domain of RcloneError as the system sees it (code 1).
inline constexpr char kRcloneErrorDomain[] = "VelmoraProvider.RcloneError";

// The item of an rclone entry: identifier its path, parent the part before
// the last "/" (the root container for a top-level entry), no size for a
// folder or a negative size, `size` instead of the entry's when given, and
// the etag "<size>-<ModTime>".
ItemPtr ItemFromRclone(const RcloneEntry& e, std::optional<int64_t> size = std::nullopt);

// Whether a domain's rclone daemon was there at the last request that
// reached for it, kept by the domain's extension across requests. Its
// changes are logged, once each: an error line when the daemon's port
// refuses ("<domain>: the rclone daemon is not running: ..."), a default
// line when it answers again; the requests that fail meanwhile log no error
// line of their own. Thread-safe.
class DaemonWatch {
 public:
  DaemonWatch(fileprovider::SystemLog log, std::string domain) : log_(std::move(log)), domain_(std::move(domain)) {}
  // After a request: `down` is the ErrDaemonDown error of a refused
  // connection, or empty when the daemon answered.
  void Saw(const Error& down);

 private:
  fileprovider::SystemLog log_;
  const std::string domain_;
  std::mutex mu_;
  bool down_ = false;
};

class RcloneBackend : public Backend {
 public:
  // The backend of the drive `cfg` of `ext`'s domain. MissingDrive(label)
  // when the descriptor has no usable rc_url (an http address on loopback),
  // no fs or no rc_auth. A retry reads the descriptor again through `ext`;
  // each call's line goes to `ext`'s log, and whether the daemon was there
  // to `ext`'s DaemonWatch.
  static Result<std::shared_ptr<Backend>> Make(const Extension& ext, const DriveConfig& cfg,
                                               RcloneRuntime runtime = {});

  // The root container is the fs's root (""); any other container is the folder at that path.
  Result<Listing> Children(const Context& ctx, const ItemIdentifier& container,
                           const std::optional<std::string>& next) override;
  // A path the daemon does not know is no such item.
  Result<ItemPtr> Lookup(const Context& ctx, const ItemIdentifier& id) override;
  // The item's size is that of the file actually written.
  Result<Fetched> Fetch(const Context& ctx, const ItemIdentifier& id, const std::string& dir,
                        const Written& written) override;

 private:
  explicit RcloneBackend(std::unique_ptr<Rclone> rclone) : rclone_(std::move(rclone)) {}
  std::unique_ptr<Rclone> rclone_;
};

}  // namespace velmora::extension
