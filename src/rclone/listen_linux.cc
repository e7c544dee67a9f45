// Which process holds a listening socket, read from Linux's /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "internal.h"

namespace velmora::rclone {

namespace {

// Inodes of the sockets listening on `port` in one /proc/net/tcp* table.
void ListeningInodes(const char* table, int port, std::set<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes->insert(inode);
  }
}

}  // namespace

std::optional<bool> ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  ListeningInodes("/proc/net/tcp", port, &inodes);
  ListeningInodes("/proc/net/tcp6", port, &inodes);
  if (inodes.empty()) return std::nullopt;  // a listener we cannot see (another network namespace)
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    char target[128];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (t.size() > 9 && t.substr(0, 8) == "socket:[" && inodes.count(std::string(t.substr(8, t.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace velmora::rclone
