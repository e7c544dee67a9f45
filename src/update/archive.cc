#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace velmora::update {

namespace {

// libarchive's text for its last failure. Some failures (a damaged zip entry) leave none: a null
// string that must never reach the formatter.
std::string Why(struct archive* a) {
  if (const char* s = archive_error_string(a)) return s;
  int e = archive_errno(a);
  return e > 0 ? std::strerror(e) : "damaged archive";
}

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

// What the archive has put at each path so far, and the rules that keep
// every entry and every link inside the folder. A link's target is followed
// through the links already unpacked, so a chain of links that each look
// harmless (a -> ".", then b -> "a/a/../..") cannot climb out. A ".." may only
// step back out of a folder that is known to be one, and no entry may replace
// an earlier one (but a folder listed twice), so what a link was checked
// against stays what it points through.
class Tree {
 public:
  enum Kind { kDir, kFile, kLink };

  // Why the entry at `els` may not be written, or empty. Its folders must be
  // folders (or new); a folder, file or link there already is refused.
  std::string Place(const std::vector<std::string_view>& els, Kind kind) const {
    std::string path;
    for (size_t i = 0; i + 1 < els.size(); i++) {
      path = Child(path, els[i]);
      auto it = kinds_.find(path);
      if (it != kinds_.end() && it->second.kind != kDir) return "it would be written through a link or a file";
    }
    auto it = kinds_.find(Child(path, els.back()));
    if (it != kinds_.end() && !(kind == kDir && it->second.kind == kDir)) return "it appears twice";
    return {};
  }

  // Records the entry (and its folders, which unpacking makes).
  void Add(const std::vector<std::string_view>& els, Kind kind, std::string target = {}) {
    std::string path;
    for (size_t i = 0; i + 1 < els.size(); i++) {
      path = Child(path, els[i]);
      kinds_.try_emplace(path, Node{kDir, {}});
    }
    kinds_[Child(path, els.back())] = Node{kind, std::move(target)};
  }

  // Whether a symbolic link at `els` pointing to `target` stays inside the
  // top folder it is in (for a link at the top: inside the destination).
  bool LinkStaysInside(const std::vector<std::string_view>& els, std::string_view target) const {
    if (target.empty() || HasPrefix(target, "/")) return false;
    std::vector<std::string> at(els.begin(), els.end() - 1);  // the folder holding the link
    size_t floor = els.size() > 1 ? 1 : 0;
    std::vector<std::string> todo;
    Push(&todo, target);
    int expansions = 0;
    while (!todo.empty()) {
      std::string el = std::move(todo.back());
      todo.pop_back();
      if (el.empty() || el == ".") continue;
      if (el == "..") {
        if (at.size() <= floor) return false;
        at.pop_back();
        continue;
      }
      std::string path = Child(JoinAll(at), el);
      auto it = kinds_.find(path);
      if (it == kinds_.end() || it->second.kind == kFile) {
        // Not there yet (or a file): it may become anything later, so
        // nothing may step back out of it.
        for (const auto& rest : todo)
          if (rest == "..") return false;
        return true;
      }
      if (it->second.kind == kDir) {
        at.push_back(el);
        continue;
      }
      if (++expansions > 40 || HasPrefix(it->second.target, "/")) return false;
      Push(&todo, it->second.target);
    }
    return true;
  }

  // Whether a hard link may point at `els`: a file already unpacked, reached
  // through folders only.
  bool HardLinkTarget(const std::vector<std::string_view>& els) const {
    std::string path;
    for (size_t i = 0; i < els.size(); i++) {
      path = Child(path, els[i]);
      auto it = kinds_.find(path);
      if (it == kinds_.end()) return false;
      if (it->second.kind != (i + 1 == els.size() ? kFile : kDir)) return false;
    }
    return true;
  }

 private:
  struct Node {
    Kind kind;
    std::string target;  // a link's
  };
  static std::string Child(const std::string& dir, std::string_view el) {
    return dir.empty() ? std::string(el) : dir + "/" + std::string(el);
  }
  static std::string JoinAll(const std::vector<std::string>& els) {
    std::string out;
    for (const auto& el : els) out = Child(out, el);
    return out;
  }
  // Queues the elements of `target` so that the first is taken next.
  static void Push(std::vector<std::string>* todo, std::string_view target) {
    std::vector<std::string> els;
    size_t start = 0;
    for (;;) {
      size_t slash = target.find('/', start);
      els.emplace_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    todo->insert(todo->end(), els.rbegin(), els.rend());
  }

  std::map<std::string, Node> kinds_;
};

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
  // The archive is read from one descriptor opened without following a
  // link, and it must be a file of this user's.
  // Declared before the reader, so the reader is freed first.
  Fd fd(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return files::PathError("open", archive_path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Errorf("{}: not a file of this user's", archive_path);
  std::unique_ptr<struct archive, ReaderFree> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  if (archive_read_open_fd(in.get(), fd.get(), 64 * 1024) != ARCHIVE_OK)
    return Errorf("{}: {}", archive_path, Why(in.get()));

  std::unique_ptr<struct archive, WriterFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  Tree tree;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Errorf("{}: {}", archive_path, Why(in.get()));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::vector<std::string_view> els;
    if (!SafeElements(name, &els)) return Errorf("{}: the path leaves the folder", name);
    if (els.empty()) continue;  // the archive's own top folder "./"

    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    Tree::Kind kind = Tree::kFile;
    std::string link_target;
    if (hard) {
      std::vector<std::string_view> target;
      if (!SafeElements(hard, &target) || target.empty() || !tree.HardLinkTarget(target))
        return Errorf("{}: the link leaves the folder", name);
      archive_entry_set_hardlink(e, files::JoinPath(dest, Join(target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !tree.LinkStaysInside(els, target)) return Errorf("{}: the link leaves the folder", name);
      kind = Tree::kLink;
      link_target = target;
    } else if (type == AE_IFDIR) {
      kind = Tree::kDir;
    } else if (type != AE_IFREG) {
      return Errorf("{}: not a file, folder or link", name);
    }
    if (std::string why = tree.Place(els, kind); !why.empty()) return Errorf("{}: {}", name, why);
    tree.Add(els, kind, std::move(link_target));
    archive_entry_set_pathname(e, files::JoinPath(dest, Join(els)).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      return Errorf("{}: {}", name, Why(out.get()));
    if (!hard && type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return Errorf("{}: {}", name, Why(in.get()));
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
          return Errorf("{}: {}", name, Why(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return Errorf("{}: {}", name, Why(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Errorf("{}: {}", dest, Why(out.get()));
  return {};
}

}  // namespace velmora::update
