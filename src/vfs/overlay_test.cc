/*
 * Runs an overlay with two synthetic root files over a scripted inner FS. The fixture fills the
 * fake's tables, and the tests check both the answers and the fake's call list, which tells
 * whether the overlay answered by itself or forwarded the request. The fake keeps listings and
 * stat records in separate tables, so an entry can be listed and still have no stat record.
 */
#include <gtest/gtest.h>

#include "vfs/testing/fake_fs.h"

using namespace velmora;
using namespace velmora::vfs;
using vfs::fake::FakeFS;
using vfs::fake::FileInfo;

namespace {

struct OverlayTest : ::testing::Test {
  std::shared_ptr<FakeFS> inner = std::make_shared<FakeFS>();
  std::shared_ptr<Overlay> ov;
  Context ctx = Context::Background();

  OverlayTest() {
    Info sub = FileInfo("Sub", 0);
    sub.mode = kModeDir | 0755;
    // The root listing is unsorted and holds a real ".VolumeIcon.icns" of 99 bytes, so the tests
    // can see both the kept order and the hiding.
    inner->dirs[""] = {FileInfo("zeta.txt", 1), FileInfo(".VolumeIcon.icns", 99), sub, FileInfo("alpha.txt", 2)};
    // The same name as a synthetic file, but below the root, where the overlay must leave it
    // alone.
    inner->dirs["Sub"] = {FileInfo("._.", 5), FileInfo("x", 1)};
    // The only stat record; Stat of any other path that reaches the fake gives ErrNotExist.
    inner->stats["zeta.txt"] = FileInfo("zeta.txt", 1);
    ov = NewOverlay(inner, {{"._.", "0123456789"}, {".VolumeIcon.icns", "icon-bytes"}});
  }
};

std::vector<std::string> Names(const std::vector<Info>& v) {
  std::vector<std::string> out;
  for (const Info& i : v) out.push_back(i.name);
  return out;
}

}  // namespace

TEST_F(OverlayTest, RootListingHidesRealNamesAndAppendsSyntheticSorted) {
  auto list = ov->ReadDir(ctx, "/");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Names(*list),
            (std::vector<std::string>{"zeta.txt", "Sub", "alpha.txt", ".VolumeIcon.icns", "._."}));  // 'V' < '_'
  // Three real entries survive the hiding, so index 3 is the first synthetic one.
  const Info& icon = (*list)[3];
  EXPECT_EQ(icon.id, "overlay:.VolumeIcon.icns");
  EXPECT_EQ(icon.mode, 0444u);
  EXPECT_EQ(icon.size, 10);  // the synthetic bytes, not the hidden real file's 99
  EXPECT_FALSE(icon.IsDir());
  EXPECT_TRUE(icon.etag.empty());
}

TEST_F(OverlayTest, SubFolderListingIsTheInnerOne) {
  auto list = ov->ReadDir(ctx, "Sub/");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"._.", "x"}));
  // The inner entry's size; the synthetic "._." has 10 bytes.
  EXPECT_EQ((*list)[0].size, 5);
}

TEST_F(OverlayTest, FailedRootListingIsNotPatched) {
  // Without its root table the fake answers ErrNotExist, which must come through instead of a list
  // of synthetic files alone.
  inner->dirs.erase("");
  auto list = ov->ReadDir(ctx, "");
  EXPECT_TRUE(Is(list.error(), ErrNotExist));
}

TEST_F(OverlayTest, StatOfSyntheticAndRealPaths) {
  auto s = ov->Stat(ctx, "/._.");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->name, "._.");
  EXPECT_EQ(s->id, "overlay:._.");
  auto real = ov->Stat(ctx, "zeta.txt");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->size, 1);
  EXPECT_TRUE(Is(ov->Stat(ctx, "Sub/._.").error(), ErrNotExist));  // only at the root
  // The synthetic Stat left no record, so the overlay answered it without asking the inner FS.
  EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"Stat zeta.txt", "Stat Sub/._."}));
}

// Creating flags pass as long as no write, append or truncate bit comes with them; kAccessMask
// stands for the invalid mode with both access bits set.
TEST_F(OverlayTest, OpenFlagsOnSyntheticFiles) {
  struct Case {
    int flags;
    bool ok;
  };
  const Case cases[] = {
      {kReadOnly, true},
      {kReadOnly | kCreate, true},
      {kReadOnly | kCreate | kExclusive, true},
      {kWriteOnly, false},
      {kReadWrite, false},
      {kAccessMask, false},
      {kReadOnly | kAppend, false},
      {kReadOnly | kTruncate, false},
      {kReadOnly | kCreate | kTruncate, false},
  };
  for (const Case& c : cases) {
    auto f = ov->OpenFile(ctx, "._.", c.flags);
    EXPECT_EQ(f.ok(), c.ok) << std::hex << c.flags;
    if (!c.ok) {
      EXPECT_TRUE(Is(f.error(), ErrPermission)) << std::hex << c.flags;
    }
  }
  // Neither the successful opens nor the refused ones may reach the inner FS.
  EXPECT_TRUE(inner->Calls().empty());
}

TEST_F(OverlayTest, SyntheticFileReads) {
  auto f = ov->OpenFile(ctx, "._.", kReadOnly);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  char buf[4];
  struct Case {
    int64_t off;
    size_t want_n;
    bool eof;
    const char* bytes;
  };
  // The file has 10 bytes and the buffer 4: offset 6 fills it exactly without ErrEOF, offset 8
  // gets only 2 bytes, and offsets at or past the end get none.
  const Case cases[] = {{0, 4, false, "0123"}, {8, 2, true, "89"}, {6, 4, false, "6789"}, {10, 0, true, ""},
                        {1000, 0, true, ""}};
  for (const Case& c : cases) {
    IoResult r = file.ReadAt(buf, c.off);
    EXPECT_EQ(r.n, c.want_n) << c.off;
    EXPECT_EQ(Is(r.err, ErrEOF), c.eof) << c.off;
    // Only the first r.n characters are compared, since the buffer still holds bytes of earlier
    // reads.
    EXPECT_EQ(std::string(buf, r.n), c.bytes) << c.off;
  }
  EXPECT_TRUE(Is(file.ReadAt(buf, -1).err, ErrInvalid));
  char none[1];
  EXPECT_FALSE(file.ReadAt(std::span<char>(none, 0), 3).err);  // an empty read inside the file is no EOF
  EXPECT_TRUE(Is(file.WriteAt(std::span<const char>("x", 1), 0).err, ErrPermission));
  EXPECT_TRUE(Is(file.Truncate(0), ErrPermission));
  auto st = file.Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->id, "overlay:._.");
  EXPECT_FALSE(file.Close());
}

TEST_F(OverlayTest, ChangesTouchingSyntheticNamesAreRefused) {
  EXPECT_TRUE(Is(ov->Remove(ctx, ".VolumeIcon.icns"), ErrPermission));
  EXPECT_TRUE(Is(ov->Rename(ctx, "zeta.txt", ".VolumeIcon.icns"), ErrPermission));
  EXPECT_TRUE(Is(ov->Rename(ctx, "/._.", "other"), ErrPermission));
  // The fake does not override SetModTime and would answer ErrNotSupported, so ErrPermission shows
  // that the overlay itself refused.
  EXPECT_TRUE(Is(ov->SetModTime(ctx, ".VolumeIcon.icns", Time{}), ErrPermission));
  EXPECT_TRUE(inner->Calls().empty());
  // Everything else, and Mkdir and Usage even for a synthetic name, is the inner FS's.
  EXPECT_FALSE(ov->Remove(ctx, "zeta.txt"));
  // Allowed, because the target's name is synthetic only at the root.
  EXPECT_FALSE(ov->Rename(ctx, "zeta.txt", "Sub/._."));
  EXPECT_FALSE(ov->Mkdir(ctx, "._."));
  auto u = ov->Usage(ctx);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->total, 100);
  // The fake's OpenFile fails this way for every path, so the error shows that the call was
  // forwarded.
  EXPECT_TRUE(Is(ov->OpenFile(ctx, "zeta.txt", kReadOnly).error(), ErrNotExist));
  EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"Remove zeta.txt", "Rename zeta.txt Sub/._.", "Mkdir ._.",
                                                       "Usage", "OpenFile zeta.txt"}));
}
