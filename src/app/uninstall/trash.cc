/*
 * Moves a file or folder into the freedesktop.org Trash by a rename paired with a .trashinfo
 * record. MoveToTrash checks the file system first, then makes files/ and info/, settles on a
 * name, writes the record and renames last. A failure after folders were made takes back what this
 * call made, the record before the folders, since rmdir refuses a folder that still holds
 * something.
 */
#include "app/uninstall/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace velmora::app {

Result<std::string> UserTrash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // An empty value fails this test too, its first character being the terminating NUL, and gets
  // the default.
  if (data && data[0] == '/') return files::JoinPath(data, "Trash");
  auto home = files::HomeDir();
  if (!home) return home.error();
  return files::JoinPath(*home, ".local/share/Trash");
}

std::string TrashInfoPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Where char is signed, a byte such as 0xC3 would be negative and not print as C3; "é" has to
    // give %C3%A9.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        std::string_view("/-_.~").find(c) != std::string_view::npos)
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

namespace {

// Makes `dir` and the folders above it that are missing (mode 0700), adding
// each one made to `made`, the highest first.
Error MakeDirs(const std::string& dir, std::vector<std::string>* made) {
  if (files::IsDir(dir) || dir == "/" || dir == ".") return {};
  // Parents come first, so `made` ends up highest first even when a deeper mkdir fails.
  if (Error e = MakeDirs(files::Dir(dir), made)) return e;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    made->push_back(dir);
    return {};
  }
  if (errno == EEXIST && files::IsDir(dir)) return {};  // made by someone else meanwhile
  return files::PathError("mkdir", dir, errno);
}

}  // namespace

Result<std::string> MoveToTrash(const std::string& path_in, const std::string& trash, SysTime now) {
  std::string path = path_in;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = files::Base(path);
  if (Error e = files::CheckName(name)) return Errorf("{}: {}", path, e);
  std::string files_dir = files::JoinPath(trash, "files"), info_dir = files::JoinPath(trash, "info");
  // A rename never crosses file systems: found out before anything is made.
  struct stat from{}, to{};
  // lstat, because rename moves a symbolic link itself and not what it points to.
  if (::lstat(path.c_str(), &from) != 0) return files::PathError("stat", path, errno);
  // The Trash may not exist yet; its nearest existing ancestor tells which file system new folders
  // would land on.
  std::string there = trash;
  while (::stat(there.c_str(), &to) != 0 && there != "/" && there != ".") there = files::Dir(there);
  if (from.st_dev != to.st_dev)
    return Errorf("rename {} {}: {}", path, files::JoinPath(files_dir, name), Error::FromErrno(EXDEV));
  // The folders made here go again when the move fails.
  std::vector<std::string> made;
  auto undo = [&made] {
    // Deepest first, so each parent is empty by its turn; a folder someone else has put something
    // in stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  if (Error e = MakeDirs(files_dir, &made)) {
    undo();
    return e;
  }
  if (Error e = MakeDirs(info_dir, &made)) {
    undo();
    return e;
  }

  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  std::string dest = files::JoinPath(files_dir, name);
  std::string info = files::JoinPath(info_dir, name + ".trashinfo");
  if (files::Exists(dest) || files::Exists(info)) {
    name = fmt::format("{} {}", name, secs.time_since_epoch().count());
    dest = files::JoinPath(files_dir, name);
    info = files::JoinPath(info_dir, name + ".trashinfo");
  }

  time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs.time_since_epoch()));
  struct tm tm{};
  localtime_r(&t, &tm);
  std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                                    TrashInfoPath(path), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
  // The record is made exclusively: it claims the name in the Trash.
  int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept before undo(), whose rmdir calls may overwrite errno.
    int open_err = errno;
    undo();
    return files::PathError("open", info, open_err);
  }
  bool wrote = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  int werr = errno;
  ::close(fd);
  if (!wrote) {
    ::unlink(info.c_str());
    undo();
    return files::PathError("write", info, werr);
  }
  // rename would silently replace an existing file or an empty folder at `dest`, so a taken name
  // is turned into EEXIST here.
  int err = files::Exists(dest) ? EEXIST : 0;
  if (err == 0 && ::rename(path.c_str(), dest.c_str()) != 0) err = errno;  // EXDEV: another file system
  if (err != 0) {
    ::unlink(info.c_str());
    undo();
    return Errorf("rename {} {}: {}", path, dest, Error::FromErrno(err));
  }
  return dest;
}

}  // namespace velmora::app
