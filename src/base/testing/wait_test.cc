/*
 * Tests the polling helper with an event from another thread and with a condition that stays
 * false, then the assertion macros on success and failure.
 */
#include "base/testing/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "base/testing/assert_ok.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

TEST(WaitFor, SeesAnEventOfAnotherThreadAndGivesUpAfterItsBound) {
  std::atomic<bool> set{false};
  std::thread t([&] { set = true; });
  EXPECT_TRUE(testutil::WaitFor([&] { return set.load(); }));
  t.join();

  auto start = std::chrono::steady_clock::now();
  int asked = 0;
  // The count only grows from 0, so the condition never holds and `asked` records the number of
  // polls.
  EXPECT_FALSE(testutil::WaitFor([&] { return ++asked < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(asked, 1) << "asked again and again, not once after a sleep";
}

Error Failing() { return Error::New("disk full"); }
Result<int> Missing() { return Error::New("no such thing"); }

TEST(AssertOk, PassesOnSuccessAndPrintsTheErrorOtherwise) {
  EXPECT_OK(Error());
  ASSERT_OK(Result<int>(3));
  // The gtest-spi macros catch the expected failure and compare its text, so this test itself
  // passes.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Failing()), "Failing() failed: disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Missing()), "Missing() failed: no such thing");
}

}  // namespace
