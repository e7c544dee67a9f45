// The read-ahead window of an open file, against a stand-in server that
// counts the READs it is asked for.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

// A file on the stand-in server: its bytes, the READs asked for, and READs
// at or past `hold_from` wait while held.
class StandIn {
 public:
  explicit StandIn(uint64_t size) : size_(size) {}

  static char ByteAt(uint64_t off) { return static_cast<char>((off * 2654435761u) >> 11); }
  std::string Bytes(uint64_t off, size_t n) const {
    std::string s;
    for (uint64_t i = off; i < std::min<uint64_t>(off + n, size_); i++) s.push_back(ByteAt(i));
    return s;
  }

  ReadAhead::Fetch Fetch() {
    return [this](uint64_t off, std::span<char> buf, const ReadAhead::GaveUp& gave_up) -> Result<size_t> {
      {
        std::unique_lock lk(mu_);
        reads_.insert(off);
        asked_++;
        running_++;
        while (off >= hold_from_) {
          if (gave_up && gave_up()) {
            running_--;
            return Error::FromErrno(EINTR, "interrupted");
          }
          cv_.wait_for(lk, std::chrono::milliseconds(10));
        }
      }
      const size_t n = off >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - off));
      for (size_t i = 0; i < n; i++) buf[i] = ByteAt(off + i);
      std::lock_guard lk(mu_);
      running_--;
      return n;
    };
  }
  void Hold(uint64_t from) {
    std::lock_guard lk(mu_);
    hold_from_ = from;
    cv_.notify_all();
  }
  // The offsets asked for once `n` READs came (false after 20 s).
  bool Asked(int n) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (Count() == n) return true;
    return Count() == n;
  }
  int Count() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::set<uint64_t> Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  int Running() {
    std::lock_guard lk(mu_);
    return running_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    reads_.clear();
    asked_ = 0;
  }

 private:
  const uint64_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint64_t> reads_;
  int asked_ = 0, running_ = 0;
  uint64_t hold_from_ = UINT64_MAX;
};

// Chunk offsets [from, to) in MiB.
std::set<uint64_t> Chunks(uint64_t from, uint64_t to) {
  std::set<uint64_t> s;
  for (uint64_t c = from; c < to; c++) s.insert(c * kMiB);
  return s;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReadAhead> Open(StandIn& f, uint64_t size, int max_running = 8) {
    return std::make_unique<ReadAhead>(f.Fetch(), size, running_, max_running);
  }
  // A read as the bridge makes it: from the window, else from the server.
  ::testing::AssertionResult ReadsRight(ReadAhead& ra, StandIn& f, uint64_t off, size_t n, bool* served = nullptr) {
    std::string got;
    bool from_window = ra.Read(off, n, [&](const std::vector<std::span<const char>>& pieces) {
      for (const auto& p : pieces) got.append(p.data(), p.size());
    });
    if (!from_window) got = f.Bytes(off, n);
    if (served) *served = from_window;
    if (got != f.Bytes(off, n)) return ::testing::AssertionFailure() << off << "+" << n << ": other bytes";
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ReadAheadTest, TheWindowGrowsToItsCapResetsOnASeekAndReadsEveryChunkOnce) {
  const uint64_t size = 24 * kMiB + 7;
  StandIn f(size);
  auto ra = Open(f, size);
  bool served = false;
  // Entering chunks 0, 1, 2, 3, 4 in order: one ahead, then two, four, and never more than four.
  const std::vector<int> asked = {2, 4, 7, 8, 9};
  for (uint64_t c = 0; c < asked.size(); c++) {
    ASSERT_TRUE(ReadsRight(*ra, f, c * kMiB, 128 << 10, &served));
    EXPECT_TRUE(served);
    ASSERT_TRUE(f.Asked(asked[c])) << "chunk " << c << ": " << f.Count() << " READs";
    EXPECT_EQ(f.Reads(), Chunks(0, static_cast<uint64_t>(asked[c])));
  }
  // The rest front to back, in 128 KiB reads crossing chunk ends: each chunk once.
  for (uint64_t off = 4 * kMiB + (128 << 10); off < size; off += 100000) {
    ASSERT_TRUE(ReadsRight(*ra, f, off, 100000, &served));
    EXPECT_TRUE(served) << off;
  }
  EXPECT_EQ(f.Count(), 25);

  // A seek: left to the caller, nothing read ahead; going on from there opens a window of one.
  f.Clear();
  ASSERT_TRUE(ReadsRight(*ra, f, 10 * kMiB + 5, 4096, &served));
  EXPECT_FALSE(served);
  ASSERT_TRUE(ReadsRight(*ra, f, 10 * kMiB + 5 + 4096, 4096, &served));
  EXPECT_TRUE(served);
  ASSERT_TRUE(f.Asked(2));
  EXPECT_EQ(f.Reads(), Chunks(10, 12));

  // Changed through the mount: nothing more from the window.
  ra->Invalidate();
  ASSERT_TRUE(ReadsRight(*ra, f, 10 * kMiB + 5 + 8192, 4096, &served));
  EXPECT_FALSE(served);
}

TEST_F(ReadAheadTest, BytesAreTheFilesForAnyPatternOfReads) {
  const uint64_t size = 9 * kMiB + 333;
  std::mt19937_64 rnd(31);
  auto pick = [&rnd](uint64_t n) { return rnd() % n; };
  struct Pattern {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> reads;
    int max_reads;  // READs the window may make; -1: not bounded here
  };
  std::vector<Pattern> table = {{"front to back, 128 KiB", {}, 10},
                                {"front to back, 1 MiB + 1", {}, 10},
                                {"back to front, 300000", {}, -1},
                                {"random 4 KiB, 5 MiB or more apart", {}, 0},
                                {"random offsets and sizes", {}, -1},
                                {"short runs after seeks", {}, -1}};
  for (uint64_t off = 0; off < size; off += 128 << 10) table[0].reads.emplace_back(off, 128 << 10);
  for (uint64_t off = 0; off < size; off += kMiB + 1) table[1].reads.emplace_back(off, kMiB + 1);
  for (uint64_t off = size; off > 300000; off -= 300000) table[2].reads.emplace_back(off - 300000, 300000);
  for (uint64_t c : {8, 1, 7, 0}) table[3].reads.emplace_back(c * kMiB + pick(kMiB - 4096), 4096);
  for (int i = 0; i < 40; i++) table[4].reads.emplace_back(pick(size + 1000), 1 + pick(kMiB + kMiB / 2));
  for (int run = 0; run < 5; run++) {
    uint64_t off = pick(size);
    for (int i = 0; i < 10; i++, off += 65536) table[5].reads.emplace_back(off, 65536);
  }
  for (const auto& p : table) {
    StandIn f(size);
    {
      auto ra = Open(f, size);
      for (const auto& [off, n] : p.reads) ASSERT_TRUE(ReadsRight(*ra, f, off, n)) << p.name;
    }
    if (p.max_reads >= 0) {
      EXPECT_LE(f.Count(), p.max_reads) << p.name;
    }
    EXPECT_EQ(running_->load(), 0) << p.name;
  }
}

TEST_F(ReadAheadTest, ClosingWaitsForTheReadsAheadAndALimitHoldsThemBack) {
  const uint64_t size = 16 * kMiB;
  StandIn f(size);
  f.Hold(kMiB);  // READs past the first chunk wait
  auto ra = Open(f, size, /*max_running=*/2);
  ASSERT_TRUE(ReadsRight(*ra, f, 0, 4096));
  ASSERT_TRUE(ReadsRight(*ra, f, kMiB - 4096, 4096));
  ASSERT_TRUE(f.Asked(2));  // chunk 0, and chunk 1 ahead (held)
  EXPECT_EQ(running_->load(), 1);
  // Closing waits for the READ under way: none outlives the file.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ra.reset();
    closed = true;
  });
  EXPECT_FALSE(closed);
  f.Hold(UINT64_MAX);
  closer.join();
  EXPECT_EQ(f.Running(), 0);
  EXPECT_EQ(running_->load(), 0);

  // With the program's limit reached, no READ goes ahead; the reads still get their bytes.
  f.Clear();
  running_->store(2);
  auto limited = Open(f, size, 2);
  for (uint64_t off = 0; off < 3 * kMiB; off += kMiB / 2) ASSERT_TRUE(ReadsRight(*limited, f, off, kMiB / 2));
  EXPECT_EQ(f.Reads(), Chunks(0, 3));
  running_->store(0);
}

TEST_F(ReadAheadTest, AReaderThatGivesUpStopsWaitingAtOnce) {
  const uint64_t size = 16 * kMiB;
  struct Case {
    const char* name;
    uint64_t first;  // read before, with READs from `first` on held
    int asked;       // READs asked for (at least) once the reader waits
  };
  const Case cases[] = {
      {"for its own READ", 0, 1},
      {"for a READ ahead for others", kMiB, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StandIn f(size);
    f.Hold(k.first);
    auto ra = Open(f, size);
    if (k.first > 0) {
      ASSERT_TRUE(ReadsRight(*ra, f, 0, 4096));
    }
    std::atomic<bool> gave_up{false}, done{false}, served{true};
    std::thread reader([&] {
      served = ra->Read(k.first, 4096, [](const auto&) {}, [&] { return gave_up.load(); });
      done = true;
    });
    for (auto until = Clock::now() + 5s; f.Count() < k.asked && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(f.Count(), k.asked);
    EXPECT_FALSE(done);
    gave_up = true;
    for (auto until = Clock::now() + 5s; !done && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);  // while the READ is still held
    f.Hold(UINT64_MAX);
    reader.join();
    EXPECT_FALSE(served);
    ra.reset();
    EXPECT_EQ(running_->load(), 0);
  }
}

}  // namespace
}  // namespace velmora::attach
