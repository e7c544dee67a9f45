// The client against replies that are cut short, garbled or made up: each
// such reply fails its own call with EIO and says so once in the log, nothing
// is read outside the reply, and the next call is answered again.
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-mount.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "attach/nfs_client.h"
#include "attach/testing/client_fixture.h"
#include "attach/testing/reply_proxy.h"
#include "base/files.h"

namespace velmora::attach {
namespace {

using namespace std::chrono_literals;

// Log lines kept for a test to count.
class Lines : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  int Count(std::string_view part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Where the parts of the replies our server sends sit: a reply header of
// 24 bytes (with an empty verifier), the status at 24, the results after.
constexpr size_t kStatus = 24, kResults = 28;
constexpr size_t kAttrBytes = 84;  // a fattr3
// After a post_op_attr at `at`.
size_t AfterPostOp(const std::string& r, size_t at) { return at + 4 + (WordAt(r, at) == 1 ? kAttrBytes : 0); }

class BadRepliesTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_FALSE(vol_->WriteFile("folder/a.txt", "alpha"));
    ASSERT_FALSE(vol_->WriteFile("folder/b.txt", "bravo"));
    ASSERT_FALSE(vol_->WriteFile("data.bin", std::string(10000, 'd')));
    proxy_ = std::make_unique<ReplyProxy>(serving_.listener->Port());
    ASSERT_GT(proxy_->Port(), 0);
    ClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.nfs_port = proxy_->Port();
    cfg.timeout = 5s;
    cfg.logger = log::Logger(lines_, log::Level::kInfo);
    client_ = std::make_unique<Client>(cfg);
    ASSERT_FALSE(client_->Mount(me_));
  }
  void TearDown() override {
    client_.reset();
    if (proxy_) proxy_->Close();
    ClientTest::TearDown();
  }
  // Damages the next reply to `procedure` of the NFS program only.
  void DamageNext(uint32_t procedure, std::function<void(std::string&)> damage) {
    auto left = std::make_shared<std::atomic<int>>(1);
    proxy_->SetDamage([=](uint32_t program, uint32_t proc, std::string& r) {
      if (program == NFS_PROGRAM && proc == procedure && left->fetch_sub(1) == 1) damage(r);
    });
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<ReplyProxy> proxy_;
  std::unique_ptr<Client> client_;
};

// A damage: cut the reply to `n` bytes, or set the word a function finds.
std::function<void(std::string&)> Cut(size_t n) {
  return [n](std::string& r) { r.resize(std::min(n, r.size() - 1)); };
}
std::function<void(std::string&)> Set(std::function<size_t(const std::string&)> where, uint32_t v) {
  return [=](std::string& r) { SetWord(r, where(r), v); };
}
size_t At(const std::string&, size_t at) { return at; }

TEST_F(BadRepliesTest, EachMalformedReplyFailsItsCallAloneAndTheNextCallWorks) {
  const Cred& me = me_;
  auto folder = client_->Lookup(me, client_->Root(), "folder");
  ASSERT_TRUE(folder) << folder.error().message();
  auto data = client_->Lookup(me, client_->Root(), "data.bin");
  ASSERT_TRUE(data) << data.error().message();

  // Each call checks the good answer it gets once the reply is whole again.
  struct Call {
    uint32_t procedure;
    std::function<Error()> run;
  };
  const Call getattr{NFS3_GETATTR, [&]() -> Error {
                       auto a = client_->GetAttr(me, folder->fh);
                       if (!a) return a.error();
                       return a->type == NF3DIR ? Error() : Error::New("not a folder");
                     }};
  const Call lookup{NFS3_LOOKUP, [&]() -> Error {
                      auto e = client_->Lookup(me, folder->fh, "a.txt");
                      if (!e) return e.error();
                      return e->attr.size == 5 ? Error() : Error::New("wrong size");
                    }};
  const Call readdirplus{NFS3_READDIRPLUS, [&]() -> Error {
                           auto l = client_->ReadDirPlus(me, folder->fh);
                           if (!l) return l.error();
                           return l->size() == 2 ? Error() : Error::New("wrong listing");
                         }};
  const Call read{NFS3_READ, [&]() -> Error {
                    std::string buf(20000, '\0');
                    auto n = client_->Read(me, data->fh, 0, buf);
                    if (!n) return n.error();
                    return *n == 10000 && buf.substr(0, 10000) == std::string(10000, 'd') ? Error()
                                                                                           : Error::New("wrong data");
                  }};

  // Where things sit in the replies.
  auto lookup_handle_len = [](const std::string&) { return kResults; };
  auto lookup_type = [](const std::string& r) { return kResults + 4 + (WordAt(r, kResults) + 3) / 4 * 4 + 4; };
  auto listing_first_name_len = [](const std::string& r) { return AfterPostOp(r, kResults) + 8 + 4 + 8; };
  auto listing_first_follows = [](const std::string& r) { return AfterPostOp(r, kResults) + 8; };
  auto read_count = [](const std::string& r) { return AfterPostOp(r, kResults); };
  auto read_data_len = [](const std::string& r) { return AfterPostOp(r, kResults) + 8; };
  auto status = [](const std::string& r) { return At(r, kStatus); };

  struct Case {
    const char* name;
    const Call& call;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"getattr cut in its attributes", getattr, Cut(60)},
      {"getattr one byte short", getattr, Cut(SIZE_MAX)},
      {"getattr with no file type", getattr, Set([](const std::string&) { return kResults; }, 4194304)},
      {"getattr with no status", getattr, Set(status, 99999)},
      {"lookup cut after its status", lookup, Cut(kResults)},
      {"lookup with a handle of 4 GiB", lookup, Set(lookup_handle_len, 0xfffffff0u)},
      {"lookup with a handle of 65 bytes", lookup, Set(lookup_handle_len, 65)},
      {"lookup with an empty handle", lookup, Set(lookup_handle_len, 0)},
      {"lookup with no file type", lookup, Set(lookup_type, 4194304)},
      {"readdirplus cut to 120 bytes", readdirplus, Cut(120)},
      {"readdirplus cut in its last entry", readdirplus, Cut(SIZE_MAX)},
      {"readdirplus with a boolean of 7", readdirplus, Set(listing_first_follows, 7)},
      {"readdirplus with a name of 2 GiB", readdirplus, Set(listing_first_name_len, 0x7fffffffu)},
      {"read cut to 120 bytes", read, Cut(120)},
      {"read with more data than asked", read, Set(read_data_len, 0x7ffffff0u)},
      {"read whose count is not its data", read, Set(read_count, 9999)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.call.run());  // the reply as it was is fine
    const int logged = lines_->Count("a malformed reply from the server");
    DamageNext(k.call.procedure, k.damage);
    Error e = k.call.run();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Errno(), EIO) << e.message();
    EXPECT_NE(e.message().find("malformed"), std::string::npos) << e.message();
    EXPECT_EQ(lines_->Count("a malformed reply from the server"), logged + 1);
    Error again = k.call.run();
    EXPECT_FALSE(again) << again.message();
  }
  // Each fault stayed with its call: no connection was dropped for it.
  EXPECT_EQ(proxy_->Accepted(), 1 + client_->Connections());
}

TEST_F(BadRepliesTest, AReplyToNoCallDropsTheConnectionAndTheCallIsAnsweredOnANewOne) {
  ASSERT_TRUE(client_->GetAttr(me_, client_->Root()));
  const int before = proxy_->Accepted();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"another transaction", Set([](const std::string&) { return size_t{0}; }, 12345)},
      {"a call, not a reply", Set([](const std::string&) { return size_t{4}; }, 0)},
      {"cut inside its header", Cut(6)},
      {"larger than any reply", [](std::string& r) { r.resize(3 << 20); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DamageNext(NFS3_GETATTR, k.damage);
    auto a = client_->GetAttr(me_, client_->Root());  // retried once on a new connection
    EXPECT_TRUE(a) << a.error().message();
  }
  EXPECT_EQ(proxy_->Accepted(), before + static_cast<int>(std::size(cases)));
  EXPECT_EQ(lines_->Count("a malformed reply from the server; reconnecting"), static_cast<int>(std::size(cases)));
}

// Random changes to replies, with a fixed seed and bounded in count and time:
// whatever comes back, the client never reads outside a reply (the sanitizers
// stop the test if it does), and once replies are whole again every call works.
TEST_F(BadRepliesTest, RandomlyDamagedRepliesNeverHarmTheClient) {
  for (int i = 0; i < 40; i++) ASSERT_FALSE(vol_->WriteFile(fmt::format("many/file-{:02}.txt", i), "x"));
  auto many = client_->Lookup(me_, client_->Root(), "many");
  auto data = client_->Lookup(me_, client_->Root(), "data.bin");
  ASSERT_TRUE(many && data);

  auto rng = std::make_shared<std::mt19937>(20261218);
  auto rng_mu = std::make_shared<std::mutex>();
  std::atomic<int> damaged{0};
  proxy_->SetDamage([=, &damaged](uint32_t, uint32_t, std::string& r) {
    std::lock_guard lk(*rng_mu);
    std::mt19937& g = *rng;
    if (g() % 100 >= 8 || r.empty()) return;  // 8% of the replies
    damaged++;
    const size_t at = g() % r.size();
    switch (g() % 5) {
      case 0: r.resize(at); break;                                                 // cut short
      case 1: r[at] = static_cast<char>(r[at] ^ (1 << (g() % 8))); break;         // one bit flipped
      case 2: SetWord(r, at & ~size_t{3}, g()); break;                             // a word made up
      case 3: SetWord(r, at & ~size_t{3}, 0xffffffffu - g() % 4); break;          // a huge length
      default:
        for (int i = 0; i < 8; i++) r[g() % r.size()] = static_cast<char>(g());  // bytes made up
    }
  });

  const auto until = Clock::now() + 4s;
  int calls = 0;
  std::string buf(20000, '\0');
  for (int round = 0; round < 2000 && Clock::now() < until; round++) {
    (void)client_->GetAttr(me_, many->fh);
    (void)client_->Lookup(me_, many->fh, fmt::format("file-{:02}.txt", round % 40));
    (void)client_->ReadDirPlus(me_, many->fh);
    (void)client_->Read(me_, data->fh, static_cast<uint64_t>(round % 100), buf);
    (void)client_->Access(me_, data->fh, ACCESS3_READ);
    (void)client_->Stat(me_, client_->Root());
    calls += 6;
  }
  EXPECT_GT(damaged.load(), 20) << "of " << calls << " calls";

  proxy_->SetDamage({});
  auto list = client_->ReadDirPlus(me_, many->fh);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 40u);
  auto n = client_->Read(me_, data->fh, 0, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 10000u);
}

}  // namespace
}  // namespace velmora::attach
