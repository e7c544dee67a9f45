// A scripted FS for tests of layers over a volume: answers from fixed tables and
// records every call with the time left on its context.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vfs/vfs.h"

namespace velmora::vfs::fake {

class FakeFS : public FS {
 public:
  std::map<std::string, Info> stats;                // by cleaned path
  std::map<std::string, std::vector<Info>> dirs;    // by cleaned path
  bool block = false;                               // every call waits for its context to end

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Time left on the context of the latest call (nullopt: no deadline).
  std::optional<Duration> LastRemaining() {
    std::lock_guard lk(mu_);
    return remaining_;
  }

  Result<Info> Stat(const Context& ctx, std::string_view path) override {
    if (Error err = Enter(ctx, "Stat " + Clean(path))) return err;
    auto it = stats.find(Clean(path));
    if (it == stats.end()) return ErrNotExist;
    return it->second;
  }
  Result<std::vector<Info>> ReadDir(const Context& ctx, std::string_view path) override {
    if (Error err = Enter(ctx, "ReadDir " + Clean(path))) return err;
    auto it = dirs.find(Clean(path));
    if (it == dirs.end()) return ErrNotExist;
    return it->second;
  }
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, std::string_view path, int flags) override {
    if (Error err = Enter(ctx, "OpenFile " + Clean(path))) return err;
    return ErrNotExist;
  }
  Error Mkdir(const Context& ctx, std::string_view path) override { return Enter(ctx, "Mkdir " + Clean(path)); }
  Error Remove(const Context& ctx, std::string_view path) override { return Enter(ctx, "Remove " + Clean(path)); }
  Error Rename(const Context& ctx, std::string_view a, std::string_view b) override {
    return Enter(ctx, "Rename " + Clean(a) + " " + Clean(b));
  }
  Result<vfs::Usage> Usage(const Context& ctx) override {
    if (Error err = Enter(ctx, "Usage")) return err;
    return vfs::Usage{100, 40, 60};
  }

 private:
  Error Enter(const Context& ctx, std::string call) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(call));
      remaining_ = ctx.Remaining();
    }
    if (!block) return {};
    ctx.Wait();
    return ctx.Err();
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Duration> remaining_;
};

inline Info FileInfo(std::string name, int64_t size) {
  Info i;
  i.name = std::move(name);
  i.size = size;
  i.mode = 0644;
  return i;
}

}  // namespace velmora::vfs::fake
