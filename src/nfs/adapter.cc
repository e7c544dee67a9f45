/*
 * Translates file-system calls into calls on a volume: each path is cleaned, the call is passed on
 * without a deadline, and what comes back is turned into file records or errors. Owners are the
 * one thing kept here, in a map keyed by file id and guarded by a mutex. Chown fills that map,
 * Record reads it for Stat and ReadDir, and Rename and Remove drop entries of files that are gone.
 */
#include "nfs/adapter.h"

namespace velmora::nfs {

namespace {

// Calls to the volume are not limited or cancelled: the client retries.
Context Unlimited() { return Context::Background(); }

IoResult Io(vfs::IoResult r) { return IoResult{r.n, std::move(r.err)}; }

}  // namespace

int VolumeFlags(OpenMode mode) {
  int flags = mode.write ? vfs::kReadWrite : vfs::kReadOnly;
  if (mode.create) flags |= vfs::kCreate;
  if (mode.exclusive) flags |= vfs::kExclusive;
  if (mode.truncate) flags |= vfs::kTruncate;
  return flags;
}

// ---- AdapterFile ----

AdapterFile::~AdapterFile() { (void)Close(); }

IoResult AdapterFile::ReadAt(std::span<char> buf, int64_t off) { return Io(file_->ReadAt(buf, off)); }

IoResult AdapterFile::WriteAt(std::span<const char> buf, int64_t off) { return Io(file_->WriteAt(buf, off)); }

Error AdapterFile::Truncate(int64_t size) { return file_->Truncate(size); }

Error AdapterFile::Close() {
  // The volume's file is closed once, however often Close is called; later callers, the destructor
  // among them, get or drop the first result.
  std::call_once(closed_, [&] { close_err_ = file_->Close(); });
  return close_err_;
}

// ---- AdapterFS ----

FileRecord AdapterFS::Record(std::string_view cleaned, vfs::Info in) const {
  FileRecord r;
  r.file_id = FileId(cleaned, in.id);
  r.name = std::move(in.name);
  r.size = in.size;
  r.mode = in.mode;
  r.mod_time = in.mod_time;
  r.change_time = in.change_time;
  r.uid = uid_;
  r.gid = gid_;
  std::lock_guard lk(owners_mu_);
  // With no owners kept, the hash look-up is skipped for every record of a listing.
  if (!owners_.empty()) {
    if (auto it = owners_.find(r.file_id); it != owners_.end()) r.uid = it->second.uid, r.gid = it->second.gid;
  }
  return r;
}

Result<FilePtr> AdapterFS::OpenFile(const std::string& path, OpenMode mode) {
  auto f = volume_->OpenFile(Unlimited(), vfs::Clean(path), VolumeFlags(mode));
  if (!f) return f.error();
  return FilePtr(std::make_unique<AdapterFile>(std::move(*f)));
}

Result<FileRecord> AdapterFS::Stat(const std::string& path) {
  std::string p = vfs::Clean(path);
  auto in = volume_->Stat(Unlimited(), p);
  if (!in) return in.error();
  return Record(p, std::move(*in));
}

Result<Listing> AdapterFS::ReadDir(const std::string& path) {
  std::string dir = vfs::Clean(path);
  auto entries = volume_->ReadDir(Unlimited(), dir);
  if (!entries) return entries.error();
  Listing out;
  out.reserve(entries->size());
  std::string child = dir.empty() ? dir : dir + "/";
  // The prefix is built once and cut back to this length for each entry: "d" gives "d/" and length
  // 2, so "plain" becomes "d/plain". The root gives an empty prefix, without a leading slash.
  const size_t base = child.size();
  for (auto& in : *entries) {
    child.resize(base);
    if (in.id.empty()) child += in.name;  // only a record without an identifier needs its path
    out.push_back(Record(child, std::move(in)));
  }
  return out;
}

Error AdapterFS::MkdirAll(const std::string& path) {
  std::string p = vfs::Clean(path);
  // Each i that ends a path component makes the folder up to it: for "a/b/c", i = 1 makes "a", 3
  // makes "a/b" and 5 makes "a/b/c".
  for (size_t i = 1; i <= p.size(); ++i) {  // the root makes nothing
    if (i < p.size() && p[i] != '/') continue;
    Error err = volume_->Mkdir(Unlimited(), std::string_view(p).substr(0, i));
    if (err && !Is(err, ErrExist)) return err;
  }
  return {};
}

Error AdapterFS::Rename(const std::string& from, const std::string& to) {
  std::string t = vfs::Clean(to);
  // The target's identifier must be read before the rename, because afterwards the same path names
  // the moved file. Its owner entry is dropped only once the rename has succeeded.
  auto replaced = volume_->Stat(Unlimited(), t);
  if (Error e = volume_->Rename(Unlimited(), vfs::Clean(from), t)) return e;
  if (replaced) {
    std::lock_guard lk(owners_mu_);
    owners_.erase(FileId(t, replaced->id));
  }
  return {};
}

Error AdapterFS::Remove(const std::string& path) {
  std::string p = vfs::Clean(path);
  // Looked up first because a removed file can no longer be asked for its identifier. A failed
  // look-up does not stop the removal; the volume's own answer is returned.
  auto in = volume_->Stat(Unlimited(), p);
  if (Error e = volume_->Remove(Unlimited(), p)) return e;
  if (in) {
    std::lock_guard lk(owners_mu_);
    owners_.erase(FileId(p, in->id));
  }
  return {};
}

Error AdapterFS::Chown(const std::string& path, uint32_t uid, uint32_t gid) {
  std::string p = vfs::Clean(path);
  auto in = volume_->Stat(Unlimited(), p);
  if (!in) return in.error();
  const uint64_t id = FileId(p, in->id);
  std::lock_guard lk(owners_mu_);
  // Record fills in these ids when there is no entry, so erasing gives the same result and frees a
  // place in the map.
  if (uid == uid_ && gid == gid_) {
    owners_.erase(id);
    return {};
  }
  // At the limit a file that already has an entry can still change owner, since that does not grow
  // the map.
  if (owners_.size() >= kMaxOwners && !owners_.contains(id))
    return Errorf("chown {}: the owners of {} files are kept already: {}", p, kMaxOwners, Error::FromErrno(ENOSPC));
  owners_[id] = Owner{uid, gid};
  return {};
}

Error AdapterFS::Chmod(const std::string& path, uint32_t mode) {
  // Bits outside the permission and special bits are dropped before the volume sees them: 014751
  // arrives as 04751.
  return volume_->SetMode(Unlimited(), vfs::Clean(path), mode & (vfs::kModePerm | vfs::kModeSpecial));
}

Error AdapterFS::Chtimes(const std::string& path, Time, Time mtime) {
  return volume_->SetModTime(Unlimited(), vfs::Clean(path), mtime);
}

}  // namespace velmora::nfs
