/*
 * Checks the rclone client from small helpers up to whole calls over loopback HTTP. The record,
 * date, path and endpoint helpers run over tables of inputs, the listing cache runs on a clock
 * moved by hand, and the gate runs with real threads. The client tests share a fixture that passes
 * its gate, cache, clock and sleep recorder to clients through a RcloneRuntime, so separate
 * clients compete for the same slots and see the same listings. A FakeDaemon answers and records
 * requests, while a HangUpServer drops them. Outcomes are judged by errors, request counts,
 * recorded sleeps and the slots left free.
 */
#include "extension/rclone/rclone.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "extension/rclone/testing/fake_daemon.h"
#include "net/socket.h"

using namespace velmora;
using namespace velmora::extension;
using namespace std::chrono_literals;
using velmora::extension::testing::FakeDaemon;

namespace {

// The name is cut from the path: for "Docs/a.txt" the slash is at 4, so the name starts at 5.
// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so "top.txt" is its own name.
RcloneEntry File(std::string path, int64_t size, std::string mod = "2024-05-01T10:20:30.123456789Z") {
  std::string name = path.substr(path.rfind('/') + 1);
  return {path, name, size, mod, false};
}
// A folder carries size -1, the same form the decoder is given for a directory in DecodeEntry.
RcloneEntry Folder(std::string path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return {path, name, -1, "2024-05-01T10:20:30Z", true};
}

TEST(RcloneRecords, DecodeEntry) {
  auto ok = DecodeRcloneEntry(nlohmann::json::parse(
      R"({"Path":"a/b.txt","Name":"b.txt","Size":12,"MimeType":"x","ModTime":"2024-05-01T10:20:30Z","IsDir":false})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (RcloneEntry{"a/b.txt", "b.txt", 12, "2024-05-01T10:20:30Z", false}));
  // ModTime may be absent: the entry still decodes, with an empty mod_time. The other fields have
  // no such leniency, as the list below shows.
  auto no_time = DecodeRcloneEntry(nlohmann::json::parse(R"({"Path":"d","Name":"d","Size":-1,"IsDir":true})"));
  ASSERT_TRUE(no_time);
  EXPECT_FALSE(no_time->mod_time);
  // One rule is broken at a time: Path absent, Size absent, Size as a string, IsDir as a number,
  // Path as a number, and an array in place of the object.
  for (const char* bad : {R"({"Name":"b","Size":1,"IsDir":false})", R"({"Path":"b","Name":"b","IsDir":false})",
                          R"({"Path":"b","Name":"b","Size":"1","IsDir":false})",
                          R"({"Path":"b","Name":"b","Size":1,"IsDir":1})", R"({"Path":1,"Name":"b","Size":1,"IsDir":false})",
                          R"([1])"})
    EXPECT_FALSE(DecodeRcloneEntry(nlohmann::json::parse(bad))) << bad;
}

TEST(RcloneRecords, ErrorText) {
  Error e = MakeRcloneError(401, "Unauthorized\n");
  EXPECT_EQ(e.message(), "rclone rc: 401: Unauthorized\n");
  // Wrapping with Errorf must keep the cause reachable, so that callers can still read the status
  // after context has been put in front of the message.
  const RcloneError* d = As<RcloneError>(Errorf("item x: {}", e));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 401);
  // 200 characters, not bytes; invalid bytes become U+FFFD.
  std::string long_body;
  // "ß" takes two bytes in UTF-8, so this body is 250 characters but 500 bytes. A cut at 200 bytes
  // would keep only 100 characters and fail the comparison.
  for (int i = 0; i < 250; i++) long_body += "ß";
  std::string want_prefix;
  for (int i = 0; i < 200; i++) want_prefix += "ß";
  EXPECT_EQ(MakeRcloneError(500, long_body).message(), "rclone rc: 500: " + want_prefix);
  // The literals are split because a hex escape takes every hex digit that follows it: "\xFFb"
  // would be read as one escape, swallowing the b.
  EXPECT_EQ(MakeRcloneError(0, "a\xFF" "b").message(), "rclone rc: 0: a\xEF\xBF\xBD" "b");
}

// An empty string stands for the root, so it is the parent of a top-level name and also of itself.
// Stat depends on this to look up "top.txt" in the root's listing.
TEST(RcloneRecords, ParentPath) {
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("c"), "");
  EXPECT_EQ(ParentPath(""), "");
}

TEST(RcloneRecords, Dates) {
  using std::chrono::seconds;
  // Every accepted text below names this same second. Fractions are dropped, and the offset is
  // subtracted: 12:20:30+02:00 is 10:20:30 UTC. A space in place of the T, or missing seconds,
  // gives no date at all.
  const SysTime t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 20min + 30s;
  struct Case {
    std::optional<std::string> text;
    std::optional<SysTime> want;
  } cases[] = {
      {"2024-05-01T10:20:30Z", t0},
      {"2024-05-01T10:20:30.123456789Z", t0},
      {"2024-05-01T12:20:30.123456789+02:00", t0},
      {"2024-05-01T10:20:30.5-00:00", t0},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-05-01T10:20Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRcloneDate(c.text), c.want) << c.text.value_or("<none>");
}

// The target is the remote in encoded brackets, then the folder part of fs, then the file path.
// For "gd:Team]X/sub/" the bracket holds "gd:", the rest follows with its own "]" encoded as %5D,
// and the trailing slash is not doubled. A slash right after the colon moves inside the bracket,
// as in "loc:/", and an fs without a colon goes in whole. Encoding works on UTF-8 bytes, so "ß"
// becomes %C3%9F.
TEST(RcloneRecords, DownloadPath) {
  struct Case {
    const char* fs;
    const char* path;
    const char* want;
  } cases[] = {
      {"gd:Docs", "My File.txt", "%5Bgd:%5D/Docs/My%20File.txt"},
      {"gd:", "a#b%c?d;e.txt", "%5Bgd:%5D/a%23b%25c%3Fd%3Be.txt"},
      {"gd:Team]X/sub/", "f[1]+.txt", "%5Bgd:%5D/Team%5DX/sub/f%5B1%5D+.txt"},
      {"s3:bucket", "Straße/ü.txt", "%5Bs3:%5D/bucket/Stra%C3%9Fe/%C3%BC.txt"},
      {"loc:/srv/data", "x'(y)*,=@!$&~.txt", "%5Bloc:/%5D/srv/data/x'(y)*,=@!$&~.txt"},
      {"loc:/", "x", "%5Bloc:/%5D/x"},
      {"/plain/dir", "x", "%5B/plain/dir%5D/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadPath(c.fs, c.path), c.want) << c.fs << " " << c.path;
}

// Only plain http to a loopback host passes, with a credential present. The host is compared as a
// whole, so 127.0.0.1.example.com fails although it begins like a loopback address. A line break
// in the credential is refused because it would end the header line and start another.
TEST(RcloneRecords, Endpoint) {
  struct Case {
    std::optional<std::string> url, auth;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:5572", "dXNlcjpwYXNz", true},
      {"http://127.0.0.1:5572/", "dXNlcjpwYXNz", true},
      {"http://127.1.2.3:80", "dXNlcjpwYXNz", true},
      {"http://[::1]:5572", "dXNlcjpwYXNz", true},
      {"http://localhost:5572", "dXNlcjpwYXNz", true},
      {"https://127.0.0.1:5572", "dXNlcjpwYXNz", false},
      {"http://10.0.0.1:5572", "dXNlcjpwYXNz", false},
      {"http://example.com:5572", "dXNlcjpwYXNz", false},
      {"http://127.0.0.1.example.com:5572", "dXNlcjpwYXNz", false},
      {"http://me@127.0.0.1:5572", "dXNlcjpwYXNz", false},
      {"file:///tmp/x", "dXNlcjpwYXNz", false},
      {"not a url", "dXNlcjpwYXNz", false},
      {std::nullopt, "dXNlcjpwYXNz", false},
      {"http://127.0.0.1:5572", std::nullopt, false},
      {"http://127.0.0.1:5572", "", false},
      {"http://127.0.0.1:5572", "dXNlcjpwYXNz\r\nX-Evil: 1", false},
  };
  for (const auto& c : cases) {
    auto ep = CheckEndpoint(c.url, c.auth);
    EXPECT_EQ(static_cast<bool>(ep), c.ok) << c.url.value_or("<none>");
    if (!ep) {
      EXPECT_TRUE(ep.error().SameAs(ErrUnusableEndpoint));
      // The refusal must not quote the credential. The last case matters most here, as there the
      // credential itself is what is refused.
      EXPECT_EQ(ep.error().message().find("dXNlcjpwYXNz"), std::string::npos);
    }
  }
}

TEST(ListingCacheTest, ExpiryKeysAndClearing) {
  Clock::time_point now{};
  // The cache reads the time through this callback, which refers to the local variable, so adding
  // to now ages the entries without waiting.
  ListingCache cache([&] { return now; });
  cache.Put("gd:", "Docs", {File("Docs/a", 1)});
  ASSERT_TRUE(cache.Get("gd:", "Docs"));
  EXPECT_FALSE(cache.Get("s3:", "Docs")) << "the same path under another fs";
  EXPECT_FALSE(cache.Get("gd:", "docs"));
  // "a" + NUL + "bc" is not "ab" + NUL + "c".
  cache.Put("a", "bc", {});
  EXPECT_FALSE(cache.Get("ab", "c"));
  // The limit is exclusive: the listing still answers at 119 s and no longer at exactly 120 s.
  now += 119s;
  EXPECT_TRUE(cache.Get("gd:", "Docs"));
  now += 1s;
  EXPECT_FALSE(cache.Get("gd:", "Docs")) << "120 s old";
  // The two are gd:/Docs and a/bc. A lookup that misses on age does not erase the entry.
  EXPECT_EQ(cache.Size(), 2u) << "an expired listing stays until the cache is emptied";

  ListingCache full([&] { return now; });
  // Keys 0 to 199 make 200. The size is checked before a store and must exceed 200 to trigger
  // clearing, so "200" brings it to 201, and only the store after that empties the cache and
  // leaves itself alone.
  for (int i = 0; i < 200; i++) full.Put("gd:", std::to_string(i), {});
  full.Put("gd:", "0", {});  // replaces: still 200
  full.Put("gd:", "200", {});
  EXPECT_EQ(full.Size(), 201u) << "a store into 200 keys keeps them";
  full.Put("gd:", "new", {});
  EXPECT_EQ(full.Size(), 1u) << "a store into 201 keys empties the cache first";
  EXPECT_TRUE(full.Get("gd:", "new"));
}

TEST(AsyncGateTest, FirstInFirstOutAndCancel) {
  AsyncGate gate(1);
  // An empty Error means that the slot was obtained. Holding the only one here forces all four
  // threads below to queue.
  ASSERT_FALSE(gate.Enter(Context::Background()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  auto [ctx, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 4; i++) {
    // The index is copied because the loop changes it while the thread runs; the context is copied
    // so that each thread has its own.
    waiters.emplace_back([&, i, ctx = ctx] {
      // Waiter 2 gives up; the others run in turn.
      Error e = gate.Enter(i == 2 ? ctx : Context::Background());
      if (e) {
        EXPECT_TRUE(e.SameAs(ErrCanceled));
        return;
      }
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      gate.Leave();
    });
    while (gate.Waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // The slot is still held, so waiter 2 can leave the queue only through its canceled context.
  // Waiting for the queue to shrink before Leave makes sure it is not handed the slot instead.
  cancel();
  while (gate.Waiting() > 3) std::this_thread::sleep_for(1ms);
  gate.Leave();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  // The slot is back exactly once: the canceled waiter neither used one up nor gave back one it
  // never had.
  EXPECT_EQ(gate.Available(), 1);
}

// A client on the fake daemon with its own gate and cache, a clock that the
// test moves, and a sleeper that only records.
class RcloneClientTest : public ::testing::Test {
 protected:
  RcloneClientTest() {
    daemon_.AddFolder("", {Folder("Docs"), File("top.txt", 3)});
    daemon_.AddFolder("Docs", {File("Docs/a.txt", 1), File("Docs/b.txt", 2)});
  }
  // The callbacks refer to the fixture, so clients built from this must end before it does. Sleeps
  // are noted and return at once, which lets tests with many retries finish quickly.
  RcloneRuntime Runtime() {
    RcloneRuntime rt;
    rt.gate = &gate_;
    rt.cache = &cache_;
    rt.now = [this] { return Now(); };
    rt.sleep = [this](const Context&, Duration d) {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
    };
    rt.log = [this](std::string_view line) { log::Logger(mem_, log::Level::kDebug).Info(line); };
    return rt;
  }
  std::unique_ptr<Rclone> Client(std::string fs = "gd:", Rclone::Reread reread = nullptr) {
    return std::make_unique<Rclone>(std::move(fs), daemon_.Endpoint(), std::move(reread), Runtime());
  }
  // Guarded because the gate test runs clients on several threads, and these read the clock
  // through the runtime and the cache.
  Clock::time_point Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

  FakeDaemon daemon_;
  // Tests end by expecting 3 available slots, which shows that none was kept by a failed or
  // interrupted call.
  AsyncGate gate_{3};
  ListingCache cache_{[this] { return Now(); }};
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  std::mutex mu_;
  Clock::time_point now_{};
  std::vector<Duration> sleeps_;
};

TEST_F(RcloneClientTest, ListSendsTheCallAndCachesIt) {
  auto c = Client();
  auto list = c->List(Context::Background(), "Docs");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<RcloneEntry>{File("Docs/a.txt", 1), File("Docs/b.txt", 2)}));
  auto calls = daemon_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "operations/list");
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(calls[0].body),
            nlohmann::json::parse(R"({"fs":"gd:","remote":"Docs","opt":{"noMimeType":true}})"));
  EXPECT_EQ(calls[0].authorization, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(calls[0].content_type, "application/json");

  // A second listing within 120 s, from another client too, asks nothing.
  Advance(119s);
  ASSERT_TRUE(Client()->List(Context::Background(), "Docs"));
  EXPECT_EQ(daemon_.Calls().size(), 1u);
  // Another fs is another listing; after 120 s the folder is asked again.
  ASSERT_TRUE(Client("s3:bucket")->List(Context::Background(), "Docs"));
  EXPECT_EQ(daemon_.Calls().size(), 2u);
  // The clock now stands at 120 s since the first listing. The hit at 119 s did not renew its age,
  // so this listing goes to the daemon.
  Advance(1s);
  ASSERT_TRUE(c->List(Context::Background(), "Docs"));
  EXPECT_EQ(daemon_.Calls().size(), 3u);

  // A failed listing is not cached.
  auto missing = c->List(Context::Background(), "Nope");
  ASSERT_FALSE(missing);
  const RcloneError* d = As<RcloneError>(missing.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  // A search with rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().message().rfind("rclone rc: 404: {\"error\":", 0), 0u) << missing.error().message();
  EXPECT_FALSE(c->List(Context::Background(), "Nope"));
  // Three requests so far plus one for each attempt at "Nope": a stored failure would have left
  // the count at 4.
  EXPECT_EQ(daemon_.Calls().size(), 5u);
  EXPECT_TRUE(Sleeps().empty()) << "an HTTP error is never retried";
}

TEST_F(RcloneClientTest, StatFromTheParentListing) {
  auto c = Client();
  // No "/": the root's listing answers it, and is cached.
  auto top = c->Stat(Context::Background(), "top.txt");
  ASSERT_TRUE(top) << top.error().message();
  // Two layers: the outer result says whether the lookup worked, the inner optional whether the
  // entry exists. A missing entry is thus a success without a value.
  ASSERT_TRUE(*top);
  EXPECT_EQ((*top)->size, 3);
  ASSERT_EQ(daemon_.Calls().size(), 1u);
  EXPECT_EQ(daemon_.Calls()[0].remote, "");
  // Not in a fresh listing of its parent: none, without a request.
  auto gone = c->Stat(Context::Background(), "gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto docs = c->Stat(Context::Background(), "Docs/b.txt");
  ASSERT_TRUE(docs && *docs);
  EXPECT_EQ((*docs)->name, "b.txt");
  EXPECT_EQ(daemon_.Calls().size(), 2u);
  EXPECT_FALSE(*c->Stat(Context::Background(), "Docs/zz.txt"));
  EXPECT_EQ(daemon_.Calls().size(), 2u);

  // A parent that cannot be listed: operations/stat is asked; null is none.
  auto hidden = c->Stat(Context::Background(), "Hidden/x.txt");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_FALSE(*hidden);
  auto calls = daemon_.Calls();
  // The first two are the listings of the root and Docs. The failed listing of Hidden is the
  // third, and the stat that follows it the fourth.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].method, "operations/list");
  EXPECT_EQ(calls[3].method, "operations/stat");
  EXPECT_EQ(nlohmann::json::parse(calls[3].body),
            nlohmann::json::parse(R"({"fs":"gd:","remote":"Hidden/x.txt","opt":{"noMimeType":true}})"));
  // A parent listed now that lacks the entry: operations/stat decides.
  daemon_.AddFolder("Late", {File("Late/old.txt", 1)});
  daemon_.AddFolder("Elsewhere", {File("Late/new.txt", 9)});  // the stat of the fake finds it anywhere
  // The listing of Late holds only old.txt, so the size of 9 can have come only from
  // operations/stat. This differs from gone.txt above, where the parent was already cached and its
  // silence was taken as the answer.
  auto late = c->Stat(Context::Background(), "Late/new.txt");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->size, 9);
  EXPECT_EQ(daemon_.Calls().back().method, "operations/stat");
}

TEST_F(RcloneClientTest, GateHoldsThreeAndServesInOrder) {
  daemon_.Hold();
  std::vector<std::future<Result<std::vector<RcloneEntry>>>> runs;
  // A future from std::async blocks in its destructor until its call ends. If an ASSERT returned
  // early with the daemon still held, that would hang. Locals are destroyed in reverse order, so
  // this one, declared after runs, releases the daemon first.
  struct ReleaseAtEnd {  // goes before the calls are waited for, on every way out
    FakeDaemon& d;
    ~ReleaseAtEnd() { d.Release(); }
  } release_at_end{daemon_};
  auto start = [&](int i) {
    // Each call gets a folder of its own: no cached listing can answer it, and the recorded remote
    // tells which call arrived.
    daemon_.AddFolder("f" + std::to_string(i), {});
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Client()->List(Context::Background(), "f" + std::to_string(i));
    }));
  };
  for (int i = 0; i < 3; i++) start(i);
  ASSERT_TRUE(daemon_.WaitInFlight(3));
  // Each later call is queued before the next one starts.
  for (int i = 3; i < 8; i++) {
    start(i);
    // Three calls hold the slots, so call 3 makes one waiter and call 7 makes five, hence i - 2.
    // The wait is bounded so that a broken gate fails the test instead of hanging it.
    for (int n = 0; n < 5000 && gate_.Waiting() < static_cast<size_t>(i - 2); n++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate_.Waiting(), static_cast<size_t>(i - 2));
  }
  EXPECT_EQ(daemon_.InFlight(), 3);
  // One call ends at a time; the slot it frees goes to the longest waiter,
  // whose request is the next to reach the daemon.
  for (size_t i = 3; i < 8; i++) {
    daemon_.ReleaseOne();
    ASSERT_TRUE(daemon_.WaitCalls(i + 1));
    EXPECT_EQ(daemon_.Calls()[i].remote, "f" + std::to_string(i)) << "first in, first out";
    EXPECT_LE(daemon_.InFlight(), 3);
  }
  daemon_.Release();
  for (auto& r : runs) EXPECT_TRUE(r.get());
  // Equality proves two things: the limit was never passed, and it was reached.
  EXPECT_EQ(daemon_.MaxInFlight(), 3);
  EXPECT_EQ(daemon_.Calls().size(), 8u);
  EXPECT_EQ(gate_.Available(), 3);
}

// Gives no value for an error of another type, so a comparison with an expected kind fails cleanly
// instead of reading through a null pointer.
std::optional<net::TransportFailure::Kind> Kind(const Error& e) {
  const auto* f = As<net::TransportFailure>(e);
  return f ? std::optional(f->kind) : std::nullopt;
}

// A server that takes each connection's request and hangs up without an answer.
class HangUpServer {
 public:
  HangUpServer() : l_(*net::Listen("127.0.0.1:0")) {
    // Started in the body, after the members are built, because the thread uses the listener, the
    // flag and the counter at once.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(l_.get(), nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // The request is read before the close, so the client has connected and sent by the time
        // the connection drops. That is what makes it a lost connection and not a refused one.
        char buf[4096];
        ::read(c, buf, sizeof buf);
        accepted_++;
        ::close(c);
      }
    });
  }
  // The order matters: the flag is set first so that the loop sees it on waking, shutdown then
  // wakes a blocked accept, and the join ends the thread before the members it uses are destroyed.
  ~HangUpServer() {
    stop_ = true;
    ::shutdown(l_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(net::LocalPort(l_.get())); }
  int Accepted() const { return accepted_; }

 private:
  net::Fd l_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(RcloneClientTest, ARefusedConnectionFailsAtOnceUnlessTheDescriptorNamesANewDaemon) {
  // The descriptor names a port where nothing listens: the daemon is gone.
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  const RcloneEndpoint gone{"http://127.0.0.1:" + std::to_string(*port), "b2xkOmNyZWQ="};
  std::vector<bool> told;  // down or not, per request
  RcloneRuntime rt = Runtime();
  // Called with an error when the daemon is found down and with an empty one when it answers, so
  // told holds true for down.
  rt.daemon = [&](const Error& down) { told.push_back(static_cast<bool>(down)); };
  int rereads = 0;
  std::optional<RcloneEndpoint> written = gone;  // what the descriptor holds
  // The reread callback returns whatever written holds at that moment. Here it is the address that
  // just failed, so the client has nowhere new to go and gives up.
  Rclone c("gd:", gone, [&] { rereads++; return written; }, rt);
  auto r = c.List(Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDaemonDown)) << r.error().message();
  EXPECT_EQ(r.error().Errno(), EHOSTDOWN);
  EXPECT_EQ(Kind(r.error()), net::TransportFailure::kCannotConnect) << "still a refused connection";
  EXPECT_EQ(rereads, 1) << "the descriptor is read again once";
  EXPECT_TRUE(Sleeps().empty()) << "nothing is waited for";
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(gate_.Available(), 3);
  // A descriptor that cannot be read keeps the address: no second try either.
  written = std::nullopt;
  EXPECT_FALSE(c.List(Context::Background(), ""));
  EXPECT_EQ(rereads, 2);
  // The app has started a new daemon and written its address and credential:
  // the next attempt goes there, at once.
  FakeDaemon fresh("bmV3OmNyZWQ=");
  fresh.AddFolder("", {File("x", 1)});
  written = fresh.Endpoint();
  told.clear();
  auto list = c.List(Context::Background(), "");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(Sleeps().empty());
  // True comes from the refused old address, false from the new daemon reached after the reread,
  // both within one List call.
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  ASSERT_EQ(fresh.Calls().size(), 1u);
  EXPECT_EQ(fresh.Calls()[0].authorization, "Basic bmV3OmNyZWQ=");
  EXPECT_EQ(c.Endpoint().url, fresh.URL());

  // A download from the gone daemon fails alike.
  testutil::TempDir dir;
  // With no reread callback there is no other address to learn, so the refusal is final.
  Rclone d("gd:", gone, nullptr, rt);
  auto file = d.Download(Context::Background(), "x", dir.Dir());
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrDaemonDown)) << file.error().message();
}

TEST_F(RcloneClientTest, ALostConnectionIsRetriedFifteenRequestsAtMost) {
  HangUpServer dead;
  int rereads = 0;
  Rclone c("gd:", {dead.URL(), "dXNlcjpwYXNz"}, [&]() -> std::optional<RcloneEndpoint> {
    rereads++;
    return RcloneEndpoint{dead.URL(), "dXNlcjpwYXNz"};
  }, Runtime());
  auto list = c.List(Context::Background(), "");
  ASSERT_FALSE(list);
  EXPECT_EQ(Kind(list.error()), net::TransportFailure::kConnectionLost) << list.error().message();
  EXPECT_FALSE(Is(list.error(), ErrDaemonDown));
  // One first request and 14 retries make 15. Each retry is preceded by one pause of 2 s and one
  // reread, hence 14 of both; with a real sleeper the pauses alone would take 28 s.
  EXPECT_EQ(dead.Accepted(), 15);
  EXPECT_EQ(rereads, 14);
  EXPECT_EQ(Sleeps(), std::vector<Duration>(14, 2s));
  EXPECT_EQ(gate_.Available(), 3);

  // The retry follows the descriptor: after a lost connection the daemon
  // was started anew elsewhere.
  FakeDaemon fresh("bmV3OmNyZWQ=");
  fresh.AddFolder("", {File("x", 1)});
  Rclone moved("gd:", {dead.URL(), "b2xkOmNyZWQ="}, [&] { return std::optional(fresh.Endpoint()); }, Runtime());
  ASSERT_TRUE(moved.List(Context::Background(), ""));
  // The fixture's record is cumulative: 14 pauses from the first client and one from this client
  // before it moved to the new daemon.
  EXPECT_EQ(Sleeps().size(), 15u);
  EXPECT_EQ(moved.Endpoint().url, fresh.URL());

  // A wrong credential is not retried.
  Rclone wrong("s3:", {daemon_.URL(), "d3Jvbmc6Y3JlZA=="}, nullptr, Runtime());
  auto w = wrong.List(Context::Background(), "");
  ASSERT_FALSE(w);
  ASSERT_NE(As<RcloneError>(w.error()), nullptr);
  EXPECT_EQ(As<RcloneError>(w.error())->status, 401);
  EXPECT_EQ(Sleeps().size(), 15u);
  EXPECT_EQ(w.error().message().find("d3Jvbmc6Y3JlZA=="), std::string::npos);
}

TEST_F(RcloneClientTest, RealSleeperEndsWithTheContext) {
  HangUpServer dead;
  RcloneRuntime rt = Runtime();
  // A default runtime brings the real sleeper, which replaces the recording one.
  rt.sleep = RcloneRuntime{}.sleep;
  Rclone c("gd:", {dead.URL(), "dXNlcjpwYXNz"}, nullptr, rt);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto begin = Clock::now();
  auto r = c.List(ctx, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  // The pause between tries is 2 s, so ending below 1.5 s shows that the deadline cut the pause
  // short instead of being noticed after it.
  EXPECT_LT(Clock::now() - begin, 1500ms);
  EXPECT_EQ(gate_.Available(), 3);
}

TEST_F(RcloneClientTest, SlotComesBackOnAnException) {
  HangUpServer dead;
  RcloneRuntime rt = Runtime();
  rt.sleep = [](const Context&, Duration) { throw std::runtime_error("sleeper broke"); };
  Rclone c("gd:", {dead.URL(), "dXNlcjpwYXNz"}, nullptr, rt);
  // Four rounds against three slots: if an exception kept its slot, the first three would use them
  // all up and the fourth would find none.
  for (int i = 0; i < 4; i++) EXPECT_THROW((void)c.List(Context::Background(), ""), std::runtime_error);
  EXPECT_EQ(gate_.Available(), 3);
  EXPECT_TRUE(Client()->List(Context::Background(), ""));
}

TEST_F(RcloneClientTest, LogLineWithSeconds) {
  RcloneRuntime rt = Runtime();
  int ticks = 0;
  // Each reading is 1.25 s after the one before, so a call timed by two successive readings lasts
  // exactly 1.25 s. The cache keeps the fixture's clock and does not advance this one.
  rt.now = [&] { return Clock::time_point{} + (ticks++) * 1250ms; };
  Rclone c("gd:", daemon_.Endpoint(), nullptr, rt);
  ASSERT_TRUE(c.List(Context::Background(), "Docs"));
  ASSERT_TRUE(c.Stat(Context::Background(), "Docs/a.txt"));  // from the cache: no call, no line
  std::string text = mem_->Text();
  EXPECT_NE(text.find("msg=\"rc operations/list Docs: 1.25s\""), std::string::npos) << text;
  EXPECT_EQ(mem_->Lines().size(), 1u) << text;
  EXPECT_EQ(text.find("dXNlcjpwYXNz"), std::string::npos);
}

TEST_F(RcloneClientTest, DownloadIntoANewFile) {
  testutil::TempDir dir;
  // The key must equal the encoded target exactly, because the fake compares it undecoded. It is
  // also how the test checks the client's encoding of the space, "#" and brackets.
  daemon_.AddFile("/%5Bgd:%5D/Docs/My%20File%20%23%5B1%5D.txt", "hello");
  auto c = Client("gd:Docs");
  // Told the file being written and its bytes, so that they can be read before the end.
  std::vector<std::pair<std::string, int64_t>> written;
  auto got = c->Download(Context::Background(), "My File #[1].txt", dir.Dir(),
                         [&](const std::string& file, int64_t bytes) { written.emplace_back(file, bytes); });
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(written.empty());
  // The count is a running total: the last report equals the 5 bytes of "hello".
  EXPECT_EQ(written.back().second, 5);
  EXPECT_EQ(files::Dir(written.back().first), dir.Dir());
  EXPECT_NE(written.back().first, *got) << "written under a name of its own, renamed when complete";
  EXPECT_EQ(files::Dir(*got), dir.Dir());
  // The shape of a random UUID in capitals: a 4 opens the third group, and 8, 9, A or B the
  // fourth.
  EXPECT_TRUE(std::regex_match(files::Base(*got),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << *got;
  EXPECT_EQ(files::ReadFile(*got).value_or(""), "hello");
  auto again = c->Download(Context::Background(), "My File #[1].txt", dir.Dir());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *got) << "every download is a new file";
  EXPECT_TRUE(daemon_.Calls().empty()) << "downloads are no remote-control calls";

  auto missing = c->Download(Context::Background(), "nope.txt", dir.Dir());
  ASSERT_FALSE(missing);
  // The text is fixed and leaves out the body the daemon sent with the 404.
  EXPECT_EQ(missing.error().message(), "rclone rc: 404: download failed");
  Rclone wrong("gd:Docs", {daemon_.URL(), "d3Jvbmc6Y3JlZA=="}, nullptr, Runtime());
  auto refused = wrong.Download(Context::Background(), "My File #[1].txt", dir.Dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rclone rc: 401: download failed");
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Dir())) n++;
  // The two are the completed downloads, got and again. The partial files of the failed ones must
  // be gone.
  EXPECT_EQ(n, 2u) << "a failed download leaves nothing behind";
  EXPECT_FALSE(c->Download(Context::Background(), "My File #[1].txt", dir / "no-such-folder"));
}

}  // namespace
