// A client reading one call at a time, whose reads the server reads ahead:
// every change made between its reads is seen, the whole file arrives with
// nothing read past its end, and a connection closed meanwhile leaves
// nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "nfs/protocol.h"
#include "nfs/testing/mounted.h"
#include "nfs/testing/raw_calls.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

using testing::NfsMounted;
using testing::WireCalls;

// ---- a client reading one call at a time, whose reads the server reads ahead ----

constexpr uint32_t kChunk = 64 << 10;

// A chunk as a failure shows it: its size and first bytes.
std::string Brief(std::string_view bytes) {
  return fmt::format("{} bytes \"{}\"", bytes.size(), bytes.substr(0, 12));
}

TEST_F(NfsMounted, AOneAtATimeReaderSeesEveryChangeMadeBetweenItsReads) {
  constexpr int kNext = 10;  // the chunk read after the change
  std::string original;
  for (int i = 0; i < 16; ++i) original.append(kChunk, static_cast<char>('a' + i));
  const std::string next = original.substr(kNext * kChunk, kChunk);
  const int64_t at = int64_t{kNext} * kChunk;
  struct Case {
    const char* what;
    std::function<void(WireCalls&, const std::string& fh)> change;
    std::string want;  // the next READ's bytes, or its "<status N>"
    bool eof;
  } cases[] = {
      {"nothing", [](WireCalls&, const std::string&) {}, next, false},
      {"a WRITE on the same connection",
       [&](WireCalls& c, const std::string& fh) { EXPECT_EQ(c.Write(fh, at + 1, "WRITE"), kOK); },
       next.substr(0, 1) + "WRITE" + next.substr(6), false},
      {"a write of another client",
       [&](WireCalls&, const std::string&) {
         nfsfh* fh = nullptr;
         ASSERT_EQ(nfs_open(nfs_, "/seq.bin", O_RDWR, &fh), 0) << nfs_get_error(nfs_);
         PWriteAll(fh, at, "other");
         nfs_close(nfs_, fh);
       },
       "other" + next.substr(5), false},
      {"a write into the volume behind the server",
       [&](WireCalls&, const std::string&) {
         auto f = mem_->OpenFile(Context::Background(), "seq.bin", vfs::kReadWrite);
         ASSERT_TRUE(f.ok());
         EXPECT_EQ((*f)->WriteAt({"under", 5}, at).n, 5u);
         EXPECT_FALSE((*f)->Close());
       },
       "under" + next.substr(5), false},
      {"a SETATTR cutting the file short",
       [&](WireCalls& c, const std::string& fh) { EXPECT_EQ(c.Resize(fh, at + 10), kOK); }, next.substr(0, 10), true},
      {"a truncation by another client",
       [&](WireCalls&, const std::string&) { EXPECT_EQ(nfs_truncate(nfs_, "/seq.bin", at), 0) << nfs_get_error(nfs_); },
       "", true},
      {"a rename of another file over it",
       [&](WireCalls&, const std::string&) {
         ASSERT_FALSE(mem_->WriteFile("new.bin", std::string(original.size(), 'n')));
         EXPECT_EQ(nfs_rename(nfs_, "/new.bin", "/seq.bin"), 0) << nfs_get_error(nfs_);
       },
       fmt::format("<status {}>", kErrStale), false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_FALSE(mem_->WriteFile("seq.bin", original));
    counting_->ForgetReads();
    WireCalls c(serving_.listener->Port());
    std::string fh = c.Lookup(c.Root(), "seq.bin");
    ASSERT_FALSE(fh.empty());
    for (int i = 0; i < kNext; ++i) {
      std::string got = c.Read(fh, i * kChunk, kChunk);
      ASSERT_TRUE(got == original.substr(i * kChunk, kChunk)) << "chunk " << i << ": " << Brief(got);
    }
    ASSERT_TRUE(counting_->WaitRead(at)) << "the next chunk is read ahead";
    k.change(c, fh);
    bool eof = false;
    std::string got = c.Read(fh, at, kChunk, &eof);
    EXPECT_TRUE(got == k.want) << Brief(got) << ", not " << Brief(k.want);
    if (!k.want.starts_with("<")) {
      EXPECT_EQ(eof, k.eof);
    }
  }
}

TEST_F(NfsMounted, AOneAtATimeReaderGetsTheWholeFileAndNothingIsReadPastItsEnd) {
  const int64_t size = 40 * int64_t{kChunk} + 1000;
  std::string content(size, '\0');
  for (int64_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_FALSE(mem_->WriteFile("whole.bin", content));
  counting_->ForgetReads();
  WireCalls c(serving_.listener->Port());
  std::string fh = c.Lookup(c.Root(), "whole.bin");
  ASSERT_FALSE(fh.empty());
  std::string got;
  bool eof = false;
  int calls = 0;
  while (!eof && calls < 100) {
    std::string part = c.Read(fh, got.size(), kChunk, &eof);
    ASSERT_FALSE(part.starts_with("<")) << part;
    ASSERT_TRUE(eof || part.size() == kChunk) << "a short read before the end, at " << got.size();
    got += part;
    ++calls;
  }
  EXPECT_EQ(calls, 41);
  EXPECT_TRUE(got == content) << "the bytes read differ from the file's";

  // The volume was read below the end only, and each range about once: a
  // range read ahead serves its READ.
  std::map<int64_t, int> times;
  for (int64_t off : counting_->Reads()) {
    EXPECT_LT(off, size);
    ++times[off];
  }
  int again = 0;
  for (auto& [off, n] : times) again += n - 1;
  EXPECT_LT(again, calls / 4) << "ranges read twice";
}

TEST_F(NfsMounted, AConnectionClosedWhileReadingAheadLeavesNothingBehind) {
  std::string original(16 * kChunk, 'c');
  const int64_t at = 10 * int64_t{kChunk};
  ASSERT_FALSE(mem_->WriteFile("seq.bin", original));
  auto read_up_to = [&](WireCalls& c) {
    std::string fh = c.Lookup(c.Root(), "seq.bin");
    ASSERT_FALSE(fh.empty());
    for (int64_t off = 0; off < at; off += kChunk)
      ASSERT_TRUE(c.Read(fh, off, kChunk) == std::string(kChunk, 'c')) << off;
  };

  // The client goes away while the next chunk is being read; other clients
  // are served meanwhile.
  counting_->hold_at = at;
  WireCalls first(serving_.listener->Port());
  read_up_to(first);
  ASSERT_TRUE(counting_->WaitRead(at));
  first.Close();
  nfs_stat_64 st;
  EXPECT_EQ(nfs_stat64(nfs_, "/seq.bin", &st), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(st.nfs_size, original.size());
  counting_->Release();

  // And once the chunk is read and held.
  counting_->ForgetReads();
  WireCalls second(serving_.listener->Port());
  read_up_to(second);
  ASSERT_TRUE(counting_->WaitRead(at));
  second.Close();

  // Serving ends, and every file the volume opened is closed.
  nfs_destroy_context(nfs_);
  nfs_ = nullptr;
  EXPECT_FALSE(serving_.listener->Close());
  ASSERT_EQ(serving_.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving_.done.get());
  serving_.listener.reset();
  EXPECT_EQ(counting_->closes, counting_->opens);
}

}  // namespace
}  // namespace velmora::nfs
