// Many threads on one tree at once: the tree must stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "vfs/memvfs/memvfs.h"

using namespace velmora;

namespace {

// Checks the tree below `dir`: listings sorted and unique, each entry's record
// equal to its Stat, identifiers unique. Adds up the file bytes.
void Walk(memvfs::FS& fs, const std::string& dir, std::set<std::string>& ids, int64_t& bytes) {
  const Context ctx = Context::Background();
  auto list = fs.ReadDir(ctx, dir);
  ASSERT_TRUE(list.ok()) << dir << ": " << list.error().message();
  std::string prev;
  for (const vfs::Info& e : *list) {
    ASSERT_FALSE(e.name.empty());
    ASSERT_EQ(e.name.find('/'), std::string::npos);
    // Strictly less proves order and uniqueness at once: "a" after "a" fails.
    ASSERT_TRUE(prev.empty() || prev < e.name) << dir;
    prev = e.name;
    const std::string path = vfs::Join({dir, e.name});
    auto st = fs.Stat(ctx, path);
    ASSERT_TRUE(st.ok()) << path;
    EXPECT_EQ(st->id, e.id) << path;
    EXPECT_EQ(st->name, e.name) << path;
    EXPECT_EQ(st->size, e.size) << path;
    // The set is shared by the whole recursion, so a node left in two folders by racing renames
    // shows up here.
    EXPECT_TRUE(ids.insert(e.id).second) << "identifier twice: " << e.id;
    if (e.IsDir()) {
      Walk(fs, path, ids, bytes);
    } else {
      bytes += e.size;
      auto f = fs.OpenFile(ctx, path, vfs::kReadOnly);
      ASSERT_TRUE(f.ok()) << path;
      // One byte more than the listed size, so a file that is really longer gives a larger count.
      std::string data(static_cast<size_t>(e.size) + 1, '?');
      vfs::IoResult r = (*f)->ReadAt(data, 0);
      EXPECT_EQ(static_cast<int64_t>(r.n), e.size) << path;
      // Every writer below fills whole files or blocks with one letter.
      size_t odd = 0;
      // Zero bytes are allowed because holes read as zeros: a block written at 1536 in an empty
      // file leaves 1536 of them in front.
      for (size_t i = 0; i < r.n; ++i) odd += !(data[i] == 0 || (data[i] >= 'a' && data[i] <= 'z'));
      EXPECT_EQ(odd, 0u) << path;
    }
  }
}

}  // namespace

TEST(MemConcurrency, ManyThreadsKeepTheTreeWhole) {
  auto fs = memvfs::New();
  const Context ctx = Context::Background();
  // Five folders and seven names make few distinct paths, so threads collide often. "d0", "d1" and
  // "e" are also file names, so one path can change between file and folder.
  const std::vector<std::string> dirs = {"", "d0", "d1", "d0/e", "d1/e"};
  const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "d0", "d1", "e"};
  constexpr int kThreads = 8;
  constexpr int kOps = 1500;
  std::atomic<int> ok{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One generator per thread, since mt19937 must not be shared unlocked. The seeds are fixed,
      // but the interleaving still varies from run to run.
      std::mt19937 rng(1234 + t);
      auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
      auto path = [&] { return vfs::Join({pick(dirs), pick(names)}); };
      const char letter = static_cast<char>('a' + t);
      for (int i = 0; i < kOps; ++i) {
        Error err;
        switch (rng() % 9) {
          case 0:
            err = fs->WriteFile(path(), std::string(rng() % 3000, letter));
            break;
          case 1: {
            auto f = fs->OpenFile(ctx, path(), vfs::kReadWrite | vfs::kCreate);
            if (!f.ok()) {
              err = f.error();
              break;
            }
            std::string block(512, letter);
            err = (*f)->WriteAt(block, static_cast<int64_t>(rng() % 8) * 512).err;
            char buf[700];
            (void)(*f)->ReadAt(buf, static_cast<int64_t>(rng() % 4096));
            if (rng() % 4 == 0) err = (*f)->Truncate(rng() % 2048);
            break;
          }
          case 2:
            // The paths may be equal or nested, such as "d0" to "d0/e", a move that would cut the
            // folder off from the root.
            err = fs->Rename(ctx, path(), path());
            break;
          case 3:
            err = fs->Remove(ctx, path());
            break;
          case 4:
            err = fs->Mkdir(ctx, path());
            break;
          case 5:
            err = fs->ReadDir(ctx, pick(dirs)).error();
            break;
          case 6:
            err = fs->Stat(ctx, path()).error();
            break;
          case 7: {
            auto u = fs->Usage(ctx);
            // Holds in mid-run only if all three numbers come from one consistent moment.
            EXPECT_EQ(u->total, u->used + u->free);
            EXPECT_GE(u->used, 0);
            break;
          }
          case 8: {
            auto f = fs->OpenFile(ctx, path(), vfs::kReadOnly);
            if (f.ok()) {
              char buf[4096];
              (void)(*f)->ReadAt(buf, 0);
              (void)(*f)->Stat();
            }
            break;
          }
        }
        // Failures are normal, as paths often name nothing or the wrong kind. Cases 7 and 8 leave
        // err empty and so count as successes.
        if (!err) ok++;
      }
    });
  }
  // Walk compares a listing with later Stat calls, so no writer may still be running.
  for (auto& th : threads) th.join();

  EXPECT_GT(ok.load(), kThreads * kOps / 10);  // the mix did real work
  std::set<std::string> ids;
  int64_t bytes = 0;
  Walk(*fs, "", ids, bytes);
  auto u = fs->Usage(ctx);
  // Usage counts file sizes, holes included, so bytes still charged for a removed or replaced file
  // would show as a difference.
  EXPECT_EQ(u->used, bytes);
  EXPECT_EQ(u->free, u->total - bytes);
}
