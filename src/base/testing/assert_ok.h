// ASSERT_OK and EXPECT_OK: an Error is empty, a Result holds a value; else the test prints the
// error's text. ASSERT_OK(files::WriteFile(path, "x", 0600)) reads as what it means, where
// ASSERT_FALSE(files::WriteFile(...)) reads as the opposite.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace velmora::testutil {

inline ::testing::AssertionResult IsOk(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}
template <class T>
::testing::AssertionResult IsOk(const char* expr, const Result<T>& r) {
  return IsOk(expr, r.error());
}

}  // namespace velmora::testutil

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::velmora::testutil::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::velmora::testutil::IsOk, expr)
