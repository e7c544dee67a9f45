// Contents followed while a fetch writes them: what a read gets at each
// point of the fetch.
#include "locations/contents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace velmora::locations {
namespace {

using namespace std::chrono_literals;

// Plays the fetch by hand: a test changes the partial file itself and then tells the contents
// about it.
class ContentsTest : public ::testing::Test {
 protected:
  // A fetch's partial file holding `text`, followed.
  std::shared_ptr<Contents> Follow(const std::string& text, Clock::time_point deadline = Clock::time_point::max()) {
    // An Error is true when it holds a failure, so EXPECT_FALSE asserts success.
    EXPECT_FALSE(files::WriteFile(partial_, text, 0600));
    auto c = Contents::Follow(partial_, static_cast<int64_t>(text.size()), deadline);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(nullptr);
  }
  // Does not call Grew, so readers go on waiting until the test reports the new size. The test
  // that later calls Complete relies on the file keeping its inode through this rewrite.
  void Append(const std::string& text) {
    auto now = files::ReadFile(partial_).value_or("");
    ASSERT_FALSE(files::WriteFile(partial_, now + text, 0600));
  }

  testutil::TempDir tmp_;
  const std::string partial_ = tmp_ / ".partial";
  Context ctx_ = Context::Background();
};

TEST_F(ContentsTest, ReadsWaitForTheBytesAndEndAtTheWholeFilesEnd) {
  auto c = Follow("0123");
  EXPECT_EQ(c->ReadableNow(0, 4)->value(), 4);
  EXPECT_FALSE(c->ReadableNow(2, 4)) << "bytes still to come";
  auto past = std::async(std::launch::async, [&] { return c->Readable(ctx_, 6, 4); });
  // The read needs bytes up to 10 and only 4 are there, so it must still be waiting.
  EXPECT_EQ(past.wait_for(100ms), std::future_status::timeout);
  Append("456789");
  c->Grew(10);
  EXPECT_EQ(past.get().value(), 4);

  // Whole: the fetch renamed the file it wrote; a read past its end gets what is left.
  auto tail = std::async(std::launch::async, [&] { return c->Readable(ctx_, 8, 100); });
  const std::string final_path = tmp_ / "FINAL";
  ASSERT_EQ(::rename(partial_.c_str(), final_path.c_str()), 0);
  // The rename kept the inode, so the new path is accepted as the file being followed.
  EXPECT_FALSE(c->Complete(final_path, "v2"));
  // Bytes 8 to 108 were asked for. The 10 reported by Grew could not settle that; only completion
  // fixes the end and leaves 2.
  EXPECT_EQ(tail.get().value(), 2);
  EXPECT_EQ(c->ReadableNow(10, 5)->value(), 0);
  EXPECT_TRUE(c->Whole());
  EXPECT_EQ(c->Size(), 10);
  EXPECT_EQ(c->Version(), "v2");
  c.reset();
  EXPECT_FALSE(files::Exists(final_path)) << "whole contents are removed with their last holder";
}

TEST_F(ContentsTest, AFailedFetchFailsTheReadsPastWhatItWrote) {
  struct Case {
    const char* name;
    std::function<void(Contents&)> end;  // what becomes of the fetch
    int want;
  };
  const std::string other = tmp_ / "other";
  ASSERT_FALSE(files::WriteFile(other, "0123456789", 0600));
  // The second file is a readable one, so its refusal rests on identity alone.
  Case cases[] = {
      {"fails", [](Contents& c) { c.Fail(Error::FromErrno(ECONNRESET, "cut off")); }, ECONNRESET},
      {"hands over another file", [&](Contents& c) { EXPECT_TRUE(c.Complete(other, "v")); }, EIO},
  };
  for (const auto& tc : cases) {
    auto c = Follow("0123");
    // Two of the four bytes are already written, but a read is not cut short while the fetch goes
    // on, so it waits for all.
    auto past = std::async(std::launch::async, [&] { return c->Readable(ctx_, 2, 4); });
    EXPECT_EQ(past.wait_for(50ms), std::future_status::timeout) << tc.name;
    tc.end(*c);
    auto got = past.get();
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Errno(), tc.want) << tc.name << ": " << got.error().message();
    EXPECT_EQ(c->ReadableNow(0, 4)->value(), 4) << tc.name << ": the bytes written still read";
    EXPECT_FALSE(c->Whole());
  }
  EXPECT_TRUE(files::Exists(other)) << "a file that is not the one followed stays its owner's";
}

TEST_F(ContentsTest, AWaitEndsWithTheFetchsLimitOrTheRequest) {
  // Nobody calls Fail here: the waiting read itself notices the passed limit and marks the
  // contents failed.
  auto late = Follow("01", Clock::now() + 200ms);
  auto got = late->Readable(ctx_, 0, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Errno(), ETIMEDOUT) << got.error().message();
  EXPECT_TRUE(late->Failed());

  auto c = Follow("01");
  auto [ctx, cancel] = WithCancel(ctx_);
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return c->Readable(ctx, 0, 4); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // These contents have no limit, so only the cancelled context can end the wait, and a
  // cancellation gives EINTR rather than ETIMEDOUT.
  cancel();
  auto interrupted = waiting.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().Errno(), EINTR);
  EXPECT_FALSE(c->Failed()) << "the fetch goes on for other readers";
}

}  // namespace
}  // namespace velmora::locations
