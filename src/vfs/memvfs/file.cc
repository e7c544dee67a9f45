/*
 * Carries out reads, writes, resizes and stats on one node under the tree's lock, shared for
 * looking and exclusive for changing. A change stamps the times only once the tree has accepted
 * it.
 */
#include "file.h"

#include <mutex>

namespace velmora::memvfs {

vfs::IoResult File::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, vfs::ErrInvalid};
  std::shared_lock lk(t_->mu);
  const size_t n = n_->data.ReadAt(buf, off);
  // A short read returns its bytes together with ErrEOF: 4 bytes asked at offset 8 of 10 give n =
  // 2.
  return {n, n < buf.size() ? ErrEOF : Error()};
}

vfs::IoResult File::WriteAt(std::span<const char> buf, int64_t off) {
  if (!write_) return {0, vfs::ErrPermission};
  if (off < 0) return {0, vfs::ErrInvalid};
  std::unique_lock lk(t_->mu);
  if (Error err = t_->Write(*n_, std::string_view(buf.data(), buf.size()), off)) return {0, err};
  n_->mod_time = n_->change_time = std::chrono::system_clock::now();
  return {buf.size(), {}};
}

Error File::Truncate(int64_t size) {
  if (!write_) return vfs::ErrPermission;
  if (size < 0) return vfs::ErrInvalid;
  std::unique_lock lk(t_->mu);
  if (Error err = t_->Resize(*n_, size)) return err;
  n_->mod_time = n_->change_time = std::chrono::system_clock::now();
  return {};
}

Result<vfs::Info> File::Stat() {
  std::shared_lock lk(t_->mu);
  return n_->Record();
}

}  // namespace velmora::memvfs
