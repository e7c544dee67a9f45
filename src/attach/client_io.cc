// Reading and writing: a range in pieces sent together.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "client_internal.h"

namespace velmora::attach {

namespace {

// The bytes a train of pieces moved: the pieces in order up to the first
// short one; a failure counts only when nothing came before it.
template <class Piece>
Result<size_t> Moved(const std::vector<Piece>& pieces) {
  size_t total = 0;
  for (const Piece& p : pieces) {
    if (p.call.err) {
      if (total == 0) return p.call.err;
      break;
    }
    total += p.got;
    if (p.eof || p.got < p.want) break;
  }
  return total;
}

// Makes `call` one READ of up to `want` bytes at `off`; `got` has the bytes
// and whether the file ends there while the reply still holds them. More
// data than asked for is a malformed reply.
void PrepareRead(READ3args& args, Call& call, const Handle& fh, uint64_t off, size_t want,
                 std::function<void(std::span<const char>, bool eof)> got) {
  args.file = Fh(fh);
  args.offset = off;
  args.count = static_cast<count3>(want);
  call.procedure = NFS3_READ;
  call.encode = [&args](ZDR* z) { return zdr_READ3args(z, &args) != 0; };
  call.take = [want, got = std::move(got)](XdrReader& r) -> Error {
    const uint32_t status = ReadStatus(r);
    if (status != NFS3_OK) return StatusError(static_cast<int>(status), "read");
    (void)ReadPostOpAttr(r);
    const uint32_t count = r.U32("count");
    const bool eof = r.Bool("end of file");
    auto data = r.Opaque("data", want);
    if (r.Ok() && count != data.size()) r.Fail(fmt::format("a count of {} for {} bytes of data", count, data.size()));
    if (!r.Ok()) return {};
    got(data, eof);
    return {};
  };
}

}  // namespace

Result<size_t> Client::Read(const Cred& c, const Handle& fh, uint64_t off, std::span<char> buf) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<size_t> {
    struct Piece {
      READ3args args{};
      Call call;
      size_t at = 0, want = 0, got = 0;
      bool eof = false;
    };
    std::vector<Piece> pieces((buf.size() + rsize_ - 1) / rsize_);
    std::vector<Call*> calls;
    for (size_t i = 0; i < pieces.size(); i++) {
      Piece& p = pieces[i];
      p.at = i * rsize_;
      p.want = std::min<size_t>(rsize_, buf.size() - p.at);
      PrepareRead(p.args, p.call, fh, off + p.at, p.want, [&p, &buf](std::span<const char> data, bool eof) {
        std::memcpy(buf.data() + p.at, data.data(), data.size());
        p.got = data.size();
        p.eof = eof;
      });
      calls.push_back(&p.call);
    }
    conn.Exchange(calls, conn.Deadline());
    return Moved(pieces);
  });
}

Result<size_t> Client::ReadInPlace(const Cred& c, const Handle& fh, uint64_t off, size_t size, const Use& use) {
  if (size > rsize_) return Errorf("read of {} bytes: more than one READ carries ({})", size, rsize_);
  std::optional<size_t> used;  // the bytes `use` had, once it ran
  // `use` may answer the caller, who then waits no more.
  Cred caller = c;
  caller.interrupted = [&] { return !used && c.Interrupted(); };
  return pool_.Run(caller, true, [&](Connection& conn) -> Result<size_t> {
    if (used) return *used;  // a retry after the reply was used: it is not used twice
    READ3args args{};
    Call call;
    PrepareRead(args, call, fh, off, size, [&](std::span<const char> data, bool) {
      used = data.size();
      use(data);
    });
    conn.Exchange({&call}, conn.Deadline());
    if (used) return *used;
    return call.err;
  });
}

Result<size_t> Client::Write(const Cred& c, const Handle& fh, uint64_t off, std::span<const char> buf) {
  return pool_.Run(c, true, [&](Connection& conn) -> Result<size_t> {
    struct Piece {
      WRITE3args args{};
      Call call;
      size_t want = 0, got = 0;
      bool eof = false;  // a write never ends early
    };
    std::vector<Piece> pieces((buf.size() + wsize_ - 1) / wsize_);
    std::vector<Call*> calls;
    for (size_t i = 0; i < pieces.size(); i++) {
      Piece& p = pieces[i];
      size_t at = i * wsize_;
      p.want = std::min<size_t>(wsize_, buf.size() - at);
      p.args.file = Fh(fh);
      p.args.offset = off + at;
      p.args.count = static_cast<count3>(p.want);
      p.args.stable = FILE_SYNC;
      p.args.data.data_len = static_cast<u_int>(p.want);
      p.args.data.data_val = const_cast<char*>(buf.data() + at);
      p.call.procedure = NFS3_WRITE;
      p.call.size_hint = p.want;
      p.call.encode = [&p](ZDR* z) { return zdr_WRITE3args(z, &p.args) != 0; };
      p.call.take = [&p](XdrReader& r) -> Error {
        const uint32_t status = ReadStatus(r);
        if (status != NFS3_OK) return StatusError(static_cast<int>(status), "write");
        (void)ReadWcc(r);
        const uint32_t count = r.U32("count");
        (void)r.U32("stable");
        (void)r.Fixed("write verifier", NFS3_WRITEVERFSIZE);
        if (r.Ok()) p.got = std::min<size_t>(count, p.want);
        return {};
      };
      calls.push_back(&p.call);
    }
    conn.Exchange(calls, conn.Deadline());
    return Moved(pieces);
  });
}

}  // namespace velmora::attach
