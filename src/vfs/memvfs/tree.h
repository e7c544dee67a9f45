// The tree behind a memvfs::FS and its open files (internal).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "data.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::memvfs {

struct Node {
  std::string name;  // its name in its parent
  bool dir = false;
  uint32_t perm = 0;  // permission bits: 0755 for a new folder, 0644 for a new file
  Data data;  // a file's bytes
  vfs::Time mod_time;
  vfs::Time change_time;  // the last change of bytes, mode, times or name
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // folders only, byte order
  std::string id;      // "mem-N"
  bool linked = true;  // reachable from the root; a file's bytes count as used
  // Raised (under the tree's lock) by every change of a file's bytes or size.
  std::atomic<uint64_t> version{0};

  vfs::Info Record() const;
};

struct FS::Tree {
  std::shared_mutex mu;  // over everything below and every node
  std::shared_ptr<Node> root;
  uint64_t next_id = 0;
  int64_t total = 0;
  int64_t used = 0;  // bytes of the linked files

  // A new node stamped now, with the next identifier.
  std::shared_ptr<Node> Make(std::string name, bool dir);
  // The node at a cleaned path.
  Result<std::shared_ptr<Node>> Lookup(std::string_view path) const;
  // The folder that holds a cleaned path, and the path's final name.
  struct Parent {
    Node* dir;
    std::string name;
  };
  Result<Parent> ParentOf(std::string_view path) const;

  // Refuses growing a file of `cur` bytes to `size` when the tree has no room
  // for it (ErrNoSpace), or never could have (past its total: ErrTooLarge).
  Error Room(int64_t cur, int64_t size) const;
  // Replaces a file's bytes with a copy of `data`, refusing growth past the total.
  Error Assign(Node& file, std::string_view data);
  // Sets a file's length (zero-filling growth), refusing growth past the total.
  Error Resize(Node& file, int64_t size);
  // Writes `buf` at `off`, growing the file as needed, refusing growth past the total.
  Error Write(Node& file, std::string_view buf, int64_t off);
  // Takes a file or folder out of the tree (its bytes stop counting as used).
  void Unlink(Node& n);

 private:
  void Account(const Node& file, int64_t before);
};

}  // namespace velmora::memvfs
