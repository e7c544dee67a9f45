// A file system for the protocol layer's tests and fuzz target: a root folder
// holding empty files of the given names, nothing writable.
#pragma once

#include <string>
#include <vector>

#include "nfs/fs.h"

namespace velmora::nfs::testing {

// Paths are relative to the root, which is the empty string, and names are matched whole.
class RootOnlyFS : public FileSystem {
 public:
  explicit RootOnlyFS(std::vector<std::string> files = {}) : files_(std::move(files)) {}

  // Fails for the listed names too: they can be looked up and listed, but not opened.
  Result<FilePtr> OpenFile(const std::string&, OpenMode) override { return ErrNotExist; }
  Result<FileRecord> Stat(const std::string& p) override {
    if (p.empty()) return Record("", true);
    for (auto& f : files_)
      if (p == f) return Record(f, false);
    return ErrNotExist;
  }
  Result<Listing> ReadDir(const std::string& p) override {
    // A listed file gets the same answer as an unknown name, since the root is the one folder.
    if (!p.empty()) return ErrNotExist;
    Listing l;
    for (auto& f : files_) l.push_back(Record(f, false));
    return l;
  }
  Error MkdirAll(const std::string&) override { return ErrPermission; }
  Error Rename(const std::string&, const std::string&) override { return ErrPermission; }
  Error Remove(const std::string&) override { return ErrPermission; }
  // Attribute changes report success and alter nothing, while changes to the tree are refused.
  Error Chmod(const std::string&, uint32_t) override { return {}; }
  Error Chown(const std::string&, uint32_t, uint32_t) override { return {}; }
  Error Chtimes(const std::string&, Time, Time) override { return {}; }
  bool Writable() const override { return false; }

 private:
  static FileRecord Record(std::string name, bool dir) {
    FileRecord r;
    r.name = std::move(name);
    r.mode = dir ? (kModeDir | 0755) : 0644;
    // A fixed time keeps the records identical from call to call.
    r.mod_time = Time(std::chrono::seconds(1700000000));
    // By Unix custom a folder without subfolders has two links: its name and its own ".".
    r.nlink = dir ? 2 : 1;
    return r;
  }
  std::vector<std::string> files_;
};

}  // namespace velmora::nfs::testing
