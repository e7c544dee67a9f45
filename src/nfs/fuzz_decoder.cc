// libFuzzer target: arbitrary bytes as a TCP stream into the record reader,
// and every record into the call decoder and dispatch, over an empty tree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nfs/handler.h"
#include "nfs/testing/root_only_fs.h"
#include "nfs/rpc.h"
#include "nfs/server.h"

namespace velmora::nfs {
namespace {


Server& TheServer() {
  static auto* s = [] {
    auto h = std::make_shared<CachingHandler>(std::make_shared<NullAuthHandler>(std::make_shared<testing::RootOnlyFS>(std::vector<std::string>{"f"})), 64, 64);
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
    for (auto& r : records) server.Answer(r.View(), reply);
    records.clear();
  }
  return 0;
}
