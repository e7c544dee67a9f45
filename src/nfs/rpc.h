// ONC RPC (RFC 5531) over TCP: record marking and call/reply headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nfs/xdr.h"

namespace velmora::nfs::rpc {

constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kVersion = 2;

// Authentication flavours.
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthSys = 1;
constexpr size_t kMaxAuthBytes = 400;

// reply_stat, accept_stat, reject_stat, auth_stat.
constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kProgUnavail = 1;
constexpr uint32_t kProgMismatch = 2;
constexpr uint32_t kProcUnavail = 3;
constexpr uint32_t kGarbageArgs = 4;
constexpr uint32_t kSystemErr = 5;
constexpr uint32_t kRpcMismatch = 0;
constexpr uint32_t kAuthError = 1;
constexpr uint32_t kAuthBadCred = 1;
constexpr uint32_t kAuthRejectedCred = 2;

// Buffers for records and bulk data. Those of up to kPooledBuffer bytes come
// from a bounded process-wide pool, so the memory of a 1 MiB READ or WRITE is
// reused instead of being mapped and faulted in again for every call.
constexpr size_t kPooledBuffer = (1u << 20) + 4096;
struct BufferDeleter {
  size_t cap = 0;
  void operator()(char* p) const;
};
using Bytes = std::unique_ptr<char[], BufferDeleter>;
Bytes NewBytes(size_t n);

// One record (a whole RPC message) taken off the stream.
struct Record {
  Bytes data;
  size_t size = 0;
  std::span<const char> View() const { return {data.get(), size}; }
};

// Splits a TCP byte stream into records. Bytes enter through Buffer() and
// Commit(); large fragment bodies are read straight into the record so bulk
// data is copied only by the kernel. A record larger than max_record, in any
// number of fragments, is an error (the connection is then closed).
class RecordReader {
 public:
  static constexpr size_t kStaging = 64 * 1024;
  // What is read into the staging buffer right after the body of a large
  // fragment: room for a call header with the largest credentials, so the
  // next large body is copied at most that much.
  static constexpr size_t kHeaderRead = 1024;
  explicit RecordReader(size_t max_record);

  // Where the next bytes from the stream go.
  std::span<char> Buffer();
  // n bytes were placed into the span Buffer() gave; complete records are
  // appended to out.
  Error Commit(size_t n, std::vector<Record>& out);
  // Whether the last Buffer() is the body of a large fragment (the caller may
  // wait for all of it at once).
  bool Direct() const { return direct_; }
  // Bytes held that belong to an unfinished record.
  bool Partial() const { return in_fragment_ || len_ > 0 || end_ > start_; }

 private:
  Error Parse(std::vector<Record>& out);
  void FinishFragment(std::vector<Record>& out);

  size_t max_;
  std::unique_ptr<char[]> staging_;
  size_t start_ = 0, end_ = 0;
  Bytes rec_;
  size_t len_ = 0, cap_ = 0;
  size_t frag_left_ = 0;
  bool in_fragment_ = false, last_ = false, direct_ = false, after_direct_ = false;
};

// The header of a call, decoded up to the procedure's arguments.
struct CallHeader {
  uint32_t xid = 0;
  uint32_t rpcvers = 0;
  uint32_t prog = 0, vers = 0, proc = 0;
  uint32_t cred_flavor = 0;
  std::string_view cred;
  uint32_t verf_flavor = 0;
};

enum class HeaderResult {
  kOk,        // a call; args follow in the reader
  kDrop,      // not a call, or too short to answer: ignore it
  kGarbage,   // a call whose header does not decode: GARBAGE_ARGS
  kMismatch,  // wrong RPC version: RPC_MISMATCH
};
HeaderResult DecodeCall(xdr::Reader& r, CallHeader& h);

// The body of an AUTH_SYS credential: the caller's user, group and up to 16
// further groups (the machine name and stamp are not kept).
struct AuthSys {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> gids;
};
// False when the body does not decode.
bool DecodeAuthSys(std::string_view cred, AuthSys& out);

// Reply headers; each starts with room for the record mark, which Seal fills.
void BeginAccepted(xdr::Writer& w, uint32_t xid, uint32_t accept_stat);
void BeginDenied(xdr::Writer& w, uint32_t xid, uint32_t reject_stat);
// Writes the record mark (one last fragment) in front of the message.
void Seal(xdr::Writer& w);

}  // namespace velmora::nfs::rpc
