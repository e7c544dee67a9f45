// Calls to the NFS server one xdr record each, for what libnfs cannot
// arrange: answered in-process (RawCalls) or over a connection of their own,
// one at a time (WireCalls).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/socket.h"
#include "nfs/protocol.h"
#include "nfs/server.h"
#include "nfs/volume_handler.h"
#include "nfs/xdr.h"
#include "vfs/vfs.h"

namespace velmora::nfs::testing {

// Calls to a server over a volume, one xdr record each; Exchange carries a
// call's record (without its record mark) and brings the reply's (with it).
class Calls {
 public:
  virtual ~Calls() = default;

  // The reply after its record mark and accepted-reply header (empty when
  // dropped or refused).
  std::string Call(uint32_t prog, uint32_t proc, const xdr::Writer& args) {
    xdr::Writer w;
    w.U32(++xid_);
    w.U32(0);  // call
    w.U32(2);
    w.U32(prog);
    w.U32(3);
    w.U32(proc);
    for (int i = 0; i < 4; ++i) w.U32(0);  // no credential, no verifier
    w.Fixed({args.Data(), args.Size()});
    std::string reply;
    if (!Exchange({w.Data(), w.Size()}, reply) || reply.size() < 28 || xdr::Load32(reply.data() + 24) != 0)
      return "";
    return reply.substr(28);
  }
  std::string Root() {
    xdr::Writer a;
    a.Opaque("/");
    std::string r = Call(kMountProgram, kMountMnt, a);
    xdr::Reader rd(r);
    if (rd.U32() != 0) return "";
    return std::string(rd.Opaque(kMaxHandle));
  }
  // LOOKUP: the handle of name in dir, or empty.
  std::string Lookup(std::string_view dir, std::string_view name) {
    xdr::Writer a;
    a.Opaque(dir);
    a.Opaque(name);
    std::string r = Call(kNfsProgram, kLookup, a);
    xdr::Reader rd(r);
    if (rd.U32() != kOK) return "";
    return std::string(rd.Opaque(kMaxHandle));
  }
  // READ: the bytes, or "<status N>"; eof, when given, takes the reply's flag.
  std::string Read(std::string_view fh, uint64_t off, uint32_t count, bool* eof = nullptr) {
    xdr::Writer a;
    a.Opaque(fh);
    a.U64(off);
    a.U32(count);
    std::string r = Call(kNfsProgram, kRead, a);
    xdr::Reader rd(r);
    uint32_t st = rd.U32();
    if (st != kOK) return fmt::format("<status {}>", st);
    if (rd.Bool()) rd.Fixed(84);
    rd.U32();
    bool at_end = rd.Bool();
    if (eof) *eof = at_end;
    return std::string(rd.Opaque(kMaxTransfer));
  }
  // WRITE (FILE_SYNC): the status.
  uint32_t Write(std::string_view fh, uint64_t off, std::string_view data) {
    xdr::Writer a;
    a.Opaque(fh);
    a.U64(off);
    a.U32(static_cast<uint32_t>(data.size()));
    a.U32(kFileSync);
    a.Opaque(data);
    std::string r = Call(kNfsProgram, kWrite, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }
  // SETATTR of the size alone: the status.
  uint32_t Resize(std::string_view fh, uint64_t size) {
    xdr::Writer a;
    a.Opaque(fh);
    a.Bool(false);  // mode
    a.Bool(false);  // uid
    a.Bool(false);  // gid
    a.Bool(true);
    a.U64(size);
    a.U32(0);  // atime and mtime left
    a.U32(0);
    a.Bool(false);  // no guard
    std::string r = Call(kNfsProgram, kSetAttr, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }
  uint32_t Rename(std::string_view fdir, std::string_view from, std::string_view tdir, std::string_view to) {
    xdr::Writer a;
    a.Opaque(fdir);
    a.Opaque(from);
    a.Opaque(tdir);
    a.Opaque(to);
    std::string r = Call(kNfsProgram, kRename, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }

 protected:
  virtual bool Exchange(std::span<const char> call, std::string& reply) = 0;

 private:
  std::atomic<uint32_t> xid_{0};
};

// Calls answered in-process by a server of its own.
class RawCalls : public Calls {
 public:
  explicit RawCalls(std::shared_ptr<vfs::FS> fs) : server_(NewHandler(std::move(fs))) {}

 protected:
  bool Exchange(std::span<const char> call, std::string& reply) override { return server_.Answer(call, reply); }

 private:
  Server server_;
};

// Calls over a connection of their own to a served volume, one at a time,
// each waiting for its reply: how cp or cat reading a mounted drive talks.
class WireCalls : public Calls {
 public:
  explicit WireCalls(int port) {
    auto c = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c) return;
    fd_ = std::move(*c);
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Close() { fd_ = net::Fd(); }

 protected:
  bool Exchange(std::span<const char> call, std::string& reply) override {
    char mark[4];
    xdr::Store32(mark, 0x80000000u | static_cast<uint32_t>(call.size()));
    if (net::WriteAll(fd_.get(), mark, 4) || net::WriteAll(fd_.get(), call.data(), call.size())) return false;
    if (net::ReadFull(fd_.get(), mark, 4)) return false;
    reply.assign(4 + (xdr::Load32(mark) & 0x7fffffff), '\0');
    std::memcpy(reply.data(), mark, 4);
    return !net::ReadFull(fd_.get(), reply.data() + 4, reply.size() - 4);
  }

 private:
  net::Fd fd_;
};

}  // namespace velmora::nfs::testing
