// The adapter and the loopback server, spoken to by libnfs as a real client.
#include "nfs/adapter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "net/socket.h"
#include "nfs/protocol.h"
#include "nfs/serve.h"
#include "nfs/server.h"
#include "nfs/volume_handler.h"
#include "nfs/xdr.h"
#include "vfs/testing/fake_fs.h"
#include "vfs/memvfs/memvfs.h"

// libnfs 4.0 keeps 24 bytes per mounted context after nfs_destroy_context.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so\n"; }

namespace velmora::nfs {
namespace {

using namespace std::chrono_literals;

// Counts the files a volume opens and closes, and notes the offsets its
// files are read at; a read at hold_at, once set, waits until Release.
class CountingFS : public vfs::FS {
 public:
  explicit CountingFS(std::shared_ptr<vfs::FS> inner) : in(std::move(inner)) {}
  struct CountedFile : vfs::File {
    CountedFile(std::unique_ptr<vfs::File> f, CountingFS* o) : f(std::move(f)), owner(o) {}
    vfs::IoResult ReadAt(std::span<char> b, int64_t off) override {
      auto r = f->ReadAt(b, off);
      owner->Noted(off);
      return r;
    }
    vfs::IoResult WriteAt(std::span<const char> b, int64_t off) override { return f->WriteAt(b, off); }
    Error Truncate(int64_t size) override { return f->Truncate(size); }
    Result<vfs::Info> Stat() override { return f->Stat(); }
    Error Close() override {
      ++owner->closes;
      return f->Close();
    }
    std::optional<uint64_t> Version() override { return f->Version(); }
    std::unique_ptr<vfs::File> f;
    CountingFS* owner;
  };
  void Noted(int64_t off) {
    std::unique_lock lock(mu);
    reads.push_back(off);
    cv.notify_all();
    if (hold_at == off) cv.wait(lock, [&] { return released; });
  }
  // Waits until a file was read at off.
  bool WaitRead(int64_t off) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return std::find(reads.begin(), reads.end(), off) != reads.end(); });
  }
  std::vector<int64_t> Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  void ForgetReads() {
    std::lock_guard lock(mu);
    reads.clear();
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  Result<vfs::Info> Stat(const Context& c, std::string_view p) override { return in->Stat(c, p); }
  Result<std::vector<vfs::Info>> ReadDir(const Context& c, std::string_view p) override { return in->ReadDir(c, p); }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& c, std::string_view p, int flags) override {
    auto f = in->OpenFile(c, p, flags);
    if (!f) return f.error();
    ++opens;
    return std::unique_ptr<vfs::File>(std::make_unique<CountedFile>(std::move(*f), this));
  }
  Error Mkdir(const Context& c, std::string_view p) override { return in->Mkdir(c, p); }
  Error Remove(const Context& c, std::string_view p) override { return in->Remove(c, p); }
  Error Rename(const Context& c, std::string_view a, std::string_view b) override { return in->Rename(c, a, b); }
  Result<vfs::Usage> Usage(const Context& c) override { return in->Usage(c); }
  Error SetModTime(const Context& c, std::string_view p, vfs::Time t) override { return in->SetModTime(c, p, t); }
  Error SetMode(const Context& c, std::string_view p, uint32_t perm) override { return in->SetMode(c, p, perm); }

  std::shared_ptr<vfs::FS> in;
  std::atomic<int> opens{0}, closes{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> reads;
  int64_t hold_at = -1;
  bool released = false;
};

// A served volume mounted by libnfs.
class NfsMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = memvfs::Demo();
    counting_ = std::make_shared<CountingFS>(mem_);
    Serve(counting_);
  }
  void Serve(std::shared_ptr<vfs::FS> fs) {
    auto s = nfs::Serve(std::move(fs));
    ASSERT_TRUE(s.ok()) << s.error().message();
    serving_ = *s;
    nfs_ = Connect();
    ASSERT_NE(nfs_, nullptr);
  }
  // A client that mounted dir, or null (error then holds libnfs' words).
  nfs_context* Connect(std::string_view dir = "/", std::string* error = nullptr) {
    nfs_context* n = nfs_init_context();
    std::string url =
        fmt::format("nfs://127.0.0.1{0}?version=3&nfsport={1}&mountport={1}", dir, serving_.listener->Port());
    nfs_url* u = nfs_parse_url_dir(n, url.c_str());
    EXPECT_NE(u, nullptr) << nfs_get_error(n);
    int rc = u ? nfs_mount(n, u->server, u->path) : -1;
    if (!error) {
      EXPECT_EQ(rc, 0) << nfs_get_error(n);
    }
    if (u) nfs_destroy_url(u);
    if (rc != 0) {
      if (error) *error = nfs_get_error(n);
      nfs_destroy_context(n);
      return nullptr;
    }
    return n;
  }
  void TearDown() override {
    if (nfs_) nfs_destroy_context(nfs_);
    if (!serving_.listener) return;
    EXPECT_FALSE(serving_.listener->Close());
    ASSERT_EQ(serving_.done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(serving_.done.get()) << "serving ends with the listener's error";
  }

  std::string ReadAll(const char* path) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path, O_RDONLY, &fh) != 0) return "<" + std::string(nfs_get_error(nfs_)) + ">";
    std::string out;
    char buf[65536];
    while (true) {
      int n = nfs_pread(nfs_, fh, out.size(), sizeof buf, buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    nfs_close(nfs_, fh);
    return out;
  }
  void PWriteAll(nfsfh* fh, uint64_t off, std::string_view data) {
    while (!data.empty()) {
      int n = nfs_pwrite(nfs_, fh, off, data.size(), data.data());
      ASSERT_GT(n, 0) << nfs_get_error(nfs_);
      data.remove_prefix(n);
      off += n;
    }
  }
  std::string VolumeFile(std::string_view path) {
    auto f = mem_->OpenFile(Context::Background(), path, vfs::kReadOnly);
    if (!f) return "<" + f.error().message() + ">";
    std::string out(1 << 20, '\0');
    auto r = (*f)->ReadAt({out.data(), out.size()}, 0);
    out.resize(r.n);
    (*f)->Close();
    return out;
  }

  std::shared_ptr<memvfs::FS> mem_;
  std::shared_ptr<CountingFS> counting_;
  Serving serving_;
  nfs_context* nfs_ = nullptr;
};

std::set<std::string> List(nfs_context* nfs, const char* path) {
  nfsdir* d = nullptr;
  std::set<std::string> names;
  if (nfs_opendir(nfs, path, &d) != 0) return {"<" + std::string(nfs_get_error(nfs)) + ">"};
  while (nfsdirent* e = nfs_readdir(nfs, d)) names.insert(e->name);
  nfs_closedir(nfs, d);
  return names;
}

TEST_F(NfsMounted, ListsTheVolume) {
  auto want = mem_->ReadDir(Context::Background(), "");
  ASSERT_TRUE(want.ok());
  std::set<std::string> names;
  for (auto& in : *want) names.insert(in.name);
  names.insert(".");  // libnfs adds these itself
  names.insert("..");
  auto got = List(nfs_, "/");
  got.insert(".");
  got.insert("..");
  EXPECT_EQ(got, names);

  // Attributes and file ids follow the volume's records.
  for (auto& in : *want) {
    nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, ("/" + in.name).c_str(), &st), 0) << nfs_get_error(nfs_);
    EXPECT_EQ(st.nfs_ino, FileId(in.name, in.id)) << in.name;
    EXPECT_EQ(st.nfs_size, in.IsDir() ? 4096u : static_cast<uint64_t>(in.size)) << in.name;
    EXPECT_EQ(st.nfs_mode & 0777, in.mode & 0777) << in.name;
    EXPECT_EQ(st.nfs_uid, ::getuid());
  }
}

TEST_F(NfsMounted, CreateWriteReadRenameRemove) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/new.txt", 0644, &fh), 0) << nfs_get_error(nfs_);
  PWriteAll(fh, 0, "hello, ");
  PWriteAll(fh, 7, "world");
  nfs_close(nfs_, fh);
  EXPECT_EQ(ReadAll("/new.txt"), "hello, world");
  EXPECT_EQ(VolumeFile("new.txt"), "hello, world");

  ASSERT_EQ(nfs_mkdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_rename(nfs_, "/new.txt", "/dir/moved.txt"), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), "hello, world");
  EXPECT_FALSE(mem_->Stat(Context::Background(), "new.txt").ok());
  EXPECT_EQ(List(nfs_, "/dir").count("moved.txt"), 1u);

  ASSERT_EQ(nfs_truncate(nfs_, "/dir/moved.txt", 5), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), "hello");
  ASSERT_EQ(nfs_truncate(nfs_, "/dir/moved.txt", 8), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(ReadAll("/dir/moved.txt"), std::string("hello\0\0\0", 8));

  EXPECT_EQ(nfs_rmdir(nfs_, "/dir"), -ENOTEMPTY);
  ASSERT_EQ(nfs_unlink(nfs_, "/dir/moved.txt"), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_rmdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  EXPECT_FALSE(mem_->Stat(Context::Background(), "dir").ok());
}

TEST_F(NfsMounted, ErrorsReachTheClientAsTheirKind) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/d"), 0);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/d/f", 0644, &fh), 0);
  nfs_close(nfs_, fh);
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_stat64(nfs_, "/missing", &st), -ENOENT);
  EXPECT_EQ(nfs_open(nfs_, "/missing", O_RDONLY, &fh), -ENOENT);
  EXPECT_EQ(nfs_mkdir(nfs_, "/d"), -EEXIST);
  EXPECT_EQ(nfs_open2(nfs_, "/d/f", O_CREAT | O_EXCL | O_RDWR, 0644, &fh), -EEXIST);
  EXPECT_EQ(nfs_unlink(nfs_, "/d"), -EISDIR);
  EXPECT_EQ(nfs_rmdir(nfs_, "/d/f"), -ENOTDIR);
  EXPECT_EQ(nfs_rmdir(nfs_, "/d"), -ENOTEMPTY);
  EXPECT_EQ(nfs_stat64(nfs_, "/d/f/x", &st), -ENOTDIR);
  EXPECT_EQ(nfs_rename(nfs_, "/d", "/d/inside"), -EINVAL);
  EXPECT_EQ(nfs_mkdir(nfs_, ("/" + std::string(300, 'n')).c_str()), -ENAMETOOLONG);
}

TEST_F(NfsMounted, MountOfAFolderWorksInsideIt) {
  nfs_context* in = Connect("/Marketing/./Campaigns/../");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(List(in, "/"), (std::set<std::string>{"Brand", "Campaigns"}));
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(in, "/f", 0644, &fh), 0) << nfs_get_error(in);
  ASSERT_EQ(nfs_write(in, fh, 2, "hi"), 2) << nfs_get_error(in);
  nfs_close(in, fh);
  nfs_destroy_context(in);
  EXPECT_EQ(VolumeFile("Marketing/f"), "hi");
  EXPECT_FALSE(mem_->Stat(Context::Background(), "f").ok());

  // A file or nothing cannot be mounted.
  struct Case {
    const char* dir;
    const char* status;
  } cases[] = {{"/README.txt", "MNT3ERR_NOTDIR"}, {"/nothing", "MNT3ERR_NOENT"}, {"/General/Welcome.txt/x", "MNT3ERR_NOTDIR"}};
  for (auto& k : cases) {
    std::string error;
    EXPECT_EQ(Connect(k.dir, &error), nullptr) << k.dir;
    EXPECT_NE(error.find(k.status), std::string::npos) << k.dir << ": " << error;
  }
}

TEST_F(NfsMounted, RoundTripOf64MiB) {
  std::string data(64u << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/big.bin", 0644, &fh), 0) << nfs_get_error(nfs_);
  for (size_t off = 0; off < data.size(); off += 4u << 20) PWriteAll(fh, off, {data.data() + off, 4u << 20});
  nfs_close(nfs_, fh);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs_, "/big.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());

  ASSERT_EQ(nfs_open(nfs_, "/big.bin", O_RDONLY, &fh), 0);
  std::string back(data.size(), '\0');
  size_t got = 0;
  while (got < back.size()) {
    int n = nfs_pread(nfs_, fh, got, back.size() - got, back.data() + got);
    ASSERT_GT(n, 0) << nfs_get_error(nfs_);
    got += n;
  }
  nfs_close(nfs_, fh);
  EXPECT_TRUE(back == data) << "the bytes read back differ";
  EXPECT_EQ(nfs_get_readmax(nfs_), 1u << 20);
  EXPECT_EQ(nfs_get_writemax(nfs_), 1u << 20);
}

TEST_F(NfsMounted, ReadDirPlusPagesThroughAFolderWithCookies) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) ASSERT_FALSE(mem_->WriteFile(fmt::format("many/file-{:05d}", i), "x"));
  nfsdir* d = nullptr;
  ASSERT_EQ(nfs_opendir(nfs_, "/many", &d), 0) << nfs_get_error(nfs_);
  std::set<std::string> names;
  int count = 0;
  while (nfsdirent* e = nfs_readdir(nfs_, d)) {
    std::string name = e->name;
    if (name == "." || name == "..") continue;
    ++count;
    names.insert(name);
    EXPECT_EQ(e->size, 1u) << name;
  }
  nfs_closedir(nfs_, d);
  EXPECT_EQ(count, kFiles);
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(names.count("file-00000") && names.count("file-02999"));
}

TEST_F(NfsMounted, HandlesOfRemovedFilesAreStale) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/gone.txt", 0644, &fh), 0);
  PWriteAll(fh, 0, "abc");
  ASSERT_EQ(nfs_unlink(nfs_, "/gone.txt"), 0);
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_fstat64(nfs_, fh, &st), -ESTALE);
  char buf[4];
  EXPECT_LT(nfs_pread(nfs_, fh, 0, 3, buf), 0);
  nfs_close(nfs_, fh);

  // A file removed behind the server's back answers stale too.
  ASSERT_FALSE(mem_->WriteFile("behind.txt", "abc"));
  ASSERT_EQ(nfs_open(nfs_, "/behind.txt", O_RDONLY, &fh), 0);
  ASSERT_FALSE(mem_->Remove(Context::Background(), "behind.txt"));
  EXPECT_EQ(nfs_fstat64(nfs_, fh, &st), -ESTALE);
  nfs_close(nfs_, fh);
}

TEST_F(NfsMounted, KeepsAnOpenedFileAcrossReadsUntilRenamed) {
  ASSERT_FALSE(mem_->WriteFile("kept.txt", std::string(10000, 'k')));
  int opens = counting_->opens;
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs_, "/kept.txt", O_RDONLY, &fh), 0);
  char buf[1000];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(nfs_pread(nfs_, fh, i * 1000, 1000, buf), 1000);
  nfs_close(nfs_, fh);
  EXPECT_EQ(counting_->opens - opens, 1) << "five READs open the volume file once";
  int closes = counting_->closes;
  ASSERT_EQ(nfs_rename(nfs_, "/kept.txt", "/kept2.txt"), 0);
  EXPECT_EQ(counting_->closes - closes, 1) << "the rename drops the kept file";
  EXPECT_EQ(ReadAll("/kept2.txt"), std::string(10000, 'k'));

  // A truncation drops it too (and closes its own file at once).
  closes = counting_->closes;
  ASSERT_EQ(nfs_truncate(nfs_, "/kept2.txt", 10), 0);
  EXPECT_EQ(counting_->closes - closes, 2);
  EXPECT_EQ(ReadAll("/kept2.txt"), std::string(10, 'k'));

  // Left alone, a kept file is closed after its idle time.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counting_->closes < counting_->opens && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counting_->closes, counting_->opens);
}

TEST_F(NfsMounted, ConnectionsAreServedConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      nfs_context* n = Connect();
      if (!n) return void(++failures);
      std::string path = fmt::format("/t{}.txt", t);
      nfsfh* fh = nullptr;
      if (nfs_creat(n, path.c_str(), 0644, &fh) != 0) return void(++failures);
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i)
        if (nfs_pwrite(n, fh, 0, body.size(), body.data()) != static_cast<int>(body.size())) ++failures;
      nfs_close(n, fh);
      nfs_destroy_context(n);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(VolumeFile(fmt::format("t{}.txt", t)), std::string(100000, static_cast<char>('a' + t)));
}

TEST_F(NfsMounted, FsStatOfAFailingVolumeReportsOneTebibyte) {
  nfs_destroy_context(nfs_);
  nfs_ = nullptr;
  serving_.listener->Close();
  serving_.done.wait();
  auto gate = std::make_shared<vfs::Gate>();
  gate->fs = mem_;
  std::atomic<bool> up{true};
  gate->ready = [&]() -> Error { return up ? Error() : vfs::ErrOffline; };
  gate->allow_metadata = true;
  Serve(gate);
  struct statvfs sv{};
  ASSERT_EQ(nfs_statvfs(nfs_, "/", &sv), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, uint64_t{1} << 40);  // the demo tree's size

  // Usage refused: the stand-in answer.
  auto refusing = std::make_shared<vfs::Gate>();
  refusing->fs = mem_;
  refusing->ready = [] { return vfs::ErrOffline; };
  auto h = NewHandler(refusing);
  FsStatInfo info;
  AdapterFS dummy(mem_, 0, 0);
  ASSERT_FALSE(h->FsStat(Context::Background(), dummy, info));
  EXPECT_EQ(info.total_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.free_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.avail_bytes, uint64_t{1} << 40);
  EXPECT_EQ(info.total_files, uint64_t{1} << 24);
  EXPECT_EQ(info.invarsec, 60u);

  // While offline, writes fail with NFS3ERR_IO and listings still work.
  up = false;
  nfsfh* fh = nullptr;
  EXPECT_EQ(nfs_creat(nfs_, "/offline.txt", 0644, &fh), -EIO);
  EXPECT_GT(List(nfs_, "/").size(), 2u);
}

// ---- the adapter on its own ----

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
  EXPECT_FALSE(fs.Chown("/missing", 1, 1));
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

TEST_F(NfsMounted, SetattrStoresTheModificationTime) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  for (const char* path : {"/README.txt", "/dir"}) {
    struct timeval tv[2] = {{1500000000, 0}, {1500000000, 250000}};
    ASSERT_EQ(nfs_utimes(nfs_, path, tv), 0) << path << ": " << nfs_get_error(nfs_);
    auto in = mem_->Stat(Context::Background(), path);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->mod_time, Time(std::chrono::seconds(1500000000) + std::chrono::milliseconds(250))) << path;
    struct nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, path, &st), 0) << nfs_get_error(nfs_);
    EXPECT_EQ(st.nfs_mtime, 1500000000u) << path;
    EXPECT_EQ(st.nfs_mtime_nsec, 250000000u) << path;
  }
}

TEST_F(NfsMounted, ModesAreKeptFromCreationOnAndChanged) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/run.sh", 0755, &fh), 0) << nfs_get_error(nfs_);
  nfs_close(nfs_, fh);
  ASSERT_EQ(nfs_mkdir2(nfs_, "/private", 0700), 0) << nfs_get_error(nfs_);
  // An unchecked create of an existing file opens it and leaves its mode.
  ASSERT_EQ(nfs_open2(nfs_, "/README.txt", O_CREAT | O_WRONLY, 0600, &fh), 0) << nfs_get_error(nfs_);
  nfs_close(nfs_, fh);
  ASSERT_EQ(nfs_chmod(nfs_, "/General", 0750), 0) << nfs_get_error(nfs_);
  struct {
    const char* path;
    uint32_t mode;
  } cases[] = {{"/run.sh", 0755}, {"/private", vfs::kModeDir | 0700}, {"/README.txt", 0644},
               {"/General", vfs::kModeDir | 0750}};
  for (const auto& c : cases) {
    EXPECT_EQ(mem_->Stat(Context::Background(), c.path)->mode, c.mode) << c.path;
    struct nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs_, c.path, &st), 0) << nfs_get_error(nfs_);
    EXPECT_EQ(st.nfs_mode & 07777, c.mode & 07777) << c.path;
  }
}

// ---- raw calls, for what libnfs cannot arrange ----

// Calls to a server over a volume, one xdr record each; Exchange carries a
// call's record (without its record mark) and brings the reply's (with it).
class Calls {
 public:
  virtual ~Calls() = default;

  // The reply after its record mark and accepted-reply header (empty when
  // dropped or refused).
  std::string Call(uint32_t prog, uint32_t proc, const xdr::Writer& args) {
    xdr::Writer w;
    w.U32(++xid_);
    w.U32(0);  // call
    w.U32(2);
    w.U32(prog);
    w.U32(3);
    w.U32(proc);
    for (int i = 0; i < 4; ++i) w.U32(0);  // no credential, no verifier
    w.Fixed({args.Data(), args.Size()});
    std::string reply;
    if (!Exchange({w.Data(), w.Size()}, reply) || reply.size() < 28 || xdr::Load32(reply.data() + 24) != 0)
      return "";
    return reply.substr(28);
  }
  std::string Root() {
    xdr::Writer a;
    a.Opaque("/");
    std::string r = Call(kMountProgram, kMountMnt, a);
    xdr::Reader rd(r);
    if (rd.U32() != 0) return "";
    return std::string(rd.Opaque(kMaxHandle));
  }
  // LOOKUP: the handle of name in dir, or empty.
  std::string Lookup(std::string_view dir, std::string_view name) {
    xdr::Writer a;
    a.Opaque(dir);
    a.Opaque(name);
    std::string r = Call(kNfsProgram, kLookup, a);
    xdr::Reader rd(r);
    if (rd.U32() != kOK) return "";
    return std::string(rd.Opaque(kMaxHandle));
  }
  // READ: the bytes, or "<status N>"; eof, when given, takes the reply's flag.
  std::string Read(std::string_view fh, uint64_t off, uint32_t count, bool* eof = nullptr) {
    xdr::Writer a;
    a.Opaque(fh);
    a.U64(off);
    a.U32(count);
    std::string r = Call(kNfsProgram, kRead, a);
    xdr::Reader rd(r);
    uint32_t st = rd.U32();
    if (st != kOK) return fmt::format("<status {}>", st);
    if (rd.Bool()) rd.Fixed(84);
    rd.U32();
    bool at_end = rd.Bool();
    if (eof) *eof = at_end;
    return std::string(rd.Opaque(kMaxTransfer));
  }
  // WRITE (FILE_SYNC): the status.
  uint32_t Write(std::string_view fh, uint64_t off, std::string_view data) {
    xdr::Writer a;
    a.Opaque(fh);
    a.U64(off);
    a.U32(static_cast<uint32_t>(data.size()));
    a.U32(kFileSync);
    a.Opaque(data);
    std::string r = Call(kNfsProgram, kWrite, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }
  // SETATTR of the size alone: the status.
  uint32_t Resize(std::string_view fh, uint64_t size) {
    xdr::Writer a;
    a.Opaque(fh);
    a.Bool(false);  // mode
    a.Bool(false);  // uid
    a.Bool(false);  // gid
    a.Bool(true);
    a.U64(size);
    a.U32(0);  // atime and mtime left
    a.U32(0);
    a.Bool(false);  // no guard
    std::string r = Call(kNfsProgram, kSetAttr, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }
  uint32_t Rename(std::string_view fdir, std::string_view from, std::string_view tdir, std::string_view to) {
    xdr::Writer a;
    a.Opaque(fdir);
    a.Opaque(from);
    a.Opaque(tdir);
    a.Opaque(to);
    std::string r = Call(kNfsProgram, kRename, a);
    return r.size() < 4 ? ~0u : xdr::Load32(r.data());
  }

 protected:
  virtual bool Exchange(std::span<const char> call, std::string& reply) = 0;

 private:
  std::atomic<uint32_t> xid_{0};
};

// Calls answered in-process by a server of its own.
class RawCalls : public Calls {
 public:
  explicit RawCalls(std::shared_ptr<vfs::FS> fs) : server_(NewHandler(std::move(fs))) {}

 protected:
  bool Exchange(std::span<const char> call, std::string& reply) override { return server_.Answer(call, reply); }

 private:
  Server server_;
};

// Calls over a connection of their own to a served volume, one at a time,
// each waiting for its reply: how cp or cat reading a mounted drive talks.
class WireCalls : public Calls {
 public:
  explicit WireCalls(int port) {
    auto c = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c) return;
    fd_ = std::move(*c);
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Close() { fd_ = net::Fd(); }

 protected:
  bool Exchange(std::span<const char> call, std::string& reply) override {
    char mark[4];
    xdr::Store32(mark, 0x80000000u | static_cast<uint32_t>(call.size()));
    if (net::WriteAll(fd_.get(), mark, 4) || net::WriteAll(fd_.get(), call.data(), call.size())) return false;
    if (net::ReadFull(fd_.get(), mark, 4)) return false;
    reply.assign(4 + (xdr::Load32(mark) & 0x7fffffff), '\0');
    std::memcpy(reply.data(), mark, 4);
    return !net::ReadFull(fd_.get(), reply.data() + 4, reply.size() - 4);
  }

 private:
  net::Fd fd_;
};

// A volume whose OpenFile of one path, once armed, waits after opening until
// released: a READ or WRITE is then caught between opening its file and
// keeping it.
class HoldingFS : public vfs::FS {
 public:
  explicit HoldingFS(std::shared_ptr<vfs::FS> inner) : in(std::move(inner)) {}
  Result<vfs::Info> Stat(const Context& c, std::string_view p) override { return in->Stat(c, p); }
  Result<std::vector<vfs::Info>> ReadDir(const Context& c, std::string_view p) override { return in->ReadDir(c, p); }
  Result<std::unique_ptr<vfs::File>> OpenFile(const Context& c, std::string_view p, int flags) override {
    auto f = in->OpenFile(c, p, flags);
    std::unique_lock lock(mu);
    if (p == held && !opened) {
      opened = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return f;
  }
  Error Mkdir(const Context& c, std::string_view p) override { return in->Mkdir(c, p); }
  Error Remove(const Context& c, std::string_view p) override { return in->Remove(c, p); }
  Error Rename(const Context& c, std::string_view a, std::string_view b) override {
    if (before_rename) before_rename();
    return in->Rename(c, a, b);
  }
  Result<vfs::Usage> Usage(const Context& c) override { return in->Usage(c); }

  void WaitOpened() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::shared_ptr<vfs::FS> in;
  std::string held;
  std::function<void()> before_rename;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, released = false;
};

TEST(NfsRaced, AFileOpenedAroundARenameOverItIsNotKept) {
  // A READ of the old file opens it, and an editor's save renames the new
  // one over it before the READ is done: the READ starting before the RENAME
  // call, or while the server is carrying it out.
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "opened during the rename" : "opened before the rename");
    auto mem = memvfs::New();
    ASSERT_FALSE(mem->WriteFile("doc.txt", "old contents"));
    ASSERT_FALSE(mem->WriteFile("doc.txt.tmp", "new contents"));
    auto holding = std::make_shared<HoldingFS>(mem);
    holding->held = "doc.txt";
    RawCalls c(holding);
    std::string root = c.Root();
    ASSERT_FALSE(root.empty());
    std::string doc = c.Lookup(root, "doc.txt");
    ASSERT_FALSE(doc.empty());

    std::string first;
    std::thread reader;
    auto start_read = [&] {
      reader = std::thread([&] { first = c.Read(doc, 0, 100); });
      holding->WaitOpened();
    };
    if (during) holding->before_rename = start_read;
    else start_read();
    EXPECT_EQ(c.Rename(root, "doc.txt.tmp", root, "doc.txt"), kOK);
    holding->Release();
    reader.join();
    EXPECT_EQ(first, "old contents");

    std::string now = c.Lookup(root, "doc.txt");
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(c.Read(now, 0, 100), "new contents");
  }
}

// ---- a client reading one call at a time, whose reads the server reads ahead ----

constexpr uint32_t kChunk = 64 << 10;

// A chunk as a failure shows it: its size and first bytes.
std::string Brief(std::string_view bytes) {
  return fmt::format("{} bytes \"{}\"", bytes.size(), bytes.substr(0, 12));
}

TEST_F(NfsMounted, AOneAtATimeReaderSeesEveryChangeMadeBetweenItsReads) {
  constexpr int kNext = 10;  // the chunk read after the change
  std::string original;
  for (int i = 0; i < 16; ++i) original.append(kChunk, static_cast<char>('a' + i));
  const std::string next = original.substr(kNext * kChunk, kChunk);
  const int64_t at = int64_t{kNext} * kChunk;
  struct Case {
    const char* what;
    std::function<void(WireCalls&, const std::string& fh)> change;
    std::string want;  // the next READ's bytes, or its "<status N>"
    bool eof;
  } cases[] = {
      {"nothing", [](WireCalls&, const std::string&) {}, next, false},
      {"a WRITE on the same connection",
       [&](WireCalls& c, const std::string& fh) { EXPECT_EQ(c.Write(fh, at + 1, "WRITE"), kOK); },
       next.substr(0, 1) + "WRITE" + next.substr(6), false},
      {"a write of another client",
       [&](WireCalls&, const std::string&) {
         nfsfh* fh = nullptr;
         ASSERT_EQ(nfs_open(nfs_, "/seq.bin", O_RDWR, &fh), 0) << nfs_get_error(nfs_);
         PWriteAll(fh, at, "other");
         nfs_close(nfs_, fh);
       },
       "other" + next.substr(5), false},
      {"a write into the volume behind the server",
       [&](WireCalls&, const std::string&) {
         auto f = mem_->OpenFile(Context::Background(), "seq.bin", vfs::kReadWrite);
         ASSERT_TRUE(f.ok());
         EXPECT_EQ((*f)->WriteAt({"under", 5}, at).n, 5u);
         (*f)->Close();
       },
       "under" + next.substr(5), false},
      {"a SETATTR cutting the file short",
       [&](WireCalls& c, const std::string& fh) { EXPECT_EQ(c.Resize(fh, at + 10), kOK); }, next.substr(0, 10), true},
      {"a truncation by another client",
       [&](WireCalls&, const std::string&) { EXPECT_EQ(nfs_truncate(nfs_, "/seq.bin", at), 0) << nfs_get_error(nfs_); },
       "", true},
      {"a rename of another file over it",
       [&](WireCalls&, const std::string&) {
         ASSERT_FALSE(mem_->WriteFile("new.bin", std::string(original.size(), 'n')));
         EXPECT_EQ(nfs_rename(nfs_, "/new.bin", "/seq.bin"), 0) << nfs_get_error(nfs_);
       },
       fmt::format("<status {}>", kErrStale), false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_FALSE(mem_->WriteFile("seq.bin", original));
    counting_->ForgetReads();
    WireCalls c(serving_.listener->Port());
    std::string fh = c.Lookup(c.Root(), "seq.bin");
    ASSERT_FALSE(fh.empty());
    for (int i = 0; i < kNext; ++i) {
      std::string got = c.Read(fh, i * kChunk, kChunk);
      ASSERT_TRUE(got == original.substr(i * kChunk, kChunk)) << "chunk " << i << ": " << Brief(got);
    }
    ASSERT_TRUE(counting_->WaitRead(at)) << "the next chunk is read ahead";
    k.change(c, fh);
    bool eof = false;
    std::string got = c.Read(fh, at, kChunk, &eof);
    EXPECT_TRUE(got == k.want) << Brief(got) << ", not " << Brief(k.want);
    if (!k.want.starts_with("<")) {
      EXPECT_EQ(eof, k.eof);
    }
  }
}

TEST_F(NfsMounted, AOneAtATimeReaderGetsTheWholeFileAndNothingIsReadPastItsEnd) {
  const int64_t size = 40 * int64_t{kChunk} + 1000;
  std::string content(size, '\0');
  for (int64_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_FALSE(mem_->WriteFile("whole.bin", content));
  counting_->ForgetReads();
  WireCalls c(serving_.listener->Port());
  std::string fh = c.Lookup(c.Root(), "whole.bin");
  ASSERT_FALSE(fh.empty());
  std::string got;
  bool eof = false;
  int calls = 0;
  while (!eof && calls < 100) {
    std::string part = c.Read(fh, got.size(), kChunk, &eof);
    ASSERT_FALSE(part.starts_with("<")) << part;
    ASSERT_TRUE(eof || part.size() == kChunk) << "a short read before the end, at " << got.size();
    got += part;
    ++calls;
  }
  EXPECT_EQ(calls, 41);
  EXPECT_TRUE(got == content) << "the bytes read differ from the file's";

  // The volume was read below the end only, and each range about once: a
  // range read ahead serves its READ.
  std::map<int64_t, int> times;
  for (int64_t off : counting_->Reads()) {
    EXPECT_LT(off, size);
    ++times[off];
  }
  int again = 0;
  for (auto& [off, n] : times) again += n - 1;
  EXPECT_LT(again, calls / 4) << "ranges read twice";
}

TEST_F(NfsMounted, AConnectionClosedWhileReadingAheadLeavesNothingBehind) {
  std::string original(16 * kChunk, 'c');
  const int64_t at = 10 * int64_t{kChunk};
  ASSERT_FALSE(mem_->WriteFile("seq.bin", original));
  auto read_up_to = [&](WireCalls& c) {
    std::string fh = c.Lookup(c.Root(), "seq.bin");
    ASSERT_FALSE(fh.empty());
    for (int64_t off = 0; off < at; off += kChunk)
      ASSERT_TRUE(c.Read(fh, off, kChunk) == std::string(kChunk, 'c')) << off;
  };

  // The client goes away while the next chunk is being read; other clients
  // are served meanwhile.
  counting_->hold_at = at;
  WireCalls first(serving_.listener->Port());
  read_up_to(first);
  ASSERT_TRUE(counting_->WaitRead(at));
  first.Close();
  nfs_stat_64 st;
  EXPECT_EQ(nfs_stat64(nfs_, "/seq.bin", &st), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(st.nfs_size, original.size());
  counting_->Release();

  // And once the chunk is read and held.
  counting_->ForgetReads();
  WireCalls second(serving_.listener->Port());
  read_up_to(second);
  ASSERT_TRUE(counting_->WaitRead(at));
  second.Close();

  // Serving ends, and every file the volume opened is closed.
  nfs_destroy_context(nfs_);
  nfs_ = nullptr;
  EXPECT_FALSE(serving_.listener->Close());
  ASSERT_EQ(serving_.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving_.done.get());
  serving_.listener.reset();
  EXPECT_EQ(counting_->closes, counting_->opens);
}

}  // namespace
}  // namespace velmora::nfs
