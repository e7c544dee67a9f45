// One folder of a Microsoft Graph drive (a OneDrive, or a SharePoint or Teams
// document library) as a read-only volume file system.
//
// Folder listings are cached for kListTTL and served stale while Graph is
// unreachable or failing; the drive record (quota) is cached for kQuotaTTL.
// File contents are read through a kChunkSize buffer aligned to kChunkSize per
// open file, filled by ranged downloads from the item's pre-authorised
// address, which is renewed once per fill when it has expired. While a file
// is read front to back, a window of chunks that doubles with every chunk read
// in order (up to ItemFile::kMaxAhead) is fetched ahead of the reader.
//
// Errors: refusals (401, 403) read as ErrPermission, missing items as
// ErrNotExist, network failures as ErrOffline; Graph's 5xx replies reach the
// caller unchanged. Every write fails with ErrPermission.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "graph/client.h"
#include "vfs/vfs.h"

namespace velmora::graphfs {

inline constexpr Duration kListTTL = std::chrono::seconds(30);    // a cached listing is fresh this long
inline constexpr Duration kQuotaTTL = std::chrono::seconds(300);  // the cached drive record likewise
inline constexpr int64_t kChunkSize = 1 << 20;                    // size and alignment of a read buffer
inline constexpr Duration kOpTimeout = std::chrono::seconds(20);  // limit of a listing or drive request

// Gives a current Graph access token; asked before every network operation.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

class FS : public vfs::FS, public std::enable_shared_from_this<FS> {
 public:
  // Use New.
  FS(TokenFunc token, std::string drive_id, std::string root, log::Logger log, std::string graph_url);

  Result<vfs::Info> Stat(const Context& ctx, std::string_view path) override;
  // The children in Graph's order.
  Result<std::vector<vfs::Info>> ReadDir(const Context& ctx, std::string_view path) override;
  // Read-only opens only: write access, create or truncate fail with ErrPermission.
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& ctx, std::string_view path, int flags) override;
  Error Mkdir(const Context& ctx, std::string_view path) override;
  Error Remove(const Context& ctx, std::string_view path) override;
  Error Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) override;
  // The drive's quota: total, used and remaining.
  Result<vfs::Usage> Usage(const Context& ctx) override;

  // The drive record, through the kQuotaTTL cache.
  Result<graph::Drive> Drive(const Context& ctx);
  // Forgets the cached listing of a folder.
  void Invalidate(std::string_view path);

  const std::string& DriveID() const { return drive_id_; }
  // The clock of the caches (tests move it); Clock::now by default.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  friend class ItemFile;
  struct DirEntry {
    std::shared_ptr<const std::vector<graph::Item>> items;  // names in NFC
    Clock::time_point at;
  };

  Result<graph::Client> ClientFor(const Context& ctx);
  Result<std::shared_ptr<const std::vector<graph::Item>>> List(const Context& ctx, std::string_view path);
  Result<graph::Item> Find(const Context& ctx, std::string_view path);
  vfs::Info RootInfo() const;

  TokenFunc token_;
  std::string drive_id_;
  std::string root_;  // clean drive path shown as the volume root
  log::Logger log_;
  std::string graph_url_;
  vfs::Time started_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  std::mutex mu_;  // guards dirs_, drive_ and drive_at_ only; never held across a request
  std::map<std::string, DirEntry> dirs_;
  std::optional<graph::Drive> drive_;
  Clock::time_point drive_at_;
};

// A volume over the drive folder `root` (cleaned; "" is the drive's root).
// Nothing is checked over the network here. graph_url defaults to
// graph::DefaultBaseURL().
std::shared_ptr<FS> New(TokenFunc token, std::string drive_id, std::string_view root,
                        log::Logger log = log::Logger::Default(), std::string graph_url = {});

// The record of a drive item as the volume shows it.
vfs::Info InfoOf(const graph::Item& item);
// The volume error for a Graph or network failure.
Error MapError(const Error& err);
// A failure that may pass: the network, a deadline, a body cut short, Graph 5xx.
bool IsTransient(const Error& err);

}  // namespace velmora::graphfs
