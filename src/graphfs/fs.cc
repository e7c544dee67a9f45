/*
 * Answers volume file-system calls from Graph folder listings. Stat, ReadDir and OpenFile clean
 * the path and look an item up by scanning its parent folder's listing, so all lookups share one
 * cache of listings keyed by clean path. A cache miss asks for a token, sends one request with a
 * time limit and stores the result. The mutex covers just the cache accesses on either side of
 * that request, so simultaneous misses may each fetch the same folder.
 */
#include "graphfs/file.h"
#include "graphfs/graphfs.h"

namespace velmora::graphfs {

vfs::Info InfoOf(const graph::Item& item) {
  vfs::Info in;
  in.name = item.name;
  in.mod_time = item.last_modified;
  in.id = item.id;
  in.etag = item.etag;
  if (item.IsDir()) {
    // Size is not set for a folder, so it keeps the record's default.
    in.mode = vfs::kModeDir | 0555;
  } else {
    in.mode = 0444;
    in.size = item.size;
  }
  return in;
}

bool IsTransient(const Error& err) {
  if (Is(err, net::ErrNetwork) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) return true;
  const graph::Error* ge = graph::AsError(err);
  // Statuses below 500 are definite answers: 503 passes as transient, 404 does not.
  return ge && ge->status >= 500;
}

Error MapError(const Error& err) {
  if (!err) return err;
  // Graph replies are sorted out before the transient test; otherwise a 503 would turn into
  // ErrOffline instead of reaching the caller unchanged.
  if (const graph::Error* ge = graph::AsError(err)) {
    if (ge->status == 401 || ge->status == 403) return ErrPermission;
    if (ge->status == 404) return ErrNotExist;
    return err;
  }
  if (IsTransient(err)) return vfs::ErrOffline;
  return err;
}

FS::FS(TokenFunc token, std::string drive_id, std::string root, log::Logger log, std::string graph_url)
    : token_(std::move(token)),
      drive_id_(std::move(drive_id)),
      root_(std::move(root)),
      log_(std::move(log)),
      graph_url_(graph_url.empty() ? graph::DefaultBaseURL() : std::move(graph_url)),
      started_(std::chrono::system_clock::now()) {}

std::shared_ptr<FS> New(TokenFunc token, std::string drive_id, std::string_view root, log::Logger log,
                        std::string graph_url) {
  return std::make_shared<FS>(std::move(token), std::move(drive_id), vfs::Clean(root), std::move(log),
                              std::move(graph_url));
}

Result<graph::Client> FS::ClientFor(const Context& ctx) {
  auto tok = token_(ctx);
  if (!tok) return tok.error();
  return graph::New(std::move(*tok), graph_url_);
}

vfs::Info FS::RootInfo() const {
  vfs::Info in;
  in.mode = vfs::kModeDir | 0555;
  // The root's time is fixed at construction, so it stays the same across calls.
  in.mod_time = started_;
  in.id = "root";
  return in;
}

Result<std::shared_ptr<const std::vector<graph::Item>>> FS::List(const Context& ctx, std::string_view path) {
  std::string key = vfs::Clean(path);
  std::optional<DirEntry> cached;
  {
    std::lock_guard lk(mu_);
    // Copying the entry shares ownership of its vector, which stays valid after the lock is
    // dropped even if the entry is replaced or erased.
    if (auto it = dirs_.find(key); it != dirs_.end()) cached = it->second;
  }
  // An entry 29 s old is returned here; at exactly 30 s Graph is asked again.
  if (cached && now_() - cached->at < kListTTL) return cached->items;

  auto c = ClientFor(ctx);
  if (!c) return c.error();  // even with a stale entry: the account is the problem
  auto [op, cancel] = WithTimeout(ctx, kOpTimeout);
  std::vector<graph::Item> items;
  Error err = c->ListChildren(op, drive_id_, vfs::Join({root_, key}), &items);
  cancel();
  if (err) {
    if (cached && IsTransient(err)) return cached->items;  // stale, and Graph is asked again next time
    return MapError(err);
  }
  // Find compares names byte for byte with an NFC name, so names must be normalised before the
  // list becomes const and shared.
  for (auto& it : items) it.name = graph::NFC(it.name);
  auto fresh = std::make_shared<const std::vector<graph::Item>>(std::move(items));
  std::lock_guard lk(mu_);
  dirs_[key] = DirEntry{fresh, now_()};
  return fresh;
}

Result<graph::Item> FS::Find(const Context& ctx, std::string_view path) {
  auto [dir, name] = vfs::Split(path);
  // The root has no parent listing to be found in; Stat and ReadDir handle it themselves, while
  // OpenFile of the root ends here.
  if (name.empty()) return ErrNotExist;
  name = graph::NFC(name);
  auto items = List(ctx, dir);
  if (!items) return items.error();
  for (const auto& it : **items)
    if (it.name == name) return it;
  return ErrNotExist;
}

Result<vfs::Info> FS::Stat(const Context& ctx, std::string_view path) {
  std::string p = vfs::Clean(path);
  if (p.empty()) return RootInfo();
  auto it = Find(ctx, p);
  if (!it) return it.error();
  return InfoOf(*it);
}

Result<std::vector<vfs::Info>> FS::ReadDir(const Context& ctx, std::string_view path) {
  std::string p = vfs::Clean(path);
  // The parent's listing tells a file from a folder, so an uncached "a/b" costs two listings: "a",
  // then "a/b".
  if (!p.empty()) {
    auto it = Find(ctx, p);
    if (!it) return it.error();
    if (!it->IsDir()) return vfs::ErrNotDir;
  }
  auto items = List(ctx, p);
  if (!items) return items.error();
  std::vector<vfs::Info> out;
  out.reserve((*items)->size());
  for (const auto& it : **items) out.push_back(InfoOf(it));
  return out;
}

Result<std::unique_ptr<vfs::File>> FS::OpenFile(const Context& ctx, std::string_view path, int flags) {
  // Checked before the lookup, so a refused open costs no request.
  if (flags & (vfs::kWriteOnly | vfs::kReadWrite | vfs::kCreate | vfs::kTruncate)) return ErrPermission;
  auto it = Find(ctx, vfs::Clean(path));
  if (!it) return it.error();
  if (it->IsDir()) return vfs::ErrIsDir;
  // shared_from_this needs an FS already owned by a shared_ptr, as New provides.
  return std::unique_ptr<vfs::File>(std::make_unique<ItemFile>(shared_from_this(), std::move(*it)));
}

Error FS::Mkdir(const Context&, std::string_view) { return ErrPermission; }
Error FS::Remove(const Context&, std::string_view) { return ErrPermission; }
Error FS::Rename(const Context&, std::string_view, std::string_view) { return ErrPermission; }

Result<graph::Drive> FS::Drive(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (drive_ && now_() - drive_at_ < kQuotaTTL) return *drive_;
  }
  auto c = ClientFor(ctx);
  if (!c) return c.error();
  auto [op, cancel] = WithTimeout(ctx, kOpTimeout);
  auto d = c->GetDrive(op, drive_id_);
  cancel();
  // Unlike List, this never falls back to the expired record, and a failure leaves the cache
  // untouched.
  if (!d) return MapError(d.error());
  std::lock_guard lk(mu_);
  drive_ = *d;
  drive_at_ = now_();
  return *d;
}

Result<vfs::Usage> FS::Usage(const Context& ctx) {
  auto d = Drive(ctx);
  if (!d) return d.error();
  vfs::Usage u;
  u.total = d->quota.total;
  u.used = d->quota.used;
  u.free = d->quota.remaining;
  return u;
}

void FS::Invalidate(std::string_view path) {
  std::lock_guard lk(mu_);
  // Cleaning gives the same key List uses; cached listings of subfolders stay.
  dirs_.erase(vfs::Clean(path));
}

}  // namespace velmora::graphfs
