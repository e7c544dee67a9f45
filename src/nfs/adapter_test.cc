// The adapter on its own: file ids, open modes, folders made on the way,
// attribute changes, and the statuses its errors become.
#include "nfs/adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "nfs/protocol.h"
#include "vfs/memvfs/memvfs.h"
#include "vfs/testing/fake_fs.h"

namespace velmora::nfs {
namespace {

TEST(NfsAdapter, FileIdsFollowTheIdentifierOrThePath) {
  auto fnv = [](std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  EXPECT_EQ(FileId("x/y", "abc"), fnv("id:abc"));
  EXPECT_EQ(FileId("elsewhere", "abc"), fnv("id:abc"));
  EXPECT_EQ(FileId("a/b", ""), fnv("path:a/b"));

  // The adapter's records: the volume's identifier, else the cleaned path.
  auto fake = std::make_shared<vfs::fake::FakeFS>();
  vfs::Info named, plain;
  named.name = "named";
  named.id = "abc";
  plain.name = "plain";
  fake->stats["d/named"] = named;
  fake->stats["d/plain"] = plain;
  fake->dirs["d"] = {named, plain};
  AdapterFS fs(fake, 0, 0);
  EXPECT_EQ(fs.Stat("/d//named/")->file_id, fnv("id:abc"));
  EXPECT_EQ(fs.Stat("./d/plain")->file_id, fnv("path:d/plain"));
  auto listed = fs.ReadDir("d/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].file_id, fnv("id:abc"));
  EXPECT_EQ((*listed)[1].file_id, fnv("path:d/plain"));
}

TEST(NfsAdapter, OwnersFollowTheFileUntilItGoes) {
  auto mem = memvfs::New();
  ASSERT_FALSE(mem->WriteFile("k/mine", "x"));
  ASSERT_FALSE(mem->WriteFile("k/old", "y"));
  AdapterFS fs(mem, 1000, 1000);
  ASSERT_FALSE(fs.Chown("k/mine", 4101, 4100));
  ASSERT_FALSE(fs.Chown("k/old", 4102, 4102));
  auto owner = [&](const std::string& path) {
    auto r = fs.Stat(path);
    return r ? std::pair(r->uid, r->gid) : std::pair(0u, 0u);
  };
  EXPECT_EQ(owner("k/mine"), std::pair(4101u, 4100u));
  EXPECT_EQ(owner("k"), std::pair(1000u, 1000u)) << "others keep the adapter's ids";
  auto listed = fs.ReadDir("k");
  ASSERT_TRUE(listed.ok());
  for (const FileRecord& r : *listed) EXPECT_EQ(r.uid, r.name == "mine" ? 4101u : 4102u) << r.name;

  // A rename keeps the owner; the file it replaced takes its owner along.
  ASSERT_FALSE(fs.Rename("k/mine", "k/old"));
  EXPECT_EQ(owner("k/old"), std::pair(4101u, 4100u));
  // A removed file's owner is forgotten: a new file of that name is the adapter's.
  ASSERT_FALSE(fs.Remove("k/old"));
  ASSERT_FALSE(mem->WriteFile("k/old", "z"));
  EXPECT_EQ(owner("k/old"), std::pair(1000u, 1000u));
  // Giving a file back to the adapter's ids forgets it too.
  ASSERT_FALSE(fs.Chown("k/old", 4101, 4100));
  ASSERT_FALSE(fs.Chown("k/old", 1000, 1000));
  EXPECT_EQ(owner("k/old"), std::pair(1000u, 1000u));
  EXPECT_TRUE(fs.Chown("k/none", 4101, 4100));
}

TEST(NfsAdapter, OpenModesBecomeTheVolumesFlags) {
  struct {
    OpenMode mode;
    int flags;
  } cases[] = {
      {{}, vfs::kReadOnly},
      {{.write = true}, vfs::kReadWrite},
      {{.write = true, .create = true}, vfs::kReadWrite | vfs::kCreate},
      {{.write = true, .create = true, .exclusive = true}, vfs::kReadWrite | vfs::kCreate | vfs::kExclusive},
      {{.write = true, .create = true, .truncate = true}, vfs::kReadWrite | vfs::kCreate | vfs::kTruncate},
  };
  for (auto& c : cases) EXPECT_EQ(VolumeFlags(c.mode), c.flags);

  // Through the adapter: an exclusive create of an existing file is refused,
  // truncation empties it, and a read-only file refuses writes.
  auto mem = memvfs::New();
  ASSERT_FALSE(mem->WriteFile("f", "data"));
  AdapterFS fs(mem, 0, 0);
  EXPECT_TRUE(Is(fs.OpenFile("f", {.write = true, .create = true, .exclusive = true}).error(), ErrExist));
  auto ro = fs.OpenFile("f", {});
  ASSERT_TRUE(ro.ok());
  EXPECT_TRUE(Is((*ro)->WriteAt({"x", 1}, 0).err, ErrPermission));
  ASSERT_TRUE(fs.OpenFile("f", {.write = true, .truncate = true}).ok());
  EXPECT_EQ(mem->Stat(Context::Background(), "f")->size, 0);
}

TEST(NfsAdapter, MkdirAllMakesWhatIsMissing) {
  auto mem = memvfs::New();
  ASSERT_FALSE(mem->Mkdir(Context::Background(), "a"));
  AdapterFS fs(mem, 1, 2);
  ASSERT_FALSE(fs.MkdirAll("/a/b/c"));
  EXPECT_TRUE(mem->Stat(Context::Background(), "a/b/c")->IsDir());
  EXPECT_FALSE(fs.MkdirAll("/"));
  ASSERT_FALSE(mem->WriteFile("file", "x"));
  EXPECT_TRUE(fs.MkdirAll("file/sub")) << "a file in the way ends the walk";
  auto rec = fs.Stat("a/b");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->uid, 1u);
  EXPECT_EQ(rec->gid, 2u);
}

TEST(NfsAdapter, AttributeChangesAndErrorStatuses) {
  AdapterFS fs(memvfs::New(), 0, 0);
  EXPECT_EQ(StatusOf(fs.Chown("/missing", 1, 1)), kErrNoEnt);
  EXPECT_EQ(StatusOf(fs.Chmod("/missing", 0600)), kErrNoEnt);
  EXPECT_EQ(StatusOf(fs.Chtimes("/missing", {}, {})), kErrNoEnt);
  EXPECT_TRUE(fs.Writable());
  struct {
    Error err;
    uint32_t status;
  } cases[] = {{ErrNotExist, kErrNoEnt},         {ErrExist, kErrExist},
               {ErrPermission, kErrAccess},      {ErrInvalid, kErrInval},
               {vfs::ErrNotDir, kErrNotDir},     {vfs::ErrIsDir, kErrIsDir},
               {vfs::ErrNotEmpty, kErrNotEmpty}, {vfs::ErrNoSpace, kErrNoSpc},
               {vfs::ErrOffline, kErrIO},        {Errorf("stat x: {}", vfs::ErrNotEmpty), kErrNotEmpty},
               {StatusError(kErrStale), kErrStale}, {vfs::ErrNotSupported, kErrNotSupp},
               {Error::New("boom"), kErrIO}};
  for (auto& k : cases) EXPECT_EQ(StatusOf(k.err), k.status) << k.err.message();
}

// Times and modes go through the mount command's chain (overlay, gate,
// volume) to the volume; what cannot keep them says so.
TEST(NfsAdapter, TimesAndModesReachTheVolumeOrAreRefused) {
  auto mem = memvfs::New();
  ASSERT_FALSE(mem->WriteFile("a.txt", "a"));
  bool ready = true;
  auto gate = std::make_shared<vfs::Gate>();
  gate->fs = mem;
  gate->ready = [&ready] { return ready ? Error() : vfs::ErrOffline; };
  AdapterFS fs(vfs::NewOverlay(gate, {{".VolumeIcon.icns", "icon"}}), 0, 0);
  const Time access = Time(std::chrono::seconds(1000));
  const Time mod = Time(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(5));

  ASSERT_FALSE(fs.Chtimes("/a.txt", access, mod));
  ASSERT_FALSE(fs.Chmod("/a.txt", 014751));  // set-user-id is kept, what lies above it not
  EXPECT_EQ(mem->Stat(Context::Background(), "a.txt")->mod_time, mod);
  EXPECT_EQ(fs.Stat("/a.txt")->mod_time, mod);
  EXPECT_EQ(fs.Stat("/a.txt")->mode, 04751u);
  EXPECT_EQ(StatusOf(fs.Chtimes("/.VolumeIcon.icns", access, mod)), kErrAccess);
  EXPECT_EQ(StatusOf(fs.Chmod("/.VolumeIcon.icns", 0644)), kErrAccess);
  ready = false;
  EXPECT_EQ(StatusOf(fs.Chtimes("/a.txt", access, Time{})), kErrIO);
  EXPECT_EQ(StatusOf(fs.Chmod("/a.txt", 0600)), kErrIO);
  EXPECT_EQ(mem->Stat(Context::Background(), "a.txt")->mod_time, mod);
  EXPECT_EQ(mem->Stat(Context::Background(), "a.txt")->mode, 04751u);

  // A volume without times or modes (the contract's default) answers "not supported".
  AdapterFS bare(std::make_shared<vfs::fake::FakeFS>(), 0, 0);
  EXPECT_EQ(StatusOf(bare.Chtimes("/x", access, mod)), kErrNotSupp);
  EXPECT_EQ(StatusOf(bare.Chmod("/x", 0644)), kErrNotSupp);
}

}  // namespace
}  // namespace velmora::nfs
