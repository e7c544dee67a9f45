/*
 * Table tests of the lexical path functions; they need no file system, since Clean, Split and Join
 * work on the text alone.
 */
#include <gtest/gtest.h>

#include "vfs/vfs.h"

using namespace velmora::vfs;

// Names such as "...", ".b" and "..c" must survive: only elements that are exactly "." or ".." are
// special.
TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"/", ""},          {".", ""},        {"..", ""},          {"./", ""},
      {"a/..", ""},     {"a/../", ""},      {"../..", ""},    {"a", "a"},          {"/a", "a"},
      {"a/", "a"},      {"/a//b/", "a/b"},  {"a//b/./c/", "a/b/c"}, {"../x", "x"}, {"a/b/../c", "a/c"},
      {"a/../../b", "b"}, {"...", "..."},   {"a/.b/..c", "a/.b/..c"}, {"//a///b//", "a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
}

// Split cleans first, so "a/../b" has no folder part left.
TEST(Path, Split) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  };
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"name", "", "name"}, {"", "", ""}, {"/", "", ""},
      {"/a/b/", "a", "b"},   {"a/../b", "", "b"},  {"x/./y", "x", "y"},
  };
  for (const Case& c : cases) {
    auto [dir, name] = Split(c.in);
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a/", "/b/"}), "a/b");
  // The elements build "a/../../b", whose second ".." stops at the root.
  EXPECT_EQ(Join({"a", "..", "..", "b"}), "b");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
}
