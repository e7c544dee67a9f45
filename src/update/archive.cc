#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace velmora::update {

namespace {

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Appends the elements of a relative path, "." and empty ones dropped, to
// `out`; false when the path is absolute or holds "..".
bool SafeElements(std::string_view path, std::vector<std::string_view>* out) {
  if (HasPrefix(path, "/")) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view el = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el == "..") return false;
    if (!el.empty() && el != ".") out->push_back(el);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Whether a link at `entry` (its elements) pointing to `target` stays inside
// the destination when read from the entry's folder.
bool LinkStaysInside(const std::vector<std::string_view>& entry, std::string_view target) {
  if (target.empty() || HasPrefix(target, "/")) return false;
  long depth = static_cast<long>(entry.size()) - 1;  // the folder holding the link
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view el = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el == "..") {
      if (--depth < 0) return false;
    } else if (!el.empty() && el != ".") {
      depth++;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string Join(const std::vector<std::string_view>& els) {
  std::string out;
  for (auto el : els) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

}  // namespace

Error Extract(const std::string& archive_path, const std::string& dest_path) {
  // Entries are written by absolute path below the real folder, so that the
  // check against writing through links sees no link in the folder's own path.
  char* real = ::realpath(dest_path.c_str(), nullptr);
  if (!real) return files::PathError("realpath", dest_path, errno);
  std::string dest = real;
  ::free(real);
  std::unique_ptr<struct archive, ReaderFree> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Errorf("{}: {}", archive_path, archive_error_string(in.get()));

  std::unique_ptr<struct archive, WriterFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Errorf("{}: {}", archive_path, archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::vector<std::string_view> els;
    if (!SafeElements(name, &els)) return Errorf("{}: the path leaves the folder", name);
    if (els.empty()) continue;  // the archive's own top folder "./"

    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    if (hard) {
      std::vector<std::string_view> target;
      if (!SafeElements(hard, &target) || target.empty()) return Errorf("{}: the link leaves the folder", name);
      archive_entry_set_hardlink(e, files::JoinPath(dest, Join(target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !LinkStaysInside(els, target)) return Errorf("{}: the link leaves the folder", name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Errorf("{}: not a file, folder or link", name);
    }
    archive_entry_set_pathname(e, files::JoinPath(dest, Join(els)).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      return Errorf("{}: {}", name, archive_error_string(out.get()));
    if (!hard && type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return Errorf("{}: {}", name, archive_error_string(in.get()));
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return Errorf("{}: {}", name, archive_error_string(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return Errorf("{}: {}", name, archive_error_string(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Errorf("{}: {}", dest, archive_error_string(out.get()));
  return {};
}

}  // namespace velmora::update
