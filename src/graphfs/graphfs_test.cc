#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/testing/wait.h"
#include "graph/testing/fake_graph.h"
#include "graphfs/file.h"
#include "graphfs/graphfs.h"

using namespace velmora;
using namespace std::chrono_literals;
using graph::testing::FakeGraph;
using graph::testing::Fault;

namespace {

constexpr int64_t kMiB = 1 << 20;

class GraphFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddSampleDrive();
    fs_ = Make("");
  }
  std::shared_ptr<graphfs::FS> Make(std::string_view root) {
    auto f = graphfs::New(
        [this](const Context&) -> Result<std::string> {
          tokens_++;
          if (token_err_) return token_err_;
          return std::string(FakeGraph::kToken);
        },
        FakeGraph::kDriveID, root, log::Logger(), fake_.BaseURL());
    f->SetClock([this] { return now_; });
    return f;
  }
  // Waits until `done` holds; false when it did not within 20 s.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(2ms))
      if (done()) return true;
    return done();
  }
  // Reads [off, off+len) of an open file and tells whether the bytes are the file's.
  ::testing::AssertionResult ReadsRight(vfs::File& f, const std::string& path, int64_t off, int64_t len) {
    std::string b(static_cast<size_t>(len), '\0');
    auto r = f.ReadAt(b, off);
    if (r.err && !Is(r.err, ErrEOF)) return ::testing::AssertionFailure() << off << "+" << len << ": " << r.err.message();
    if (b.substr(0, r.n) != fake_.Content(path, off, len))
      return ::testing::AssertionFailure() << off << "+" << len << ": other bytes (" << r.n << " read)";
    return ::testing::AssertionSuccess();
  }
  int Count(std::string_view text) { return static_cast<int>(fake_.RequestsMatching(text).size()); }
  std::unique_ptr<vfs::File> Open(std::string_view path) {
    auto f = fs_->OpenFile(bg_, path, vfs::kReadOnly);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }
  std::vector<std::string> Names(const std::vector<vfs::Info>& infos) {
    std::vector<std::string> out;
    for (const auto& in : infos) out.push_back(in.name);
    return out;
  }

  FakeGraph fake_;
  std::shared_ptr<graphfs::FS> fs_;
  std::atomic<int> tokens_{0};
  Error token_err_;
  Clock::time_point now_ = Clock::now();
  Context bg_ = Context::Background();
};

}  // namespace

TEST_F(GraphFSTest, RootRecordWithoutRequest) {
  auto before = std::chrono::system_clock::now();
  auto other = Make("Documents");
  auto root = other->Stat(bg_, "/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsDir());
  EXPECT_EQ(root->mode, vfs::kModeDir | 0555);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->id, "root");
  EXPECT_EQ(root->size, 0);
  EXPECT_TRUE(root->etag.empty());
  EXPECT_LE(root->mod_time, std::chrono::system_clock::now());
  EXPECT_GE(root->mod_time + 1s, before);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(tokens_, 0);
}

TEST_F(GraphFSTest, RecordsAndListings) {
  auto docs = fs_->ReadDir(bg_, "Documents");
  ASSERT_TRUE(docs) << docs.error().message();
  // Graph's order, names in NFC.
  EXPECT_EQ(Names(*docs), (std::vector<std::string>{"Report 2024.docx", "a#b%c+d e.txt", "Caf\xC3\xA9.txt",
                                                     "R\xC3\xA9sum\xC3\xA9", "empty.txt", "null-folder.txt"}));
  const auto& report = (*docs)[0];
  EXPECT_EQ(report.mode, 0444u);
  EXPECT_EQ(report.size, 12345);
  EXPECT_EQ(report.id, fake_.IDOf("Documents/Report 2024.docx"));
  EXPECT_FALSE(report.etag.empty());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(report.mod_time.time_since_epoch()).count(),
            1709281230123);
  EXPECT_EQ((*docs)[3].mode, vfs::kModeDir | 0555);  // "folder": {}
  EXPECT_EQ((*docs)[3].size, 0);
  EXPECT_EQ((*docs)[5].mode, 0444u);  // "folder": null is a file

  // Found under the NFC and the NFD form; listed once for both.
  auto nfc = fs_->Stat(bg_, "Documents/Caf\xC3\xA9.txt");
  auto nfd = fs_->Stat(bg_, "/Documents//Cafe\xCC\x81.txt/");
  ASSERT_TRUE(nfc);
  ASSERT_TRUE(nfd);
  EXPECT_EQ(nfc->id, nfd->id);
  EXPECT_EQ(nfc->name, "Caf\xC3\xA9.txt");
  // A folder with an NFD name, listed through its NFC name.
  auto resume = fs_->ReadDir(bg_, "Documents/R\xC3\xA9sum\xC3\xA9");
  ASSERT_TRUE(resume) << resume.error().message();
  EXPECT_EQ(Names(*resume), std::vector<std::string>{"cv.pdf"});

  // Paged folders come whole.
  auto paged = fs_->ReadDir(bg_, "Paged");
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->size(), 450u);
  EXPECT_EQ(paged->back().name, "file 449.txt");

  // A volume rooted in a folder.
  auto sub = Make("/Documents/");
  auto in_sub = sub->Stat(bg_, "a#b%c+d e.txt");
  ASSERT_TRUE(in_sub) << in_sub.error().message();
  EXPECT_EQ(in_sub->size, 1000);
  EXPECT_EQ(Count("/root:/Documents:/children"), 2);
}

TEST_F(GraphFSTest, RefusalsAndMissing) {
  struct Case {
    const char* what;
    Error got;
    Error want;
  };
  auto err = [](auto r) { return r ? Error() : r.error(); };
  std::vector<Case> cases = {
      {"ReadDir of a file", err(fs_->ReadDir(bg_, "Documents/empty.txt")), vfs::ErrNotDir},
      {"OpenFile of a folder", err(fs_->OpenFile(bg_, "Documents", vfs::kReadOnly)), vfs::ErrIsDir},
      {"OpenFile of the root", err(fs_->OpenFile(bg_, "", vfs::kReadOnly)), ErrNotExist},
      {"Stat of a missing name", err(fs_->Stat(bg_, "Documents/nope")), ErrNotExist},
      {"Stat under a missing folder", err(fs_->Stat(bg_, "nope/x")), ErrNotExist},
      {"ReadDir of a missing folder", err(fs_->ReadDir(bg_, "nope")), ErrNotExist},
      {"Mkdir", fs_->Mkdir(bg_, "new"), ErrPermission},
      {"Remove", fs_->Remove(bg_, "Documents/empty.txt"), ErrPermission},
      {"Rename", fs_->Rename(bg_, "Documents", "Docs"), ErrPermission},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is(c.got, c.want)) << c.what << ": " << c.got.message();

  // Write-side open flags are refused before any lookup, even for a missing path.
  fake_.ClearLog();
  for (int flags : {vfs::kWriteOnly, vfs::kReadWrite, vfs::kCreate, vfs::kTruncate, vfs::kCreate | vfs::kExclusive}) {
    auto f = fs_->OpenFile(bg_, "Documents/missing.txt", flags);
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrPermission)) << flags;
  }
  EXPECT_TRUE(fake_.Requests().empty());
  // Append or exclusive with read-only access are opens like any other.
  for (int flags : {vfs::kAppend, vfs::kExclusive}) EXPECT_TRUE(fs_->OpenFile(bg_, "Documents/empty.txt", flags));

  auto f = Open("Documents/empty.txt");
  ASSERT_TRUE(f);
  EXPECT_TRUE(Is(f->WriteAt(std::span<const char>("x", 1), 0).err, ErrPermission));
  EXPECT_TRUE(Is(f->Truncate(0), ErrPermission));
  EXPECT_FALSE(f->Close());
}

TEST_F(GraphFSTest, ListingCache) {
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  ASSERT_TRUE(fs_->Stat(bg_, "Documents/empty.txt"));
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  EXPECT_EQ(Count("/root:/Documents:/children"), 1);
  now_ += 29s;
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  EXPECT_EQ(Count("/root:/Documents:/children"), 1);
  now_ += 2s;
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  EXPECT_EQ(Count("/root:/Documents:/children"), 2);
  fs_->Invalidate("/Documents/");
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  EXPECT_EQ(Count("/root:/Documents:/children"), 3);
}

TEST_F(GraphFSTest, StaleListingsOnTransientErrors) {
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  now_ += 1h;
  // Graph 5xx: the old listing, and Graph is asked again next time.
  fake_.Inject({.match = "/root:/Documents:/children", .times = 1, .status = 503, .body = "{}"});
  fake_.Inject({.match = "/root:/Documents:/children", .times = 1, .status = 500,
               .body = FakeGraph::ErrorBody("generalException", "down")});
  auto stale = fs_->ReadDir(bg_, "Documents");
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(stale->size(), 6u);
  // Without a cached listing the Graph error comes through unchanged.
  fake_.Inject({.match = "/root:/Media:/children", .times = 1, .status = 500,
               .body = FakeGraph::ErrorBody("generalException", "down")});
  auto media = fs_->ReadDir(bg_, "Media");
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().message(), "graph: 500 generalException: down");
  // Refusals are not transient: no stale answer.
  fake_.Inject({.match = "/root:/Documents:/children", .times = 1, .status = 403,
               .body = FakeGraph::ErrorBody("accessDenied", "gone")});
  auto refused = fs_->ReadDir(bg_, "Documents");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrPermission));
  // A token failure is returned unchanged even with a listing at hand.
  token_err_ = Error::New("rclone: token expired and no refresh");
  auto no_token = fs_->ReadDir(bg_, "Documents");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "rclone: token expired and no refresh");
  token_err_ = Error();

  // Graph unreachable: the cached listing however old; other folders offline.
  ASSERT_TRUE(fs_->ReadDir(bg_, "Documents"));
  int token_calls = tokens_;
  fake_.Stop();
  now_ += 24h;
  auto offline = fs_->ReadDir(bg_, "Documents");
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(offline->size(), 6u);
  EXPECT_TRUE(fs_->Stat(bg_, "Documents/empty.txt"));
  EXPECT_GT(tokens_, token_calls);  // asked before every network attempt
  auto never = fs_->ReadDir(bg_, "Paged");
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), vfs::ErrOffline)) << never.error().message();
  auto usage = fs_->Usage(bg_);
  ASSERT_FALSE(usage);
  EXPECT_TRUE(Is(usage.error(), vfs::ErrOffline));
}

TEST_F(GraphFSTest, UsageCache) {
  auto u = fs_->Usage(bg_);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->total, FakeGraph::kQuotaTotal);
  EXPECT_EQ(u->used, FakeGraph::kQuotaUsed);
  EXPECT_EQ(u->free, FakeGraph::kQuotaTotal - FakeGraph::kQuotaUsed);
  now_ += 299s;
  ASSERT_TRUE(fs_->Usage(bg_));
  EXPECT_EQ(Count("/drives/b%21Fake-Drive_01?"), 1);
  now_ += 2s;
  fake_.Inject({.match = "/drives/b%21Fake-Drive_01?", .times = 1, .status = 404,
               .body = FakeGraph::ErrorBody("itemNotFound", "no drive")});
  u = fs_->Usage(bg_);
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), ErrNotExist));  // no stale answer for the drive record
  ASSERT_TRUE(fs_->Usage(bg_));               // a failure is not cached
  EXPECT_EQ(Count("/drives/b%21Fake-Drive_01?"), 3);
}

TEST_F(GraphFSTest, ReadAlignedChunks) {
  const std::string path = "Media/two-and-a-half.bin";  // 2.5 MiB
  auto f = Open(path);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  std::string buf(100, '\0');
  auto r = f->ReadAt(buf, kMiB + kMiB / 2);
  EXPECT_EQ(r.n, 100u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf, fake_.Content(path, kMiB + kMiB / 2, 100));
  auto log = fake_.RequestsMatching("/dl/");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("range"), "bytes=1048576-2097151");
  EXPECT_EQ(log[0].Header("authorization"), "");
  // Inside the held Chunk: no request.
  r = f->ReadAt(buf, kMiB);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(buf, fake_.Content(path, kMiB, 100));
  EXPECT_EQ(fake_.RangedDownloads(), 1);

  // Across the end: the bytes up to it and end of file; the last chunk is short.
  std::string tail(kMiB, '\0');
  r = f->ReadAt(tail, 2 * kMiB + kMiB / 4);
  EXPECT_EQ(r.n, static_cast<size_t>(kMiB / 4));
  EXPECT_TRUE(Is(r.err, ErrEOF));
  EXPECT_EQ(tail.substr(0, r.n), fake_.Content(path, 2 * kMiB + kMiB / 4, kMiB / 4));
  EXPECT_EQ(fake_.RequestsMatching("/dl/").back().Header("range"), "bytes=2097152-2621439");

  struct Case {
    int64_t off;
    size_t len;
    size_t want_n;
    Error want_err;
  };
  for (const auto& c : std::vector<Case>{{5 * kMiB / 2, 10, 0, ErrEOF},
                                         {5 * kMiB / 2 + 7, 10, 0, ErrEOF},
                                         {-1, 10, 0, ErrInvalid},
                                         {123, 0, 0, Error()},
                                         {5 * kMiB / 2 - 1, 1, 1, Error()}}) {
    std::string b(c.len, '\0');
    auto got = f->ReadAt(b, c.off);
    EXPECT_EQ(got.n, c.want_n) << c.off;
    EXPECT_TRUE(c.want_err ? Is(got.err, c.want_err) : !got.err) << c.off << ": " << got.err.message();
  }
  // A read that spans two chunks.
  std::string span(1000, '\0');
  r = f->ReadAt(span, 2 * kMiB - 500);
  EXPECT_EQ(r.n, 1000u);
  EXPECT_EQ(span, fake_.Content(path, 2 * kMiB - 500, 1000));

  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5 * kMiB / 2);
  EXPECT_EQ(st->name, "two-and-a-half.bin");
}

TEST_F(GraphFSTest, SequentialReadCostsOneRequestPerChunk) {
  const std::string path = "Media/seq.bin";
  const int64_t size = 9 * kMiB + 123;
  fake_.AddFile(path, size);
  auto f = Open(path);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  std::string piece(128 << 10, '\0');
  int64_t off = 0;
  for (;;) {
    auto r = f->ReadAt(piece, off);
    EXPECT_EQ(piece.substr(0, r.n), fake_.Content(path, off, static_cast<int64_t>(r.n)));
    off += static_cast<int64_t>(r.n);
    if (r.err) {
      EXPECT_TRUE(Is(r.err, ErrEOF)) << r.err.message();
      break;
    }
  }
  EXPECT_EQ(off, size);
  EXPECT_EQ(fake_.RangedDownloads(), 10);
  // Every chunk once, aligned, the last one short.
  auto log = fake_.RequestsMatching("/dl/");
  std::set<std::string> ranges;
  for (const auto& l : log) ranges.insert(l.Header("range"));
  EXPECT_EQ(ranges.size(), 10u);
  EXPECT_EQ(ranges.count("bytes=9437184-9437306"), 1u);

  // Reading only the head of a file costs at most the chunk and the one after.
  fake_.ClearLog();
  auto head = Open("Media/two-and-a-half.bin");
  std::string b(512, '\0');
  EXPECT_EQ(head->ReadAt(b, 0).n, 512u);
  head.reset();
  EXPECT_LE(fake_.RangedDownloads(), 2);
}

TEST_F(GraphFSTest, ExpiredDownloadAddress) {
  const std::string path = "Media/expiring.bin";
  auto f = Open(path);
  ASSERT_TRUE(f);
  // Expired once: renewed through the item's id, then read.
  fake_.ExpireDownloads(path, 1);
  fake_.ClearLog();
  std::string b(10, '\0');
  auto r = f->ReadAt(b, 2 * kMiB);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(b, fake_.Content(path, 2 * kMiB, 10));
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 403);
  EXPECT_NE(log[1].target.find("/items/"), std::string::npos);
  EXPECT_EQ(log[1].Header("authorization"), std::string("Bearer ") + FakeGraph::kToken);
  EXPECT_EQ(log[2].status, 206);
  EXPECT_EQ(log[2].Header("authorization"), "");

  // Expired before and after renewal: offline. (A file of one chunk, so
  // that no read-ahead meets the expired address.)
  const std::string small = "Media/expiring-small.bin";
  fake_.AddFile(small, 1000);
  fs_->Invalidate("Media");
  auto g = Open(small);
  fake_.ExpireDownloads(small, 2);
  r = g->ReadAt(b, 0);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, vfs::ErrOffline)) << r.err.message();
  // The next read starts afresh.
  r = g->ReadAt(b, 0);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(b, fake_.Content(small, 0, 10));

  // Removed meanwhile: not there.
  auto h = Open(small);
  fake_.ExpireDownloads(small, 1);
  fake_.Inject({.match = "/items/", .times = 1, .status = 404, .body = FakeGraph::ErrorBody("itemNotFound", "gone")});
  r = h->ReadAt(b, 0);
  EXPECT_TRUE(Is(r.err, ErrNotExist)) << r.err.message();
}

TEST_F(GraphFSTest, ServerIgnoringRange) {
  const std::string path = "Media/ignores-range.bin";  // 3 MiB + 5
  auto f = Open(path);
  ASSERT_TRUE(f);
  std::string b(kMiB, '\0');
  auto r = f->ReadAt(b, 3 * kMiB - 100);
  EXPECT_EQ(r.n, 105u);
  EXPECT_TRUE(Is(r.err, ErrEOF));
  EXPECT_EQ(b.substr(0, 105), fake_.Content(path, 3 * kMiB - 100, 105));
  r = f->ReadAt(b, kMiB);
  EXPECT_EQ(r.n, static_cast<size_t>(kMiB));
  EXPECT_EQ(b, fake_.Content(path, kMiB, kMiB));
}

TEST_F(GraphFSTest, ErrorMapping) {
  auto graph_err = [](int status) { return graph::Error{status, "c", "m"}.ToError(); };
  static const Error kDecoding = Error::New("json: cannot unmarshal number into field name of type string");
  static const Error kThrottled = Error::New("graph: throttled, gave up");
  struct Case {
    const char* what;
    Error in;
    Error want;  // empty: unchanged
  };
  for (const auto& c : std::vector<Case>{
           {"401", graph_err(401), ErrPermission},
           {"403", graph_err(403), ErrPermission},
           {"404", graph_err(404), ErrNotExist},
           {"500", graph_err(500), Error()},
           {"409", graph_err(409), Error()},
           {"network", Error::WithCause("Get \"x\": Connection refused", net::ErrNetwork), vfs::ErrOffline},
           {"deadline", Errorf("Get \"x\": {}", ErrDeadlineExceeded), vfs::ErrOffline},
           {"decoding", kDecoding, Error()},
           {"throttled", kThrottled, Error()},
           {"eof", ErrEOF, Error()},
       }) {
    Error got = graphfs::MapError(Errorf("wrapped: {}", c.in));
    if (c.want) {
      EXPECT_TRUE(got.SameAs(c.want)) << c.what << ": " << got.message();
    } else {
      EXPECT_TRUE(Is(got, c.in)) << c.what << ": " << got.message();
    }
  }
  EXPECT_TRUE(graphfs::IsTransient(graph_err(503)));
  EXPECT_FALSE(graphfs::IsTransient(graph_err(404)));
  EXPECT_FALSE(graphfs::IsTransient(kDecoding));
}

TEST_F(GraphFSTest, ConcurrentReaders) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      const std::string path = i % 2 ? "Media/two-and-a-half.bin" : "Media/expiring.bin";
      auto f = fs_->OpenFile(bg_, path, vfs::kReadOnly);
      if (!f) {
        bad++;
        return;
      }
      std::string b(300000, '\0');
      for (int64_t off = i * 1000; off < 2 * kMiB; off += 300000) {
        auto r = (*f)->ReadAt(b, off);
        if (r.err || b != fake_.Content(path, off, 300000)) bad++;
      }
      if (!fs_->ReadDir(bg_, "Paged")) bad++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);

  // One open file read by several threads at once, pieces interleaved as
  // concurrent NFS READs arrive: every byte right.
  const std::string path = "Media/shared.bin";
  fake_.AddFile(path, 6 * kMiB + 1);
  fs_->Invalidate("Media");
  auto f = Open(path);
  ASSERT_TRUE(f);
  ts.clear();
  constexpr int kThreads = 6;
  constexpr int64_t kPiece = 200000;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      std::string b(kPiece, '\0');
      for (int64_t off = i * kPiece; off < 6 * kMiB + 1; off += kThreads * kPiece) {
        auto r = f->ReadAt(b, off);
        if ((r.err && !Is(r.err, ErrEOF)) || b.substr(0, r.n) != fake_.Content(path, off, kPiece)) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(GraphFSTest, ReadAheadWindow) {
  const std::string path = "Media/window.bin";
  const int64_t size = 40 * kMiB + 5;
  fake_.AddFile(path, size);
  fake_.SetRangeDelay(30ms);
  auto f = Open(path);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  // Front to back: the window opens up, yet every chunk is fetched once.
  for (int64_t off = 0; off < size; off += 256 << 10) ASSERT_TRUE(ReadsRight(*f, path, off, 256 << 10));
  EXPECT_EQ(fake_.RangedDownloads(), 41);
  EXPECT_GE(fake_.MaxRangedInFlight(), 3);
  EXPECT_LE(fake_.MaxRangedInFlight(), graphfs::ItemFile::kMaxAhead + 1);

  // Reads that arrive out of order, as the kernel's read-ahead sends them over
  // several connections, keep the window open.
  auto again = Open(path);
  ASSERT_TRUE(again);
  fake_.ClearLog();
  for (int64_t base = 0; base < 40; base += 4) {
    for (int64_t step : {0, 2, 1, 3}) ASSERT_TRUE(ReadsRight(*again, path, (base + step) * kMiB, kMiB));
  }
  EXPECT_LE(fake_.RangedDownloads(), 42);
  EXPECT_GE(fake_.MaxRangedInFlight(), 3);
  again.reset();

  // A seek sets the window back: reads scattered over chunks not kept cost
  // one request each; the first sequential step after them fetches one ahead.
  fake_.ClearLog();
  for (int64_t chunk : {3, 1, 9, 5}) ASSERT_TRUE(ReadsRight(*f, path, chunk * kMiB + 100, 4096));
  EXPECT_EQ(fake_.RangedDownloads(), 4);
  fake_.ClearLog();
  ASSERT_TRUE(ReadsRight(*f, path, 6 * kMiB, 4096));
  EXPECT_EQ(fake_.RangedDownloads(), 2);
}

TEST_F(GraphFSTest, ReadAheadBytesAndRequests) {
  const std::string path = "Media/patterns.bin";
  const int64_t size = 12 * kMiB + 777;
  fake_.AddFile(path, size);
  const int64_t chunks = 13;
  std::mt19937_64 rnd(31);
  auto pick = [&rnd](int64_t n) { return static_cast<int64_t>(rnd() % static_cast<uint64_t>(n)); };
  struct Pattern {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> reads;  // offset, length
    int64_t max_requests;                             // -1: not bounded here
  };
  std::vector<Pattern> table = {{"front to back, 100000 bytes", {}, chunks + 2},
                                {"front to back, 3 MiB + 1", {}, chunks + 2},
                                {"back to front, 1 MiB - 3", {}, -1},
                                {"random 4 KiB in distinct chunks", {}, 5},
                                {"random offsets and sizes", {}, -1},
                                {"sequential runs after seeks", {}, -1},
                                {"front to back, 1 MiB out of order in fours", {}, chunks + 2}};
  for (int64_t off = 0; off < size; off += 100000) table[0].reads.emplace_back(off, 100000);
  for (int64_t off = 0; off < size; off += 3 * kMiB + 1) table[1].reads.emplace_back(off, 3 * kMiB + 1);
  for (int64_t off = size - (kMiB - 3); off > -kMiB; off -= kMiB - 3)
    table[2].reads.emplace_back(std::max<int64_t>(off, 0), kMiB - 3);
  for (int64_t chunk : {9, 2, 11, 6, 0}) table[3].reads.emplace_back(chunk * kMiB + pick(kMiB - 4096), 4096);
  for (int i = 0; i < 60; i++) table[4].reads.emplace_back(pick(size + 1000), 1 + pick(2 * kMiB));
  for (int run = 0; run < 4; run++) {
    int64_t off = pick(size);
    for (int i = 0; i < 12; i++, off += 200000) table[5].reads.emplace_back(off, 200000);
  }
  // As the kernel's read-ahead through several connections delivers them:
  // each run of four chunks in any order, the next run started before the
  // last one ends.
  for (int64_t base = 0; base < chunks; base += 4) {
    for (int64_t step : {2, 0, 3, 1}) {
      if (base + step < chunks) table[6].reads.emplace_back((base + step) * kMiB, kMiB);
    }
  }
  for (const auto& p : table) {
    auto f = Open(path);
    ASSERT_TRUE(f);
    fake_.ClearLog();
    for (const auto& [off, len] : p.reads) EXPECT_TRUE(ReadsRight(*f, path, off, len)) << p.name;
    f.reset();
    if (p.max_requests >= 0) {
      EXPECT_LE(fake_.RangedDownloads(), p.max_requests) << p.name;
    }
  }
}

TEST_F(GraphFSTest, ThrottledReadAhead) {
  const std::string path = "Media/throttled.bin";
  const int64_t size = 16 * kMiB;
  fake_.AddFile(path, size);
  auto f = Open(path);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  for (int64_t off = 0; off < 4 * kMiB; off += kMiB) ASSERT_TRUE(ReadsRight(*f, path, off, kMiB));
  ASSERT_TRUE(Eventually([&] { return fake_.RangedDownloads() == 12; }));  // chunks 0-3 and 8 ahead
  // The next chunk fetched ahead is refused: the window shrinks to one, and
  // the read that reaches the chunk still gets its bytes, at the cost of one request.
  fake_.Inject({.match = "/dl/", .times = 1, .status = 429, .headers = {{"Retry-After", "0"}}});
  ASSERT_TRUE(ReadsRight(*f, path, 4 * kMiB, kMiB));  // fetches chunk 12 ahead
  auto& file = dynamic_cast<graphfs::ItemFile&>(*f);
  EXPECT_TRUE(Eventually([&] { return file.Window() == 1; }));
  for (int64_t off = 5 * kMiB; off < size; off += kMiB) ASSERT_TRUE(ReadsRight(*f, path, off, kMiB));
  EXPECT_EQ(fake_.RangedDownloads(), 17);
}

TEST_F(GraphFSTest, ClosingCancelsReadAhead) {
  const std::string path = "Media/closing.bin";
  fake_.AddFile(path, 16 * kMiB);
  auto f = Open(path);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  for (int64_t off = 0; off < 3 * kMiB; off += kMiB) ASSERT_TRUE(ReadsRight(*f, path, off, kMiB));
  ASSERT_TRUE(Eventually([&] { return fake_.RangedDownloads() == 7; }));  // chunks 0-2 and 4 ahead
  ASSERT_TRUE(Eventually([&] { return fake_.RangedInFlight() == 0; }));
  // From now on a download takes more than a minute (16 KiB/s); the next step's read-ahead stays under way.
  fake_.SetDownloadRate(16 << 10);
  fake_.ClearLog();
  ASSERT_TRUE(ReadsRight(*f, path, 3 * kMiB, kMiB));
  ASSERT_TRUE(Eventually([&] { return fake_.RangedInFlight() == 5; }));  // chunks 7-11
  // Dropping the file cancels them: it returns without waiting for the server, and the server soon sees
  // every one of them given up (it writes 64 KiB every 4 s). Left to run, they would take a minute.
  const auto start = Clock::now();
  f.reset();
  EXPECT_LT(Clock::now() - start, 10s) << "closing waited for the read-ahead";
  EXPECT_TRUE(testutil::WaitFor([&] { return fake_.RangedInFlight() == 0; }, 30s))
      << fake_.RangedInFlight() << " read-ahead downloads still under way after the file was closed";
}
