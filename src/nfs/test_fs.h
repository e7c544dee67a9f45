// A file system for the protocol layer's tests and fuzz target: a root folder
// holding empty files of the given names, nothing writable.
#pragma once

#include <string>
#include <vector>

#include "nfs/fs.h"

namespace velmora::nfs::testing {

// Answers path queries from a fixed list of names, with no disk behind it. Stat and ReadDir both
// read files_ and build a new Record for each result, so a lookup and a listing agree. Names can
// be looked up and listed but not opened, and calls that would change the tree either return an
// error or do nothing. The list is set in the constructor and no method alters it.
class RootOnlyFS : public FileSystem {
 public:
  // Names come without a leading slash because Stat adds one: "a" is found at "/a".
  explicit RootOnlyFS(std::vector<std::string> files = {}) : files_(std::move(files)) {}

  Result<FilePtr> Create(const std::string&) override { return ErrPermission; }
  Result<FilePtr> Open(const std::string&) override { return ErrNotExist; }
  Result<FilePtr> OpenFile(const std::string&, int, uint32_t) override { return ErrNotExist; }
  Result<FileInfoPtr> Stat(const std::string& p) override {
    if (p == "/") return FileInfoPtr(std::make_unique<Record>("", true));
    for (auto& f : files_)
      if (p == "/" + f) return FileInfoPtr(std::make_unique<Record>(f, false));
    return ErrNotExist;
  }
  Result<FileInfoPtr> Lstat(const std::string& p) override { return Stat(p); }
  Result<Listing> ReadDir(const std::string& p) override {
    if (p != "/") return ErrNotExist;
    Listing l;
    for (auto& f : files_) l.push_back(std::make_unique<Record>(f, false));
    return l;
  }
  Error MkdirAll(const std::string&, uint32_t) override { return ErrPermission; }
  Error Rename(const std::string&, const std::string&) override { return ErrPermission; }
  Error Remove(const std::string&) override { return ErrPermission; }
  std::string Join(const std::vector<std::string_view>& elems) const override {
    std::string s;
    for (auto e : elems) {
      // A slash is added only where the text so far lacks one, so "/" and "a" give "/a", not
      // "//a". An empty last element leaves a trailing slash, which the next loop strips unless it
      // is the whole path.
      if (!s.empty() && s.back() != '/') s += '/';
      s.append(e);
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  std::string Root() const override { return "/"; }
  Result<FilePtr> TempFile(const std::string&, const std::string&) override { return ErrNotSupported; }
  Error Symlink(const std::string&, const std::string&) override { return ErrNotSupported; }
  Result<std::string> Readlink(const std::string&) override { return ErrNotSupported; }
  Result<std::shared_ptr<FileSystem>> Chroot(const std::string&) override { return ErrNotSupported; }
  // The four attribute setters return an empty Error and store nothing, so a later Stat shows the
  // same values.
  Error Chmod(const std::string&, uint32_t) override { return {}; }
  Error Chown(const std::string&, uint32_t, uint32_t) override { return {}; }
  Error Lchown(const std::string&, uint32_t, uint32_t) override { return {}; }
  Error Chtimes(const std::string&, Time, Time) override { return {}; }
  uint32_t Capabilities() const override { return kCapRead; }

 private:
  struct Record : FileInfo {
    Record(std::string n, bool d) : name(std::move(n)), dir(d) {}
    std::string_view Name() const override { return name; }
    int64_t Size() const override { return 0; }
    uint32_t Mode() const override { return dir ? (kModeDir | 0755) : 0644; }
    // A constant time keeps the attributes equal from one call to the next.
    Time ModTime() const override { return Time(std::chrono::seconds(1700000000)); }
    bool IsDir() const override { return dir; }
    const SysAttr* Sys() const override { return nullptr; }
    std::string name;
    bool dir;
  };
  std::vector<std::string> files_;
};

}  // namespace velmora::nfs::testing
