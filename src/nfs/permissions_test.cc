// Who may do what on a served volume: every call is checked against the
// caller's user and groups and the file's owner and mode, as a local disk
// would check them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/context.h"
#include "net/socket.h"
#include "nfs/adapter.h"
#include "nfs/server.h"
#include "nfs/volume_handler.h"
#include "vfs/memvfs/memvfs.h"

namespace velmora::nfs {
namespace {

// The drive's files belong to this user and group (not the test's own).
constexpr uint32_t kOwner = 4100, kGroup = 4100;

struct Who {
  const char* name;
  int uid, gid;
};
constexpr Who kOwnerUser{"owner", kOwner, kGroup};
// Shares only the group with the files, so the group bits decide: for mode 0640 that is 4, read
// without write.
constexpr Who kGroupUser{"group", 4101, kGroup};
constexpr Who kOtherUser{"other", 4102, 4102};
constexpr Who kRootUser{"root", 0, 0};

// Runs a server over an in-memory volume on its own thread for each test. Clients reach the volume
// through the server and its checks, while the tests use mem_ directly to set up the tree and look
// at it afterwards.
class NfsPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = memvfs::New();
    auto adapter = std::make_shared<AdapterFS>(mem_, kOwner, kGroup);
    auto handler = std::make_shared<VolumeHandler>(std::make_shared<NullAuthHandler>(adapter), mem_);
    server_ = std::make_unique<Server>(handler);
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    port_ = net::LocalPort(listener_.get());
    serving_ = std::thread([this] { (void)server_->Serve(listener_.get()); });
  }
  void TearDown() override {
    // Close must come first: the join waits for Serve to return.
    server_->Close();
    serving_.join();
  }

  // The tree every case starts from: a file the group may read, a folder
  // only owner and group may enter, and a folder the group may change.
  void Reset() {
    auto ctx = Context::Background();
    // Contents go before their folders. Results are ignored because some names exist only after
    // certain cases, such as w/f after the rename.
    for (const char* p : {"d/x", "d/new", "w/y", "w/f", "f", "d", "w"}) (void)mem_->Remove(ctx, p);
    ASSERT_FALSE(mem_->WriteFile("f", "secret"));
    ASSERT_FALSE(mem_->SetMode(ctx, "f", 0640));
    ASSERT_FALSE(mem_->WriteFile("d/x", "x"));
    ASSERT_FALSE(mem_->SetMode(ctx, "d", 0750));
    ASSERT_FALSE(mem_->WriteFile("w/y", "y"));
    // The file itself gives the group nothing, so a group member unlinking it shows that the
    // folder's mode decides.
    ASSERT_FALSE(mem_->SetMode(ctx, "w/y", 0600));
    ASSERT_FALSE(mem_->SetMode(ctx, "w", 0770));
  }

  // A client that calls as `who`.
  nfs_context* Client(const Who& who) {
    // The user and group are set before the mount, so that it too is sent as this caller. Whoever
    // calls Client must destroy the context.
    nfs_context* n = nfs_init_context();
    nfs_set_uid(n, who.uid);
    nfs_set_gid(n, who.gid);
    // One listener answers both NFS and MOUNT, so both ports are given and no portmapper is
    // needed.
    std::string url = "nfs://127.0.0.1/?version=3&nfsport=" + std::to_string(port_) +
                      "&mountport=" + std::to_string(port_);
    nfs_url* u = nfs_parse_url_dir(n, url.c_str());
    int rc = u ? nfs_mount(n, u->server, u->path) : -1;
    if (u) nfs_destroy_url(u);
    EXPECT_EQ(rc, 0) << nfs_get_error(n);
    return n;
  }

  std::shared_ptr<memvfs::FS> mem_;
  std::unique_ptr<Server> server_;
  net::Fd listener_;
  int port_ = 0;
  std::thread serving_;
};

// 0, or the errno of the failure.
int Errno(int rc) { return rc < 0 ? -rc : 0; }

int ReadFile(nfs_context* n, const char* path) {
  nfsfh* fh = nullptr;
  if (int rc = nfs_open(n, path, O_RDONLY, &fh)) return Errno(rc);
  char buf[16];
  int rc = nfs_pread(n, fh, 0, sizeof buf, buf);
  nfs_close(n, fh);
  // A count of bytes is success: reading "secret" gives rc 6, which Errno turns into 0.
  return Errno(rc);
}

int WriteFile(nfs_context* n, const char* path) {
  nfsfh* fh = nullptr;
  // Opened without creating or truncating, so only the right to write the existing file is tested.
  if (int rc = nfs_open(n, path, O_WRONLY, &fh)) return Errno(rc);
  int rc = nfs_pwrite(n, fh, 0, 2, "hi");
  nfs_close(n, fh);
  return Errno(rc);
}

int ListDir(nfs_context* n, const char* path) {
  nfsdir* d = nullptr;
  if (int rc = nfs_opendir(n, path, &d)) return Errno(rc);
  nfs_closedir(n, d);
  return 0;
}

// Finding the name needs the right to search its folder, but no right on the file itself.
int StatPath(nfs_context* n, const char* path) {
  struct nfs_stat_64 st{};
  return Errno(nfs_stat64(n, path, &st));
}

// Runs every operation as every user and compares the errno with a table. The table expects EACCES
// where mode bits refuse and EPERM where only the owner or root may act, as with chmod.
TEST_F(NfsPermissions, EveryCallIsCheckedAgainstTheCallerAndTheMode) {
  struct Op {
    const char* name;
    int (*run)(nfs_context*);
  };
  const Op ops[] = {
      {"read f (0640)", [](nfs_context* n) { return ReadFile(n, "/f"); }},
      {"write f (0640)", [](nfs_context* n) { return WriteFile(n, "/f"); }},
      {"search d (0750)", [](nfs_context* n) { return StatPath(n, "/d/x"); }},
      {"list d (0750)", [](nfs_context* n) { return ListDir(n, "/d"); }},
      {"chmod f", [](nfs_context* n) { return Errno(nfs_chmod(n, "/f", 0666)); }},
      {"truncate f (0640)", [](nfs_context* n) { return Errno(nfs_truncate(n, "/f", 1)); }},
      {"unlink w/y (in 0770)", [](nfs_context* n) { return Errno(nfs_unlink(n, "/w/y")); }},
      {"create in d (0750)", [](nfs_context* n) {
         nfsfh* fh = nullptr;
         int rc = nfs_creat(n, "/d/new", 0644, &fh);
         if (rc == 0) nfs_close(n, fh);
         return Errno(rc);
       }},
      {"rename f into w (0770)", [](nfs_context* n) { return Errno(nfs_rename(n, "/f", "/w/f")); }},
      {"set f's time", [](nfs_context* n) {
         // Setting an explicit time is for the owner or root; the right to write the file is not
         // enough.
         struct timeval tv[2] = {{1000, 0}, {1000, 0}};
         return Errno(nfs_utimes(n, "/f", tv));
       }},
  };
  constexpr size_t kOps = sizeof(ops) / sizeof(ops[0]);
  // The group's refused rename comes from the folder f leaves, since w at 0770 lets the group
  // write.
  struct Case {
    Who who;
    // Follows the order of ops. A new operation needs a column in every row: one left out is
    // filled with 0 and would expect success.
    int want[kOps];
  };
  // read, write, search, list, chmod, truncate, unlink, create, rename, time
  const Case cases[] = {
      {kOwnerUser, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {kGroupUser, {0, EACCES, 0, 0, EPERM, EACCES, 0, EACCES, EACCES, EPERM}},
      {kOtherUser, {EACCES, EACCES, EACCES, EACCES, EPERM, EACCES, EACCES, EACCES, EACCES, EPERM}},
      {kRootUser, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    nfs_context* n = Client(c.who);
    ASSERT_NE(n, nullptr);
    for (size_t i = 0; i < std::size(ops); ++i) {
      // The operations change the tree (truncate leaves one byte of f, rename moves it away), so
      // each starts afresh.
      Reset();
      EXPECT_EQ(ops[i].run(n), c.want[i]) << c.who.name << ": " << ops[i].name << ": " << nfs_get_error(n);
    }
    nfs_destroy_context(n);
  }
}

// An error status alone would not show that the volume was left as it was, so mode and size are
// read from mem_ afterwards: still 0640, and 6 for "secret".
TEST_F(NfsPermissions, RefusedCallsChangeNothing) {
  Reset();
  nfs_context* n = Client(kOtherUser);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Errno(nfs_chmod(n, "/f", 0666)), EPERM);
  EXPECT_EQ(Errno(nfs_truncate(n, "/f", 0)), EACCES);
  EXPECT_EQ(Errno(nfs_unlink(n, "/f")), EACCES);
  nfs_destroy_context(n);
  auto ctx = Context::Background();
  auto f = mem_->Stat(ctx, "f");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->mode & 0777, 0640u);
  EXPECT_EQ(f->size, 6);
}

// ACCESS only asks about rights, so one Reset serves all cases. Every bit asked for must be
// granted: the owner's 6 in 0640 covers read and write together, the group's 4 does not cover
// write.
TEST_F(NfsPermissions, AccessAnswersForTheCaller) {
  Reset();
  struct Case {
    Who who;
    const char* path;
    int mode;
    int want;
  } cases[] = {
      {kOwnerUser, "/f", R_OK | W_OK, 0},   {kGroupUser, "/f", R_OK, 0},
      {kGroupUser, "/f", W_OK, EACCES},     {kOtherUser, "/f", R_OK, EACCES},
      {kOtherUser, "/w", X_OK, EACCES},     {kGroupUser, "/w", W_OK | X_OK, 0},
      {kRootUser, "/f", R_OK | W_OK, 0},    {kRootUser, "/f", X_OK, EACCES},  // nobody may run it
  };
  for (const auto& c : cases) {
    nfs_context* n = Client(c.who);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Errno(nfs_access(n, c.path, c.mode)), c.want) << c.who.name << " " << c.path << " " << c.mode;
    nfs_destroy_context(n);
  }
}

}  // namespace
}  // namespace velmora::nfs
