/*
 * Exercises the in-memory volume through its public calls and through open file handles. The
 * fixture gives each test a demo tree of its own, plus helpers that list a folder, read a whole
 * file and report the used bytes. Expected contents and byte counts come from a table here that
 * has to match what Demo() stores. Tests of identifiers and of the space limit build their own
 * empty trees, so that their numbers start from a known point.
 */
#include "vfs/memvfs/memvfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using vfs::kCreate;
using vfs::kExclusive;
using vfs::kReadOnly;
using vfs::kReadWrite;
using vfs::kTruncate;
using vfs::kWriteOnly;

namespace {

// Must hold the same paths and texts as Demo(). Tests also pick entries by position (0 is
// README.txt, 1 is Welcome.txt, 3 is logo-notes.txt), so reordering the rows breaks them.
const std::pair<std::string, std::string> kDemoFiles[] = {
    {"README.txt",
     "Velmora demo volume.\n\nThis tree lives in memory inside the agent process.\nNothing here is stored on disk.\n"},
    {"General/Welcome.txt", "Files for the General channel would appear here.\n"},
    {"Marketing/Campaigns/Q4 plan.md", "# Q4 plan\n\n- launch\n- follow-up\n"},
    {"Marketing/Brand/logo-notes.txt", "Colour: Teams purple.\n"},
    {"Finance/2026/Budget.csv", "line,amount\nsoftware,1200\ntravel,800\n"},
};

// Written out instead of taken from kDefaultTotal, so that a changed default fails the test that
// fills the tree to its last byte.
constexpr int64_t kDemoTotal = int64_t{1} << 40;

// Folders add nothing to the used count, so the sum of the file sizes is exactly what a fresh demo
// tree reports.
int64_t DemoBytes() {
  int64_t sum = 0;
  for (const auto& f : kDemoFiles) sum += static_cast<int64_t>(f.second.size());
  return sum;
}

// GoogleTest constructs a new fixture for each test, so one test's changes to the tree do not
// reach another.
struct MemTest : ::testing::Test {
  std::shared_ptr<memvfs::FS> fs = memvfs::Demo();
  Context ctx = Context::Background();

  // Keeps the order ReadDir returned, so comparing the result with a list checks the sorting as
  // well as the names. A failed listing is recorded and gives an empty vector.
  std::vector<std::string> List(std::string_view dir) {
    auto r = fs->ReadDir(ctx, dir);
    EXPECT_TRUE(r.ok()) << dir << ": " << r.error().message();
    std::vector<std::string> names;
    if (r.ok())
      for (const auto& i : *r) names.push_back(i.name);
    return names;
  }
  // Gives null after recording a failure. EXPECT does not stop the test, so a caller that depends
  // on the handle has to check it.
  std::unique_ptr<vfs::File> Open(std::string_view path, int flags) {
    auto f = fs->OpenFile(ctx, path, flags);
    EXPECT_TRUE(f.ok()) << path << ": " << f.error().message();
    return f.ok() ? std::move(*f) : nullptr;
  }
  // The whole content through a fresh read-only handle.
  std::string Content(std::string_view path) {
    auto f = Open(path, kReadOnly);
    if (!f) return "<unopenable>";
    return ReadAll(*f);
  }
  // Asks for one byte more than the size, so the read must come up short and report ErrEOF. For
  // "old" the buffer has 4 bytes, 3 are read, and the resize cuts the filler off.
  static std::string ReadAll(vfs::File& f) {
    auto st = f.Stat();
    std::string out(static_cast<size_t>(st->size) + 1, '?');
    vfs::IoResult r = f.ReadAt(out, 0);
    EXPECT_TRUE(Is(r.err, ErrEOF));
    out.resize(r.n);
    return out;
  }
  int64_t Used() { return fs->Usage(ctx)->used; }
};

}  // namespace

TEST_F(MemTest, NewTreeHasOnlyTheRoot) {
  auto empty = memvfs::New();
  // "/" and "" both name the root, as the Stat here and the ReadDir below show.
  auto root = empty->Stat(ctx, "/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->id, "mem-1");
  EXPECT_TRUE(root->IsDir());
  EXPECT_EQ(root->mode, vfs::kModeDir | 0755);
  EXPECT_EQ(root->size, 0);
  EXPECT_TRUE(empty->ReadDir(ctx, "")->empty());
  auto u = empty->Usage(ctx);
  EXPECT_EQ(u->total, int64_t{1} << 40);
  EXPECT_EQ(u->used, 0);
  EXPECT_EQ(u->free, int64_t{1} << 40);
}

TEST_F(MemTest, DemoTree) {
  EXPECT_EQ(fs->Stat(ctx, "")->id, "mem-1");
  // The order is by byte value of the name, with folders and files mixed, so README.txt comes last
  // only because R follows M.
  EXPECT_EQ(List(""), (std::vector<std::string>{"Finance", "General", "Marketing", "README.txt"}));
  EXPECT_EQ(List("Marketing"), (std::vector<std::string>{"Brand", "Campaigns"}));
  EXPECT_EQ(List("Finance"), (std::vector<std::string>{"2026"}));
  for (const char* dir : {"General", "Marketing", "Marketing/Campaigns", "Marketing/Brand", "Finance", "Finance/2026"}) {
    auto st = fs->Stat(ctx, dir);
    ASSERT_TRUE(st.ok()) << dir;
    EXPECT_EQ(st->mode, vfs::kModeDir | 0755) << dir;
  }
  for (const auto& [path, text] : kDemoFiles) {
    auto st = fs->Stat(ctx, path);
    ASSERT_TRUE(st.ok()) << path;
    EXPECT_EQ(st->size, static_cast<int64_t>(text.size())) << path;
    EXPECT_EQ(st->mode, 0644u);
    // An item's name is the last element of its path alone: Budget.csv for
    // Finance/2026/Budget.csv.
    EXPECT_EQ(st->name, vfs::Split(path).second);
    EXPECT_TRUE(st->id.starts_with("mem-"));
    EXPECT_TRUE(st->etag.empty());
    EXPECT_EQ(Content(path), text);
  }
  auto u = fs->Usage(ctx);
  // 1099511627776 is 2 to the power 40, the default nominal size.
  EXPECT_EQ(u->total, 1099511627776);
  EXPECT_EQ(u->used, DemoBytes());
  EXPECT_EQ(u->free, 1099511627776 - DemoBytes());
}

// Each case pairs one operation with the error it must return. The operation takes the tree as a
// parameter, so that it can run on a fresh one.
TEST_F(MemTest, Refusals) {
  struct Case {
    const char* what;
    std::function<Error(memvfs::FS&)> op;
    Error want;
  };
  const Context c = ctx;
  // These helpers return closures that run long after the helper has returned, so paths, flags and
  // context are captured by value.
  auto open = [c](std::string p, int flags) {
    return [c, p, flags](memvfs::FS& fs) { return fs.OpenFile(c, p, flags).error(); };
  };
  auto mkdir = [c](std::string p) { return [c, p](memvfs::FS& fs) { return fs.Mkdir(c, p); }; };
  auto remove = [c](std::string p) { return [c, p](memvfs::FS& fs) { return fs.Remove(c, p); }; };
  auto rename = [c](std::string a, std::string b) {
    return [c, a, b](memvfs::FS& fs) { return fs.Rename(c, a, b); };
  };
  auto write = [](std::string p) { return [p](memvfs::FS& fs) { return fs.WriteFile(p, "x"); }; };
  auto stat = [c](std::string p) { return [c, p](memvfs::FS& fs) { return fs.Stat(c, p).error(); }; };
  auto list = [c](std::string p) { return [c, p](memvfs::FS& fs) { return fs.ReadDir(c, p).error(); }; };
  // Several rows pin down the order of checks. Creating a folder's name exclusively gives
  // ErrIsDir, not ErrExist, because the folder test comes first in OpenFile. "Marketing/" and
  // "/Marketing" clean to the same path, so that rename counts as a folder moved onto itself. The
  // root gives ErrExist for Mkdir but ErrInvalid for Remove and Rename.
  const Case cases[] = {
      {"open missing", open("nope.txt", kReadOnly), vfs::ErrNotExist},
      {"open missing for writing", open("nope.txt", kReadWrite | kTruncate), vfs::ErrNotExist},
      {"create in a missing folder", open("nope/x", kReadWrite | kCreate), vfs::ErrNotExist},
      {"create exclusive existing", open("README.txt", kWriteOnly | kCreate | kExclusive), vfs::ErrExist},
      {"open a folder", open("General", kReadOnly), vfs::ErrIsDir},
      {"create a folder's name", open("General", kReadWrite | kCreate | kExclusive), vfs::ErrIsDir},
      {"open the root", open("", kReadOnly), vfs::ErrIsDir},
      {"open under a file", open("README.txt/x", kReadOnly), vfs::ErrNotDir},
      {"create under a file", open("README.txt/x", kReadWrite | kCreate), vfs::ErrNotDir},
      {"stat under a file", stat("README.txt/x"), vfs::ErrNotDir},
      {"list a file", list("README.txt"), vfs::ErrNotDir},
      {"list missing", list("nope"), vfs::ErrNotExist},
      {"mkdir existing folder", mkdir("General"), vfs::ErrExist},
      {"mkdir over a file", mkdir("README.txt"), vfs::ErrExist},
      {"mkdir the root", mkdir("/"), vfs::ErrExist},
      {"mkdir under a file", mkdir("README.txt/x"), vfs::ErrNotDir},
      {"mkdir in a missing folder", mkdir("a/b"), vfs::ErrNotExist},
      {"remove a full folder", remove("General"), vfs::ErrNotEmpty},
      {"remove the root", remove(""), vfs::ErrInvalid},
      {"remove missing", remove("General/nope"), vfs::ErrNotExist},
      {"remove under a file", remove("README.txt/x"), vfs::ErrNotDir},
      {"rename into itself", rename("Marketing", "Marketing/Brand/x"), vfs::ErrInvalid},
      {"rename onto itself", rename("Marketing/", "/Marketing"), vfs::ErrInvalid},
      {"rename the root", rename("", "x"), vfs::ErrInvalid},
      {"rename onto the root", rename("README.txt", "/"), vfs::ErrInvalid},
      {"rename missing", rename("nope", "x"), vfs::ErrNotExist},
      {"rename into a missing folder", rename("README.txt", "nope/x"), vfs::ErrNotExist},
      {"rename a file onto a folder", rename("README.txt", "General"), vfs::ErrIsDir},
      {"rename a folder onto a file", rename("General", "README.txt"), vfs::ErrNotDir},
      {"rename onto a full folder", rename("Finance", "Marketing"), vfs::ErrNotEmpty},
      {"write the root", write(""), vfs::ErrInvalid},
      {"write under a file", write("README.txt/x/y"), vfs::ErrNotDir},
      {"write over a folder", write("General"), vfs::ErrIsDir},
  };
  // A new tree for each case keeps the rows independent; the fixture's own tree stays untouched
  // and serves as the reference for the used bytes.
  for (const Case& tc : cases) {
    auto tree = memvfs::Demo();
    Error err = tc.op(*tree);
    EXPECT_TRUE(Is(err, tc.want)) << tc.what << ": got \"" << err.message() << "\", want \"" << tc.want.message()
                                  << "\"";
    // A refusal changes nothing.
    EXPECT_EQ(tree->Usage(ctx)->used, Used()) << tc.what;
    // The demo root holds three folders and README.txt, so an entry left behind or lost at the top
    // level changes the count from 4.
    auto root = tree->ReadDir(ctx, "");
    EXPECT_EQ(root->size(), 4u) << tc.what;
  }
}

TEST_F(MemTest, RemoveFolderOnceEmpty) {
  EXPECT_TRUE(Is(fs->Remove(ctx, "General"), vfs::ErrNotEmpty));
  EXPECT_FALSE(fs->Remove(ctx, "General/Welcome.txt"));
  EXPECT_FALSE(fs->Remove(ctx, "General"));
  EXPECT_EQ(List(""), (std::vector<std::string>{"Finance", "Marketing", "README.txt"}));
  // Only the bytes of Welcome.txt are given back; removing the folder itself changes nothing in
  // the count.
  EXPECT_EQ(Used(), DemoBytes() - static_cast<int64_t>(kDemoFiles[1].second.size()));
}

TEST_F(MemTest, CreateAndTruncateOnOpen) {
  auto f = Open("General/new.txt", kReadWrite | kCreate | kExclusive);
  ASSERT_TRUE(f);
  auto st = f->Stat();
  EXPECT_EQ(st->size, 0);
  EXPECT_EQ(st->mode, 0644u);
  // Upper case sorts before lower case in byte order, so Welcome.txt precedes new.txt.
  EXPECT_EQ(List("General"), (std::vector<std::string>{"Welcome.txt", "new.txt"}));
  // Create without exclusive opens the existing file as it is.
  ASSERT_TRUE(Open("README.txt", kReadWrite | kCreate));
  EXPECT_EQ(Content("README.txt"), kDemoFiles[0].second);
  // Truncate with read-only access does nothing; with write access it empties the file.
  ASSERT_TRUE(Open("README.txt", kReadOnly | kTruncate));
  EXPECT_EQ(Content("README.txt"), kDemoFiles[0].second);
  ASSERT_TRUE(Open("README.txt", kWriteOnly | kTruncate));
  EXPECT_EQ(Content("README.txt"), "");
  // The truncating open alone returns README.txt's bytes to the free space, with no write or
  // explicit Truncate.
  EXPECT_EQ(Used(), DemoBytes() - static_cast<int64_t>(kDemoFiles[0].second.size()));
}

// One file goes through sizes 14, 15, 20, 30 and 0, and each step builds on the one before, so the
// order of the calls matters.
TEST_F(MemTest, WritesAndTruncation) {
  auto rw = Open("f", kReadWrite | kCreate);
  // Four bytes at offset 10 of an empty file make it 14 bytes long, and the ten skipped bytes read
  // as zeros.
  vfs::IoResult w = rw->WriteAt(std::span<const char>("data", 4), 10);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 4u);
  EXPECT_EQ(Content("f"), std::string(10, '\0') + "data");
  // Overwrite across the end: the inside bytes change and the rest is appended.
  EXPECT_FALSE(rw->WriteAt(std::span<const char>("XYZ", 3), 12).err);
  // "data" lay at 10 to 13. Writing three bytes at 12 replaces its last two and adds one, which
  // gives "daXYZ" and 15 bytes.
  EXPECT_EQ(Content("f"), std::string(10, '\0') + "daXYZ");
  // An empty write past the end still grows the file to its offset.
  EXPECT_FALSE(rw->WriteAt(std::span<const char>(), 20).err);
  EXPECT_EQ(rw->Stat()->size, 20);
  EXPECT_EQ(Used(), DemoBytes() + 20);

  EXPECT_TRUE(Is(rw->WriteAt(std::span<const char>("x", 1), -1).err, vfs::ErrInvalid));
  EXPECT_TRUE(Is(rw->Truncate(-1), vfs::ErrInvalid));
  EXPECT_FALSE(rw->Truncate(30));
  // The 15 trailing zeros have two sources: 5 from the empty write that grew the file to 20, and
  // 10 from the Truncate to 30.
  EXPECT_EQ(Content("f"), std::string(10, '\0') + "daXYZ" + std::string(15, '\0'));
  EXPECT_FALSE(rw->Truncate(0));
  char buf[8];
  vfs::IoResult r = rw->ReadAt(buf, 0);
  // At offset 0 of an empty file there is nothing to read, so the end of file is reported with
  // zero bytes.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ErrEOF));
  EXPECT_EQ(Used(), DemoBytes());

  auto ro = Open("f", kReadOnly);
  EXPECT_TRUE(Is(ro->WriteAt(std::span<const char>("x", 1), 0).err, vfs::ErrPermission));
  // The file is already empty, so this would change nothing, yet it is refused: write access is
  // checked before the size is looked at.
  EXPECT_TRUE(Is(ro->Truncate(0), vfs::ErrPermission));
  // Write-only handles read all the same.
  auto wo = Open("README.txt", kWriteOnly);
  EXPECT_EQ(ReadAll(*wo), kDemoFiles[0].second);
}

TEST_F(MemTest, Reads) {
  ASSERT_FALSE(fs->WriteFile("ten", "0123456789"));
  auto f = Open("ten", kReadOnly);
  char buf[4];
  struct Case {
    int64_t off;
    size_t n;
    bool eof;
  };
  // The file has 10 bytes and the buffer 4. A read at 6 ends exactly at the end of the file and
  // fills the buffer, so it is not yet end of file; at 8 only 2 bytes remain, and from 10 on there
  // are none. The huge offsets must behave like any other offset past the end.
  for (Case c : {Case{0, 4, false}, Case{6, 4, false}, Case{8, 2, true}, Case{10, 0, true}, Case{1 << 30, 0, true},
                 Case{int64_t{1} << 62, 0, true}}) {
    vfs::IoResult r = f->ReadAt(buf, c.off);
    EXPECT_EQ(r.n, c.n) << c.off;
    EXPECT_EQ(Is(r.err, ErrEOF), c.eof) << c.off;
  }
  EXPECT_TRUE(Is(f->ReadAt(buf, -1).err, vfs::ErrInvalid));
}

TEST_F(MemTest, RenameMovesTheNodeAndReplaces) {
  auto before = fs->Stat(ctx, "General/Welcome.txt");
  auto old_dir_time = fs->Stat(ctx, "General")->mod_time;
  // The test below wants a strictly later folder time, and without the pause two clock readings
  // could be equal.
  std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(fs->Rename(ctx, "General/Welcome.txt", "Finance/Hello.txt"));
  auto after = fs->Stat(ctx, "Finance/Hello.txt");
  ASSERT_TRUE(after.ok());
  // The same identifier shows that the node itself was moved, not copied into a new one.
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->name, "Hello.txt");
  EXPECT_EQ(after->mod_time, before->mod_time);  // the node keeps its own time
  EXPECT_GT(fs->Stat(ctx, "General")->mod_time, old_dir_time);
  EXPECT_TRUE(Is(fs->Stat(ctx, "General/Welcome.txt").error(), vfs::ErrNotExist));

  // A file replaces a file; the replaced bytes stop counting.
  ASSERT_FALSE(fs->Rename(ctx, "Finance/Hello.txt", "README.txt"));
  EXPECT_EQ(Content("README.txt"), kDemoFiles[1].second);
  // The moved file counted before and still counts, so the total falls by the replaced README.txt
  // alone.
  EXPECT_EQ(Used(), DemoBytes() - static_cast<int64_t>(kDemoFiles[0].second.size()));
  // A folder replaces an empty folder and moves with its contents.
  ASSERT_FALSE(fs->Mkdir(ctx, "Empty"));
  ASSERT_FALSE(fs->Rename(ctx, "Marketing", "Empty"));
  EXPECT_EQ(List("Empty"), (std::vector<std::string>{"Brand", "Campaigns"}));
  EXPECT_EQ(Content("Empty/Brand/logo-notes.txt"), kDemoFiles[3].second);
  // A name that merely begins with the folder's name is not inside it.
  ASSERT_FALSE(fs->Rename(ctx, "Empty", "Empty2"));
  // A file renamed onto itself stays.
  ASSERT_FALSE(fs->Rename(ctx, "README.txt", "README.txt"));
  // General is still listed although its only file has moved away: emptying a folder does not
  // remove it.
  EXPECT_EQ(List(""), (std::vector<std::string>{"Empty2", "Finance", "General", "README.txt"}));
}

TEST_F(MemTest, OpenHandleFollowsItsNode) {
  auto f = Open("General/Welcome.txt", kReadWrite);
  // The folder above the open file is renamed, not the file, so the handle's original path no
  // longer exists while its node stays the same.
  ASSERT_FALSE(fs->Rename(ctx, "General", "Team"));
  EXPECT_FALSE(f->WriteAt(std::span<const char>("Files", 5), 0).err);
  EXPECT_EQ(f->Stat()->name, "Welcome.txt");
  EXPECT_EQ(Content("Team/Welcome.txt"), kDemoFiles[1].second);  // same bytes: "Files" was already there
  EXPECT_FALSE(f->WriteAt(std::span<const char>("!", 1), 0).err);
  EXPECT_EQ(Content("Team/Welcome.txt")[0], '!');

  ASSERT_FALSE(fs->Remove(ctx, "Team/Welcome.txt"));
  // Taken after the removal, so that the write below can be shown to leave the count alone.
  const int64_t used = Used();
  EXPECT_FALSE(f->WriteAt(std::span<const char>("after removal", 13), 100).err);
  // 13 bytes written at offset 100 end at 113; a removed file still grows as usual for its handle.
  EXPECT_EQ(f->Stat()->size, 113);
  char buf[13];
  EXPECT_EQ(f->ReadAt(buf, 100).n, 13u);
  EXPECT_EQ(std::string(buf, 13), "after removal");
  EXPECT_EQ(Used(), used);  // no longer part of the tree
  EXPECT_TRUE(Is(fs->Stat(ctx, "Team/Welcome.txt").error(), vfs::ErrNotExist));
  EXPECT_TRUE(List("Team").empty());
  // The handle outlives the file system itself.
  fs.reset();
  // The FS is gone, but the handle holds its own references to the tree, whose lock Stat takes,
  // and to the node.
  EXPECT_EQ(f->Stat()->size, 113);
  EXPECT_FALSE(f->Close());
}

// A reader holding bytes of a file trusts them while the file's version stays:
// every way of changing the bytes or the size, through any open file or the
// tree, moves it; reading, and changing other things, leaves it.
TEST_F(MemTest, VersionMovesWithEveryChangeOfTheBytes) {
  // Every action works on f.bin while a separate reader stays open; `moves` says whether that
  // reader must see another version afterwards.
  struct Case {
    const char* what;
    std::function<void(MemTest&)> act;
    bool moves;
  } cases[] = {
      {"read", [](MemTest& t) { t.Content("f.bin"); }, false},
      {"mode, time and rename",
       [](MemTest& t) {
         // Mode, times and name belong to the same node as the bytes, but none of these calls
         // touches the bytes. The second rename puts the file back under its first name.
         EXPECT_FALSE(t.fs->SetMode(t.ctx, "f.bin", 0600));
         EXPECT_FALSE(t.fs->SetModTime(t.ctx, "f.bin", vfs::Time{}));
         EXPECT_FALSE(t.fs->Rename(t.ctx, "f.bin", "g.bin"));
         EXPECT_FALSE(t.fs->Rename(t.ctx, "g.bin", "f.bin"));
       },
       false},
      {"write through another file",
       [](MemTest& t) { EXPECT_EQ(t.Open("f.bin", kReadWrite)->WriteAt({"x", 1}, 3).n, 1u); }, true},
      {"truncation", [](MemTest& t) { EXPECT_FALSE(t.Open("f.bin", kReadWrite)->Truncate(2)); }, true},
      {"growth", [](MemTest& t) { EXPECT_FALSE(t.Open("f.bin", kReadWrite)->Truncate(1 << 20)); }, true},
      {"open with truncation", [](MemTest& t) { t.Open("f.bin", kReadWrite | kTruncate); }, true},
      {"stored anew", [](MemTest& t) { EXPECT_FALSE(t.fs->WriteFile("f.bin", "other")); }, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Storing the six bytes again undoes what the previous case did to the content. It raises the
    // version itself, so `before` must be read after it.
    ASSERT_FALSE(fs->WriteFile("f.bin", "abcdef"));
    auto reader = Open("f.bin", kReadOnly);
    ASSERT_TRUE(reader);
    auto before = reader->Version();
    ASSERT_TRUE(before.has_value());
    k.act(*this);
    // Only a difference is tested, not its amount, so an operation is free to raise the version
    // more than once.
    EXPECT_EQ(reader->Version() != before, k.moves);
  }

  // A file replaced by a rename is another file: the reader of the old one
  // keeps its bytes and its version.
  ASSERT_FALSE(fs->WriteFile("f.bin", "old"));
  ASSERT_FALSE(fs->WriteFile("new.bin", "new"));
  auto old_reader = Open("f.bin", kReadOnly);
  auto version = old_reader->Version();
  ASSERT_FALSE(fs->Rename(ctx, "new.bin", "f.bin"));
  // The rename puts another node under the name f.bin. The reader still holds the old node, whose
  // bytes nobody changed, so a changed version here would be a false alarm.
  EXPECT_EQ(old_reader->Version(), version);
  EXPECT_EQ(ReadAll(*old_reader), "old");
}

TEST_F(MemTest, ModificationTimesAreStoredAsGiven) {
  // The odd nanosecond part makes the comparison fail if the time is rounded anywhere on its way
  // into or out of the node.
  const vfs::Time when = vfs::Time(std::chrono::seconds(946684800) + std::chrono::nanoseconds(123456789));
  // A file, a folder and the root, since all three take a modification time in the same way.
  for (const char* path : {"README.txt", "Finance/2026", ""}) {
    ASSERT_FALSE(fs->SetModTime(ctx, path, when)) << path;
    EXPECT_EQ(fs->Stat(ctx, path)->mod_time, when) << path;
  }
  EXPECT_TRUE(Is(fs->SetModTime(ctx, "missing", when), vfs::ErrNotExist));
  EXPECT_TRUE(Is(fs->SetModTime(ctx, "README.txt/x", when), vfs::ErrNotDir));

  // A write afterwards is a change of its own; a rename keeps the node's time.
  auto f = Open("README.txt", kReadWrite);
  ASSERT_FALSE(f->WriteAt(std::span<const char>("V", 1), 0).err);
  // The write stamps the current clock over the stored time, so the value set earlier does not
  // stick once the bytes change.
  EXPECT_GT(fs->Stat(ctx, "README.txt")->mod_time, when);
  ASSERT_FALSE(fs->SetModTime(ctx, "README.txt", when));
  ASSERT_FALSE(fs->Rename(ctx, "README.txt", "General/README.txt"));
  EXPECT_EQ(fs->Stat(ctx, "General/README.txt")->mod_time, when);
  // The handle was opened before the time was set by path and before the rename, and it still
  // reports both effects because it reads the shared node.
  EXPECT_EQ(f->Stat()->mod_time, when);
  EXPECT_FALSE(f->Close());
}

TEST_F(MemTest, PermissionBitsAreKept) {
  EXPECT_EQ(fs->Stat(ctx, "README.txt")->mode, 0644u);
  EXPECT_EQ(fs->Stat(ctx, "General")->mode, vfs::kModeDir | 0755);
  ASSERT_FALSE(fs->SetMode(ctx, "README.txt", 0755));
  ASSERT_FALSE(fs->SetMode(ctx, "General", 017700));  // set-id and sticky bits are kept, nothing above them
  EXPECT_EQ(fs->Stat(ctx, "README.txt")->mode, 0755u);
  // 017700 has one bit above the special bits. That one is dropped and 07700 stays, while the
  // folder bit comes from the node's kind and not from the mode given.
  EXPECT_EQ(fs->Stat(ctx, "General")->mode, vfs::kModeDir | 07700);
  EXPECT_EQ(List("")[1], "General");  // still listed as a folder
  EXPECT_TRUE(Is(fs->SetMode(ctx, "missing", 0600), vfs::ErrNotExist));
  ASSERT_FALSE(fs->Rename(ctx, "README.txt", "General/README.txt"));
  // The mode belongs to the node and so travels with it to the new folder.
  EXPECT_EQ(fs->Stat(ctx, "General/README.txt")->mode, 0755u);
}

TEST_F(MemTest, IdentifiersCountUp) {
  auto empty = memvfs::New();
  ASSERT_FALSE(empty->Mkdir(ctx, "a"));
  // The root has number 1 and "a" number 2. This single call makes the missing folder "b" first
  // and then the file "c", which is why they get 3 and 4.
  ASSERT_FALSE(empty->WriteFile("a/b/c", "x"));
  EXPECT_EQ(empty->Stat(ctx, "a")->id, "mem-2");
  EXPECT_EQ(empty->Stat(ctx, "a/b")->id, "mem-3");
  EXPECT_EQ(empty->Stat(ctx, "a/b/c")->id, "mem-4");
  // Rewriting keeps the node.
  ASSERT_FALSE(empty->WriteFile("a/b/c", "longer"));
  EXPECT_EQ(empty->Stat(ctx, "a/b/c")->id, "mem-4");
  // "longer" replaces the single byte "x", so the count is 6 and not 7: a rewrite first gives back
  // what the file had.
  EXPECT_EQ(empty->Usage(ctx)->used, 6);
}

TEST_F(MemTest, NoSpacePastTheNominalSize) {
  auto small = memvfs::New(100);
  ASSERT_FALSE(small->WriteFile("a", std::string(60, 'a')));
  // 60 bytes are taken, so 41 more would make 101 of 100, while the 40 bytes stored below fit
  // exactly.
  EXPECT_TRUE(Is(small->WriteFile("b", std::string(41, 'b')), vfs::ErrNoSpace));
  EXPECT_TRUE(Is(small->Stat(ctx, "b").error(), vfs::ErrNotExist));  // nothing half-made
  ASSERT_FALSE(small->WriteFile("b", std::string(40, 'b')));
  auto u = small->Usage(ctx);
  EXPECT_EQ(u->used, 100);
  EXPECT_EQ(u->free, 0);

  // A full tree still takes rewrites that do not grow it.
  EXPECT_TRUE(Is(small->WriteFile("a", std::string(61, 'A')), vfs::ErrNoSpace));
  EXPECT_EQ(small->Stat(ctx, "a")->size, 60);  // the old bytes stay
  // The tree is full, but replacing 60 bytes with 60 asks for no further room.
  ASSERT_FALSE(small->WriteFile("a", std::string(60, 'A')));
  auto f = small->OpenFile(ctx, "a", kReadWrite);
  ASSERT_TRUE(f.ok());
  // Two bytes at 58 end at 60, inside the present size. Three bytes would end at 61, one past the
  // room left, and that write is refused whole rather than cut short.
  EXPECT_FALSE((*f)->WriteAt(std::span<const char>("zz", 2), 58).err);
  vfs::IoResult w = (*f)->WriteAt(std::span<const char>("zzz", 3), 58);
  EXPECT_TRUE(Is(w.err, vfs::ErrNoSpace));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(Is((*f)->Truncate(61), vfs::ErrNoSpace));
  // Shrinking makes room again.
  EXPECT_FALSE((*f)->Truncate(10));
  EXPECT_FALSE((*f)->WriteAt(std::span<const char>("zz", 2), 58).err);  // 10 -> 60 bytes: exactly the room left
  // The file is back at 60 bytes, and the hole between 10 and 58 counts in full, so the tree is
  // full again.
  EXPECT_EQ(small->Usage(ctx)->used, 100);
}

TEST_F(MemTest, HugeOffsetsAreRefusedNotAllocated) {
  auto f = Open("big", kReadWrite | kCreate);
  // One offset lies just past the nominal size. For the two largest, offset plus the two bytes
  // exceeds what int64_t can hold, so the limit check must not depend on a plain sum.
  const int64_t offsets[] = {int64_t{1} << 62, (int64_t{1} << 40) + 1, std::numeric_limits<int64_t>::max() - 1,
                             std::numeric_limits<int64_t>::max()};
  for (int64_t off : offsets) {
    vfs::IoResult w = f->WriteAt(std::span<const char>("xy", 2), off);
    // Past the whole tree: too large for any file of it, as a local disk says.
    EXPECT_TRUE(Is(w.err, vfs::ErrTooLarge)) << off << ": " << w.err.message();
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(Is(f->Truncate(off), vfs::ErrTooLarge)) << off;
  }
  // After all the refusals the file is still empty; a refused write or truncation must not leave
  // it partly grown.
  EXPECT_EQ(f->Stat()->size, 0);
  EXPECT_EQ(Used(), DemoBytes());
  EXPECT_EQ(vfs::ErrNoSpace.message(), "no space left on device");

  // Within the nominal size a far offset is a hole: it costs no memory for the gap.
  const int64_t far = int64_t{1} << 39;
  ASSERT_FALSE(f->WriteAt(std::span<const char>("xy", 2), far).err);
  EXPECT_EQ(f->Stat()->size, far + 2);
  // The hole is charged to the used bytes at its full length, even though no memory is spent on
  // it.
  EXPECT_EQ(Used(), DemoBytes() + far + 2);
  char buf[4] = {1, 1, 1, 1};
  vfs::IoResult r = f->ReadAt(buf, far - 2);
  EXPECT_EQ(r.n, 4u);
  // The read begins two bytes before the written ones. The buffer was filled with ones, so the two
  // zeros must have been put there by the read.
  EXPECT_EQ(std::string(buf, 4), std::string("\0\0xy", 4));
  ASSERT_FALSE(f->Truncate(kDemoTotal - DemoBytes()));  // up to the last byte of room
  // The demo files plus a file of the total minus their size add up to exactly the total, so not
  // even one byte more can be stored.
  EXPECT_EQ(fs->Usage(ctx)->free, 0);
  EXPECT_TRUE(Is(fs->WriteFile("one-more", "x"), vfs::ErrNoSpace));
  ASSERT_FALSE(f->Truncate(0));
  EXPECT_EQ(Used(), DemoBytes());
}

TEST_F(MemTest, EveryChangeSetsTheChangeTimeToNow) {
  const vfs::Time past = vfs::Time(std::chrono::seconds(946684800));
  // Each case starts from README.txt with both times in the past.
  struct Case {
    const char* what;
    const char* path;  // where README.txt is afterwards
    // The closures reach the tree through the fixture's member `fs`, so they act on the new tree
    // that the loop puts there for each case.
    std::function<Error()> change;
  } cases[] = {
      {"write", "README.txt",
       [&] {
         auto f = Open("README.txt", kReadWrite);
         return f->WriteAt(std::span<const char>("V", 1), 0).err;
       }},
      {"truncate", "README.txt", [&] { return Open("README.txt", kReadWrite)->Truncate(3); }},
      {"chmod", "README.txt", [&] { return fs->SetMode(ctx, "README.txt", 0600); }},
      {"set the modification time", "README.txt", [&] { return fs->SetModTime(ctx, "README.txt", past); }},
      {"rename", "General/moved.txt", [&] { return fs->Rename(ctx, "README.txt", "General/moved.txt"); }},
  };
  for (const auto& c : cases) {
    fs = memvfs::Demo();
    ASSERT_FALSE(fs->SetModTime(ctx, "README.txt", past));
    // Read after SetModTime, which itself sets the change time to now. A change that forgot to
    // stamp the node would leave that earlier value and fail the comparison.
    const vfs::Time before = std::chrono::system_clock::now();
    ASSERT_FALSE(c.change()) << c.what;
    auto st = fs->Stat(ctx, c.path);
    ASSERT_TRUE(st.ok()) << c.what;
    EXPECT_GE(st->change_time, before) << c.what;
    // Either both times were stamped with the same reading, or the modification time stayed in the
    // past, so the change time can never be the earlier one.
    EXPECT_GE(st->change_time, st->mod_time) << c.what;
  }
  // A fresh file's change time is its modification time.
  ASSERT_FALSE(fs->WriteFile("new.txt", "x"));
  auto st = fs->Stat(ctx, "new.txt");
  // WriteFile assigns one clock reading to both fields, so they are equal and not merely close.
  EXPECT_EQ(st->change_time, st->mod_time);
}
