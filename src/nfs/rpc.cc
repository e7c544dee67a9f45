/*
 * Turns a TCP byte stream into whole RPC records and decodes or builds the headers inside them.
 * The caller alternates Buffer() and Commit(): small pieces pass through a staging area that
 * Parse() walks, while large fragment bodies land directly in the record being assembled. Record
 * memory comes from NewBytes(), and its deleter hands pooled sizes back to a mutex-guarded free
 * list shared by the process. Replies are written after a blank mark, which Seal() fills once the
 * length is known.
 */
#include "nfs/rpc.h"

#include <cstring>
#include <mutex>

namespace velmora::nfs::rpc {

namespace {

constexpr size_t kPoolLimit = 64;  // free buffers kept

struct Pool {
  std::mutex mu;
  std::vector<char*> free;
};
Pool& ThePool() {
  // Never destroyed, so a buffer released during static destruction still finds a live pool.
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void BufferDeleter::operator()(char* p) const {
  if (!p) return;
  if (cap == kPooledBuffer) {
    auto& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kPoolLimit) {
      pool.free.push_back(p);
      return;
    }
  }
  delete[] p;
}

Bytes NewBytes(size_t n) {
  // Sizes from 64 KiB to kPooledBuffer all get a full-size buffer, so pooled ones are
  // interchangeable: a request for 100000 bytes gets 1052672.
  if (n > kPooledBuffer || n < 64 * 1024) return Bytes(new char[n], BufferDeleter{n});
  auto& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      char* p = pool.free.back();
      pool.free.pop_back();
      return Bytes(p, BufferDeleter{kPooledBuffer});
    }
  }
  return Bytes(new char[kPooledBuffer], BufferDeleter{kPooledBuffer});
}

namespace {
const Error ErrRecordTooLarge = Error::New("rpc: record too large");
constexpr size_t kDirectMin = 16 * 1024;
}  // namespace

RecordReader::RecordReader(size_t max_record)
    : max_(max_record), staging_(std::make_unique_for_overwrite<char[]>(kStaging)) {}

std::span<char> RecordReader::Buffer() {
  // Staging must be drained first, since bytes held there come earlier in the stream. The span
  // ends with the fragment, so the next mark is never read into the record.
  direct_ = in_fragment_ && start_ == end_ && frag_left_ >= kDirectMin;
  if (direct_) return {rec_.get() + len_, frag_left_};
  if (start_ == end_) start_ = end_ = 0;
  // Parse leaves at most three bytes, a partial mark, so this move is tiny and always makes room.
  if (end_ == kStaging && start_ > 0) {
    std::memmove(staging_.get(), staging_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // After a large record, the next one is likely large too: only its header
  // is read here, so its body goes straight into its own buffer.
  size_t room = kStaging - end_;
  if (after_direct_) room = std::min(room, kHeaderRead);
  return {staging_.get() + end_, room};
}

Error RecordReader::Commit(size_t n, std::vector<Record>& out) {
  after_direct_ = direct_;
  if (direct_) {
    len_ += n;
    frag_left_ -= n;
    if (frag_left_ == 0) FinishFragment(out);
    return {};
  }
  end_ += n;
  return Parse(out);
}

void RecordReader::FinishFragment(std::vector<Record>& out) {
  in_fragment_ = false;
  if (!last_) return;
  out.push_back(Record{std::move(rec_), len_});
  len_ = cap_ = 0;
}

Error RecordReader::Parse(std::vector<Record>& out) {
  while (true) {
    if (!in_fragment_) {
      if (end_ - start_ < 4) return {};
      uint32_t mark = xdr::Load32(staging_.get() + start_);
      start_ += 4;
      last_ = (mark & 0x80000000u) != 0;
      size_t flen = mark & 0x7fffffffu;
      // Checked before allocating, so an oversized mark costs no memory. The mark is already
      // consumed, so parsing cannot resume after this error.
      if (flen > max_ || len_ + flen > max_) return ErrRecordTooLarge;
      if (len_ + flen > cap_) {
        // The first fragment is allocated exactly; further ones grow it at
        // least twofold, so many small fragments are not copied over and over.
        size_t cap = len_ == 0 ? flen : std::max(len_ + flen, std::min(max_, 2 * cap_));
        Bytes next = NewBytes(cap);
        if (len_) std::memcpy(next.get(), rec_.get(), len_);
        rec_ = std::move(next);
        cap_ = cap;
      }
      in_fragment_ = true;
      frag_left_ = flen;
      // An empty fragment must finish here; below, a zero take means waiting for more input.
      if (flen == 0) {
        FinishFragment(out);
        continue;
      }
    }
    size_t take = std::min(frag_left_, end_ - start_);
    if (take == 0) return {};
    std::memcpy(rec_.get() + len_, staging_.get() + start_, take);
    start_ += take;
    len_ += take;
    frag_left_ -= take;
    if (frag_left_ == 0) FinishFragment(out);
  }
}

HeaderResult DecodeCall(xdr::Reader& r, CallHeader& h) {
  h.xid = r.U32();
  uint32_t type = r.U32();
  if (!r.Ok() || type != kCall) return HeaderResult::kDrop;
  h.rpcvers = r.U32();
  if (!r.Ok()) return HeaderResult::kGarbage;
  // Stops before prog, as the later fields are only read for version 2; xid is already set for the
  // reply.
  if (h.rpcvers != kVersion) return HeaderResult::kMismatch;
  h.prog = r.U32();
  h.vers = r.U32();
  h.proc = r.U32();
  h.cred_flavor = r.U32();
  h.cred = r.Opaque(kMaxAuthBytes);
  h.verf_flavor = r.U32();
  r.Opaque(kMaxAuthBytes);
  return r.Ok() ? HeaderResult::kOk : HeaderResult::kGarbage;
}

bool DecodeAuthSys(std::string_view cred, AuthSys& out) {
  constexpr size_t kMaxMachineName = 255;
  constexpr uint32_t kMaxGroups = 16;
  xdr::Reader r(cred);
  r.U32();  // stamp
  r.Opaque(kMaxMachineName);
  out.uid = r.U32();
  out.gid = r.U32();
  uint32_t n = r.U32();
  if (!r.Ok() || n > kMaxGroups) return false;
  out.gids.clear();
  for (uint32_t i = 0; i < n; ++i) out.gids.push_back(r.U32());
  // Leftover bytes also fail, and out may then be partly filled.
  return r.Ok() && r.Remaining() == 0;
}

void BeginAccepted(xdr::Writer& w, uint32_t xid, uint32_t accept_stat) {
  w.U32(0);  // record mark, filled by Seal
  w.U32(xid);
  w.U32(kReply);
  w.U32(kMsgAccepted);
  w.U32(kAuthNone);  // verifier
  w.U32(0);
  w.U32(accept_stat);
}

void BeginDenied(xdr::Writer& w, uint32_t xid, uint32_t reject_stat) {
  w.U32(0);
  w.U32(xid);
  w.U32(kReply);
  w.U32(kMsgDenied);
  w.U32(reject_stat);
}

// Call after the whole body is written: a bare 28-byte accepted header gives 0x80000018.
void Seal(xdr::Writer& w) { w.Put32(0, 0x80000000u | static_cast<uint32_t>(w.Size() - 4)); }

}  // namespace velmora::nfs::rpc
