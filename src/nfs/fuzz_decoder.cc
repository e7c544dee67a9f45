// libFuzzer target: arbitrary bytes as a TCP stream into the record reader,
// and every record into the call decoder and dispatch, over an empty tree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nfs/handler.h"
#include "nfs/rpc.h"
#include "nfs/server.h"

namespace velmora::nfs {
namespace {

class EmptyFS : public FileSystem {
  struct Dir : FileInfo {
    std::string_view Name() const override { return ""; }
    int64_t Size() const override { return 0; }
    uint32_t Mode() const override { return kModeDir | 0755; }
    Time ModTime() const override { return {}; }
    bool IsDir() const override { return true; }
    const SysAttr* Sys() const override { return nullptr; }
  };

 public:
  Result<FilePtr> Create(const std::string&) override { return ErrPermission; }
  Result<FilePtr> Open(const std::string&) override { return ErrNotExist; }
  Result<FilePtr> OpenFile(const std::string&, int, uint32_t) override { return ErrNotExist; }
  Result<FileInfoPtr> Stat(const std::string& p) override {
    if (p == "/") return FileInfoPtr(std::make_unique<Dir>());
    return ErrNotExist;
  }
  Result<FileInfoPtr> Lstat(const std::string& p) override { return Stat(p); }
  Result<Listing> ReadDir(const std::string& p) override {
    if (p != "/") return ErrNotExist;
    Listing l;
    l.push_back(std::make_unique<Dir>());
    return l;
  }
  Error MkdirAll(const std::string&, uint32_t) override { return ErrPermission; }
  Error Rename(const std::string&, const std::string&) override { return ErrPermission; }
  Error Remove(const std::string&) override { return ErrNotExist; }
  std::string Join(const std::vector<std::string_view>& e) const override {
    std::string s;
    for (auto x : e) {
      if (!s.empty() && s.back() != '/') s += '/';
      s.append(x);
    }
    return s;
  }
  std::string Root() const override { return "/"; }
  Result<FilePtr> TempFile(const std::string&, const std::string&) override { return ErrNotSupported; }
  Error Symlink(const std::string&, const std::string&) override { return ErrNotSupported; }
  Result<std::string> Readlink(const std::string&) override { return ErrNotSupported; }
  Result<std::shared_ptr<FileSystem>> Chroot(const std::string&) override { return ErrNotSupported; }
  Error Chmod(const std::string&, uint32_t) override { return {}; }
  Error Chown(const std::string&, uint32_t, uint32_t) override { return {}; }
  Error Lchown(const std::string&, uint32_t, uint32_t) override { return {}; }
  Error Chtimes(const std::string&, Time, Time) override { return {}; }
  uint32_t Capabilities() const override { return kCapAll; }
};

Server& TheServer() {
  static auto* s = [] {
    auto h = std::make_shared<CachingHandler>(std::make_shared<NullAuthHandler>(std::make_shared<EmptyFS>()), 64, 64);
    auto* srv = new Server(h);
    // Hand out the root handle so calls that name it get past the lookup.
    std::string reply;
    const unsigned char mnt[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0x86, 0xa5, 0, 0, 0, 3, 0, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '/', 0, 0, 0};
    srv->Answer({reinterpret_cast<const char*>(mnt), sizeof mnt}, reply);
    return srv;
  }();
  return *s;
}

}  // namespace
}  // namespace velmora::nfs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::nfs;
  Server& server = TheServer();
  // The whole input as one record.
  std::string reply;
  server.Answer({reinterpret_cast<const char*>(data), size}, reply);
  // The input as a stream, fed in pieces of varying size.
  rpc::RecordReader reader(1 << 16);
  std::vector<rpc::Record> records;
  size_t at = 0, step = 1;
  while (at < size) {
    auto buf = reader.Buffer();
    size_t n = std::min({buf.size(), size - at, step});
    std::memcpy(buf.data(), data + at, n);
    at += n;
    step = step * 3 + 1;
    if (reader.Commit(n, records)) break;
    for (auto& r : records) server.Answer(r.bytes(), reply);
    records.clear();
  }
  return 0;
}
