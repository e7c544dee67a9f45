// Read-only synthetic files at a volume's root.
#include <algorithm>
#include <cstring>

#include "vfs/vfs.h"

namespace velmora::vfs {

namespace {

// Write-only, read-write (and the invalid mode 3), append, truncate.
constexpr int kWriteBits = kAccessMask | kAppend | kTruncate;

// An open synthetic file; shares the overlay's bytes and never changes them.
class BytesFile : public File {
 public:
  BytesFile(Info info, std::shared_ptr<const std::string> data) : info_(std::move(info)), data_(std::move(data)) {}

  // With 10 bytes and a 4-byte buffer, offset 8 gives 2 bytes and ErrEOF, while offset 6 gives 4
  // bytes and no error, although that read ends exactly at the end.
  IoResult ReadAt(std::span<char> buf, int64_t off) override {
    if (off < 0) return {0, ErrInvalid};
    const auto size = static_cast<int64_t>(data_->size());
    if (off >= size) return {0, ErrEOF};
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(size - off));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buf.data(), data_->data() + off, n);
    return {n, n < buf.size() ? ErrEOF : Error()};
  }
  IoResult WriteAt(std::span<const char>, int64_t) override { return {0, ErrPermission}; }
  Error Truncate(int64_t) override { return ErrPermission; }
  Result<Info> Stat() override { return info_; }
  Error Close() override { return {}; }

 private:
  Info info_;
  std::shared_ptr<const std::string> data_;
};

}  // namespace

Overlay::Overlay(std::shared_ptr<FS> inner, std::vector<std::pair<std::string, std::string>> files, Time mod)
    : fs(std::move(inner)), mod_(mod) {
  // A name given twice keeps its last bytes. Names are stored as given, so they must already be
  // clean, root-level names to be found by Synthetic.
  for (auto& [name, data] : files) files_[name] = std::make_shared<const std::string>(std::move(data));
}

std::shared_ptr<Overlay> NewOverlay(std::shared_ptr<FS> fs, std::vector<std::pair<std::string, std::string>> files) {
  return std::make_shared<Overlay>(std::move(fs), std::move(files), std::chrono::system_clock::now());
}

// Split cleans the path, so "/._." matches the key "._." while "Sub/._." has a folder part and
// never matches. The pointer returned points into `files_` and stays valid because the map does
// not change after construction.
const Overlay::Bytes* Overlay::Synthetic(std::string_view path) const {
  auto [dir, name] = Split(path);
  if (!dir.empty()) return nullptr;
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

Info Overlay::Record(const std::string& name, const Bytes& data) const {
  Info info;
  info.name = name;
  info.size = static_cast<int64_t>(data->size());
  info.mode = 0444;
  info.mod_time = mod_;
  info.id = "overlay:" + name;
  return info;
}

Result<Info> Overlay::Stat(const Context& ctx, std::string_view path) {
  // A synthetic path has no folder part, so its cleaned form is the bare name.
  if (const Bytes* data = Synthetic(path)) return Record(Clean(path), *data);
  return fs->Stat(ctx, path);
}

Result<std::vector<Info>> Overlay::ReadDir(const Context& ctx, std::string_view path) {
  auto inner = fs->ReadDir(ctx, path);
  // A failed listing keeps its error, and a subfolder's listing passes through unchanged; only a
  // successful root listing is rebuilt.
  if (!inner.ok() || !Clean(path).empty()) return inner;
  std::vector<Info> out;
  out.reserve(inner->size() + files_.size());
  // Real entries keep the inner order. Those with a synthetic name are dropped, or the name would
  // be listed twice.
  for (Info& e : *inner)
    if (!files_.contains(e.name)) out.push_back(std::move(e));
  for (const auto& [name, data] : files_) out.push_back(Record(name, data));  // byte order of name
  return out;
}

Result<std::unique_ptr<File>> Overlay::OpenFile(const Context& ctx, std::string_view path, int flags) {
  const Bytes* data = Synthetic(path);
  if (!data) return fs->OpenFile(ctx, path, flags);
  // kCreate and kExclusive are not in the mask: 0x200 | 0x800 shares no bit with 0x40B, so such an
  // open succeeds read-only.
  if (flags & kWriteBits) return ErrPermission;
  // The open file takes its own reference to the bytes, so it can outlive the overlay.
  return std::unique_ptr<File>(std::make_unique<BytesFile>(Record(Clean(path), *data), *data));
}

Error Overlay::Mkdir(const Context& ctx, std::string_view path) { return fs->Mkdir(ctx, path); }

Error Overlay::Remove(const Context& ctx, std::string_view path) {
  // Refused before the inner FS is asked, so a hidden real entry of the same name is not removed
  // in its place.
  if (Synthetic(path)) return ErrPermission;
  return fs->Remove(ctx, path);
}

Error Overlay::Rename(const Context& ctx, std::string_view oldpath, std::string_view newpath) {
  // Both ends count: a real file renamed onto a synthetic name would vanish behind it.
  if (Synthetic(oldpath) || Synthetic(newpath)) return ErrPermission;
  return fs->Rename(ctx, oldpath, newpath);
}

Result<vfs::Usage> Overlay::Usage(const Context& ctx) { return fs->Usage(ctx); }

Error Overlay::SetModTime(const Context& ctx, std::string_view path, Time mod_time) {
  if (Synthetic(path)) return ErrPermission;
  return fs->SetModTime(ctx, path, mod_time);
}

Error Overlay::SetMode(const Context& ctx, std::string_view path, uint32_t perm) {
  // Forwarding this would change the mode of the hidden real entry, not of the file the caller
  // sees.
  if (Synthetic(path)) return ErrPermission;
  return fs->SetMode(ctx, path, perm);
}

}  // namespace velmora::vfs
