// The adapter from the volume file-system contract (vfs::FS) to the file
// system the NFS server serves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nfs/fs.h"
#include "vfs/vfs.h"

namespace velmora::nfs {

// The volume's open flags for an open mode.
int VolumeFlags(OpenMode mode);

// An open file of the volume.
class AdapterFile : public File {
 public:
  explicit AdapterFile(std::unique_ptr<vfs::File> file) : file_(std::move(file)) {}
  ~AdapterFile() override;
  IoResult ReadAt(std::span<char> buf, int64_t off) override;
  IoResult WriteAt(std::span<const char> buf, int64_t off) override;
  Error Truncate(int64_t size) override;
  Error Close() override;
  // The volume's version of the file (none from a volume whose bytes change
  // behind it).
  std::optional<uint64_t> Version() override { return file_->Version(); }

 private:
  std::unique_ptr<vfs::File> file_;
  std::once_flag closed_;
  Error close_err_;
};

// Serves a volume. Paths are cleaned before they reach it; every call to it
// is made without a deadline (the client retries). Records carry the given
// user and group ids, or the owner a chown gave the file, and file ids from
// FileId: the volume's identifier when it has one, so an item keeps its id
// (and its owner) across renames.
class AdapterFS : public FileSystem {
 public:
  AdapterFS(std::shared_ptr<vfs::FS> volume, uint32_t uid, uint32_t gid)
      : volume_(std::move(volume)), uid_(uid), gid_(gid) {}

  Result<FilePtr> OpenFile(const std::string& path, OpenMode mode) override;
  Result<FileRecord> Stat(const std::string& path) override;
  Result<Listing> ReadDir(const std::string& path) override;
  // Makes each missing folder from the top (a, then a/b, then a/b/c); one
  // that exists is passed over, any other failure ends the walk.
  Error MkdirAll(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  // The volume keeps the permission, set-id and sticky bits, or returns its
  // refusal.
  Error Chmod(const std::string& path, uint32_t mode) override;
  // The volume keeps no owners: the adapter remembers them by file id while
  // it lives (the files other users made on a drive shared through
  // -allow-other), up to kMaxOwners files; past that a new owner is refused.
  // Giving a file the adapter's own ids forgets its entry, as does removing it.
  Error Chown(const std::string& path, uint32_t uid, uint32_t gid) override;
  // The volume keeps one time, the modification time (records report it as
  // the access time too): `mtime` is stored, or the volume's refusal returned.
  Error Chtimes(const std::string& path, Time atime, Time mtime) override;
  bool Writable() const override { return true; }

  static constexpr size_t kMaxOwners = 65536;

 private:
  struct Owner {
    uint32_t uid, gid;
  };
  FileRecord Record(std::string_view cleaned, vfs::Info in) const;

  std::shared_ptr<vfs::FS> volume_;
  uint32_t uid_, gid_;
  mutable std::mutex owners_mu_;
  std::unordered_map<uint64_t, Owner> owners_;  // by file id: files whose owner is not the adapter's
};

}  // namespace velmora::nfs
