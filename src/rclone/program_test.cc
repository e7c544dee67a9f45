/*
 * Checks the search for rclone and the text helpers around it: picking lines from output, cutting
 * a stream into lines, building connection strings and refusing bad values. The search order runs
 * against a temporary folder tree, while one test uses the rclone installed on the machine. The
 * rest are pure functions fed from tables or single calls. Error and Result read in opposite ways
 * here: a true Error is a failure, a true Result holds a value.
 */
#include "rclone/program.h"

#include "base/text.h"
#include "internal.h"
#include "rclone/testing/rclone_test.h"

using namespace velmora;
using namespace velmora::rclone;
using velmora::rclone::testing::TempDir;

namespace {

void MakeFile(const std::string& path) {
  // WriteScript gives an Error, so false means the file was written.
  ASSERT_FALSE(testutil::WriteScript(path, ""));
}

}  // namespace

// The places are filled from last to first, so each new file must win over all those already
// there. Filling them in search order would prove nothing, as the first file would keep winning.
TEST(Find, SearchOrder) {
  TempDir d("velmora-rclone-");
  Locations l;
  l.exe_dir = d / "exe";
  l.search_path = d / "path1" + ":" + (d / "path2");
  l.home = d / "home";
  // Replaces the default system folders, where a real rclone of the machine could be found and
  // spoil the first check.
  l.system_dirs = {d / "sys"};
  std::filesystem::create_directories(l.exe_dir);

  // Nothing anywhere: the message says how to install it.
  auto none = Find(l);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotInstalled));
  EXPECT_EQ(none.error().message(), "rclone is not installed (sudo apt install rclone)");

  // Each place in turn, the later ones found only while the earlier are empty.
  MakeFile(d / "home/.local/bin/rclone");
  EXPECT_EQ(*Find(l), d / "home/.local/bin/rclone");
  MakeFile(d / "home/bin/rclone");
  EXPECT_EQ(*Find(l), d / "home/bin/rclone");
  MakeFile(d / "sys/rclone");
  EXPECT_EQ(*Find(l), d / "sys/rclone");
  MakeFile(d / "path2/rclone");
  EXPECT_EQ(*Find(l), d / "path2/rclone");
  MakeFile(d / "path1/rclone");
  EXPECT_EQ(*Find(l), d / "path1/rclone");

  // A folder named rclone beside the executable is passed over.
  std::filesystem::create_directories(d / "exe/rclone");
  EXPECT_EQ(*Find(l), d / "path1/rclone");
  // The folder has to go before a file can take the same path.
  std::filesystem::remove(d / "exe/rclone");
  MakeFile(d / "exe/rclone");
  EXPECT_EQ(*Find(l), d / "exe/rclone");

  // Nothing known: nothing found.
  Locations bare;
  // A default Locations still lists the system folders, so they are cleared to leave no place at
  // all.
  bare.system_dirs.clear();
  EXPECT_TRUE(Is(Find(bare).error(), ErrNotInstalled));
}

TEST(Find, ThisProcess) {
  // The real rclone of this machine, found on PATH or in /usr/bin.
  auto p = Path();
  // Stops the test here when rclone is missing, before the result is dereferenced below.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(files::Base(*p), "rclone");
}

// The cases cover both ways out of Explain: fixed texts for Google's limits, and otherwise the
// last line with content. In the case with a JSON block, "}", the quoted member and "{" are
// skipped from the end upwards until the "Failed to create" line remains.
TEST(Explain, Cases) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"", "unknown error"},
      {" \n\t\n ", "unknown error"},
      {"2026/12/17 04:22:11 ERROR : photos: directory not found\n", "photos: directory not found"},
      {"ERROR : bucket: access denied", "bucket: access denied"},
      {"Failed to create file system: didn't find section\n{\n  \"error\": \"x\"\n}\n",
       "Failed to create file system: didn't find section"},
      {"line one\n]\n\n", "line one"},
      {"googleapi: Error 403: Quota exceeded for quota metric", "Google's API quota is used up right now (the shared "
                                                                "sign-in key is rate limited); it clears within a "
                                                                "minute. Your own Google client ID avoids this: sign "
                                                                "in again to set one"},
      {"Error 403: rateLimitExceeded", "Google's API quota is used up right now (the shared sign-in key is rate "
                                       "limited); it clears within a minute. Your own Google client ID avoids this: "
                                       "sign in again to set one"},
      // Case-sensitive: the account-level word does not hold "rateLimitExceeded".
      {"Error 403: userRateLimitExceeded", "Google is rate limiting this account; it clears within a minute"},
      {"Error 403: UserRateLimitExceeded", "Error 403: UserRateLimitExceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(Explain(c.output), c.want) << c.output;
}

TEST(LastLine, Cases) {
  EXPECT_EQ(LastLine(""), "");
  // The blank lines at the end are trimmed first; otherwise the last line would be an empty one.
  EXPECT_EQ(LastLine("one\ntwo\n\n  "), "two");
  EXPECT_EQ(LastLine("  only  "), "only");
  EXPECT_EQ(LastLine("a\r\nb\r\n"), "b");
  // The line that says something: rclone's JSON answer of config create passed over.
  EXPECT_EQ(MeaningfulLine("NOTICE: x\nError: bad value\n{\n\t\"State\": \"\",\n\t\"Error\": \"\"\n}\n"),
            "Error: bad value");
  // With nothing but brackets the result is empty, which Explain turns into "unknown error".
  EXPECT_EQ(MeaningfulLine("}\n]\n"), "");
}

// The output of a long-running rclone arrives in pieces that cut lines anywhere.
TEST(LineReader, WholeLinesFromAnyPieces) {
  // No piece may be empty in a new case, because an empty read tells the reader that the output
  // has ended.
  struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"one piece", {"a\nb\n"}, {"a", "b"}},
      {"a line cut in three", {"NOT", "ICE: ", "x\n"}, {"NOTICE: x"}},
      {"CRLF", {"a\r", "\nb\r\n"}, {"a", "b"}},
      {"last line without newline", {"a\nlast"}, {"a", "last"}},
      {"empty lines kept", {"\n\nx\n"}, {"", "", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    auto read = LineReader([&](std::string line) { got.push_back(std::move(line)); });
    for (const auto& p : c.pieces) read(p);
    read({});  // the end of the output
    // In the case "a\nlast" the second line has no newline and is expected only because the
    // closing empty read hands it over.
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ConnectionString, Quoting) {
  EXPECT_EQ(ConnectionString("r", {}, "x/y"), "r:x/y");
  // drive_type is given first but comes out second, since the map sorts its keys; only the value
  // with a space gets quotes.
  EXPECT_EQ(ConnectionString("r", {{"drive_type", "documentLibrary"}, {"drive_id", "a b"}}, "x/y"),
            "r,drive_id=\"a b\",drive_type=documentLibrary:x/y");
  // An empty path still leaves the closing colon, which ends the remote part.
  EXPECT_EQ(ConnectionString("r", {{"k", "a\"b"}}, ""), "r,k=\"a\"\"b\":");
  // Upper case sorts before lower case in byte order: K is 0x4B, k is 0x6B.
  EXPECT_EQ(ConnectionString("r", {{"k", "a,b"}, {"K", "c:d"}}, "p"), "r,K=\"c:d\",k=\"a,b\":p");
}

TEST(CheckValues, ControlCharactersAndOptions) {
  EXPECT_FALSE(CheckValue("region", "eu-west-1"));
  // Quotes, braces and the two UTF-8 bytes of é are accepted; only bytes below 0x20 and 0x7f are
  // refused.
  EXPECT_FALSE(CheckValue("token", R"({"access_token":"é"})"));
  // The length 3 keeps the NUL inside the string; without it the text would end after "a" and pass
  // the check.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f"),
                          std::string("tab\there")}) {
    Error e = CheckValue("region", bad);
    ASSERT_TRUE(e) << Quote(bad);
    // The message names the field but leaves out the value, which may be a token.
    EXPECT_EQ(e.message(), "region holds a control character");
  }
  EXPECT_FALSE(CheckRemotePath("r:a b/c"));
  // The path is quoted with its newline escaped, so the message stays on one line.
  EXPECT_EQ(CheckRemotePath("r:a\nb").message(), "invalid remote path \"r:a\\nb\": holds a control character");
  EXPECT_EQ(CheckRemotePath("--config=/x").message(), "invalid remote path \"--config=/x\": begins with \"-\"");
}
