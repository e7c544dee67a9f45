// What the host's tests share: the test fixture over a HostFixture, an
// error's text in failure messages, and the items of a listing by name.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileprovider/item.h"
#include "providerhost/host.h"
#include "providerhost/testing/host_fixture.h"

namespace velmora {
// Failure messages show an error's text.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.message() : "<nil>"); }
}  // namespace velmora

namespace velmora::providerhost::testing {

inline std::vector<std::string> Names(const std::vector<fileprovider::ItemPtr>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->Filename());
  return out;
}

inline fileprovider::ItemPtr Named(const std::vector<fileprovider::ItemPtr>& items, std::string_view name) {
  for (const auto& i : items)
    if (i->Filename() == name) return i;
  return nullptr;
}

// A host on its own fixture, per test.
class HostTest : public ::testing::Test {
 protected:
  HostFixture f_;
  Host& TheHost() { return *f_.host; }
};

}  // namespace velmora::providerhost::testing
