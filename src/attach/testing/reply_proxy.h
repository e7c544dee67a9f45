// Test stand-ins between the attach program and its server.
//
// ReplyProxy reads whole RPC records both ways on loopback, notes which
// procedure each call is, and hands every reply to a damage function that may
// cut or change it before it goes on (with a record mark that fits it).
//
// StoppableProxy passes bytes through in a child process of its own, so that
// a test can stop it (SIGSTOP) as a server that hangs: connections stay open
// and nothing comes back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/socket.h"

namespace velmora::attach {

class ReplyProxy {
 public:
  // Sees the reply to a call of `program`'s `procedure` and may change it.
  using Damage = std::function<void(uint32_t program, uint32_t procedure, std::string& reply)>;

  explicit ReplyProxy(int target);
  ~ReplyProxy() { Close(); }
  int Port() const { return port_; }
  int Accepted();
  void SetDamage(Damage d);
  void Close();

 private:
  void Accept();
  void Calls(int from, int to);
  void Replies(int from, int to);
  std::pair<uint32_t, uint32_t> CallOf(uint32_t xid);

  int target_;
  int port_ = -1;
  net::Fd listener_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Damage damage_;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> calls_;  // xid: program, procedure
  std::vector<int> fds_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // added by the acceptor under mu_, joined once it ended
};

// The big-endian word at `at` of a record, and setting it.
uint32_t WordAt(const std::string& r, size_t at);
void SetWord(std::string& r, size_t at, uint32_t v);

class StoppableProxy {
 public:
  explicit StoppableProxy(int target);
  ~StoppableProxy();
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace velmora::attach
