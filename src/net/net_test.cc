/*
 * Exercises the socket calls, the HTTP client and the URL helpers, mostly against servers the
 * tests start themselves on the loopback address. The HTTP tests share a fixture that runs an
 * httplib server on its own thread for the length of one test, while the client is called from the
 * test's thread. The /count route is the probe for requests that must not arrive: a counter still
 * at zero shows that the server saw none. Several expectations compare whole error texts, so
 * rewording an error in the library breaks them. The cancellation tests depend on the gaps between
 * their sleeps and bounds.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/http.h"
#include "net/socket.h"
#include "net/testing/tls_server.h"

using namespace velmora;
using namespace std::chrono_literals;

// FreePort gives up its listener before it returns, so the first dial meets a port where nobody
// listens. The second succeeds although nothing calls accept: the kernel completes the handshake
// from the backlog, as long as `l` keeps the listener open.
TEST(Socket, DialRefusedAndListen) {
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  auto d = net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "dial tcp 127.0.0.1:" + std::to_string(*port) + ": connect: Connection refused");
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(net::Dial(Context::Background(), "127.0.0.1:" + std::to_string(net::LocalPort(l->get()))));
  EXPECT_FALSE(net::SplitHostPort("nohost"));
}

TEST(Socket, DialLooksNamesUpWithinTheContext) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string port = std::to_string(net::LocalPort(l->get()));
  // Knows a single name and answers without DNS, which makes both the hit and the miss independent
  // of the machine the test runs on.
  net::Resolver known = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "drive.test") return std::vector<std::string>{"127.0.0.1"};
    return Error::New("no such host");
  };
  EXPECT_TRUE(net::Dial(Context::Background(), "drive.test:" + port, known));
  auto missing = net::Dial(Context::Background(), "other.test:" + port, known);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dial tcp: lookup other.test: no such host");

  // A name server that never answers: the dial ends with its context, by
  // deadline or by cancellation, while the look-up is still out.
  std::promise<void> release;
  // A std::function needs a copyable callable, which a plain future would not give. Each copy of
  // the resolver also keeps the shared state alive for a look-up thread that is still waiting
  // after Dial has returned.
  std::shared_future<void> released = release.get_future().share();
  net::Resolver hanging = [released](const std::string&) -> Result<std::vector<std::string>> {
    released.wait();
    return Error::New("answered too late");
  };
  // The resolver blocks until `release` is set further down, so the 200 ms deadline is the only
  // thing that can end this dial.
  auto [timed, stop_timed] = WithTimeout(Context::Background(), 200ms);
  auto late = net::Dial(timed, "hang.test:443", hanging);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().message();
  // Two layers make this text: LookupHost adds "lookup hang.test: " and Dial puts "dial tcp: "
  // before it. The cause must still be found by Is through both.
  EXPECT_EQ(late.error().message(), "dial tcp: lookup hang.test: context deadline exceeded");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture copies `cancel` out of the structured binding, which C++17 does not allow to
  // be captured by its plain name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto canceled = net::Dial(ctx, "hang.test:443", hanging);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().message();
  stop_timed();
  // Lets the two look-up threads left behind by the dials above run to their end.
  release.set_value();
}

// Gives each test a fresh server, counter and client, since gtest builds a new fixture object per
// test. The routes are set up before the server listens, and a test may add more of its own.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Echo", r.get_header_value("Authorization"));
      w.set_content("hi", "text/plain");
    });
    srv_.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
      std::this_thread::sleep_for(3s);
      w.set_content("late", "text/plain");
    });
    // Counts on a server thread while the test reads the value from its own, hence the atomic
    // counter.
    srv_.Get("/count", [this](const httplib::Request&, httplib::Response& w) {
      count_++;
      w.set_content("ok", "text/plain");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(1000, 'x'), "a/b"); });
    srv_.Get("/stream", [](const httplib::Request&, httplib::Response& w) {
      w.status = 206;
      // 4 << 20 is 4194304 bytes, far more than the 100000 at which the sink test stops, so an
      // early stop can be told from a complete transfer.
      w.set_content(std::string(4 << 20, 's'), "application/octet-stream");
    });
    // Binding comes first and on this thread, so port_ is set before any test builds an address
    // with it. Only the accept loop moves to the other thread, and the wait below keeps the first
    // request from arriving before it runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    srv_.stop();
    th_.join();
  }
  std::string Url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  httplib::Server srv_;
  std::atomic<int> count_{0};  // requests to /count
  int port_ = 0;
  std::thread th_;
  net::HttpClient client_;
};

TEST_F(HttpTest, GetWithHeaders) {
  net::Request r;
  r.url = Url("/hello");
  r.headers = {{"Authorization", "Bearer t"}};
  auto resp = client_.Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hi");
  // Asked for in lower case although the handler wrote "X-Echo", so this covers the case-blind
  // match as well as the request header reaching the server.
  EXPECT_EQ(resp->Header("x-echo"), "Bearer t");
}

// A header that would end its line early (a token file holding "\r\n", say)
// is refused before anything is sent, and the error never shows the value.
TEST_F(HttpTest, HeadersWithControlCharactersAreRefused) {
  std::atomic<int>& seen = count_;
  // The values are std::string so that a NUL can be part of one: "Bearer sec" is 10 bytes, and the
  // NUL and the X make the 12 given as its length. Built from the literal alone, the string would
  // stop at the NUL and the case would test nothing.
  struct Case {
    const char* name;
    std::string header, value;
  } cases[] = {
      {"CR LF", "Authorization", "Bearer sec\r\nX-Injected: 1"},
      {"LF", "Authorization", "Bearer sec\nX-Injected: 1"},
      {"CR", "Authorization", "Bearer sec\rX"},
      {"NUL", "Authorization", std::string("Bearer sec\0X", 12)},
      {"DEL", "Accept", "a\x7f"},
      {"escape", "Accept", "a\x1b[0m"},
      {"colon in name", "X-A: b", "v"},
      {"LF in name", "X-A\nX-B", "v"},
      {"empty name", "", "v"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.url = Url("/count");
    // The valid header goes first, so the check has to look beyond the first entry of the list.
    r.headers = {{"Accept", "text/plain"}, {c.header, c.value}};
    auto resp = client_.Do(Context::Background(), r);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(Is(resp.error(), net::ErrBadHeader)) << c.name << ": " << resp.error().message();
    // "sec" is part of each Authorization value here and of nothing else the message may hold,
    // such as the URL or the header's name.
    EXPECT_EQ(resp.error().message().find("sec"), std::string::npos) << resp.error().message();
  }
  EXPECT_EQ(seen.load(), 0);
  // A tab, and text beyond ASCII, are fine.
  net::Request r;
  r.url = Url("/count");
  // The last two bytes are é in UTF-8. Both lie above 0x7f, so a check that took them as signed
  // and negative characters would refuse them wrongly.
  r.headers = {{"X-Note", "a\tb \xc3\xa9"}};
  auto ok = client_.Do(Context::Background(), r);
  ASSERT_TRUE(ok) << ok.error().message();
  // Exactly one: the refused requests added nothing and this one arrived once.
  EXPECT_EQ(seen.load(), 1);
}

// The cancel comes after 100 ms and the handler answers after 3 s. The 2 s bound lies between
// them, so the test passes only if the cancel, not the answer, ended the request.
TEST_F(HttpTest, CancelWakesAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  }).detach();
  net::Request r;
  r.url = Url("/slow");
  auto start = Clock::now();
  auto resp = client_.Do(ctx, r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + r.url + "\": context canceled");
  EXPECT_LT(Clock::now() - start, 2s);
}

// The body is 1000 bytes against a cap of 100. The whole request fails, and no shortened body is
// returned.
TEST_F(HttpTest, BodyCap) {
  net::Request r;
  r.url = Url("/big");
  r.max_body = 100;
  auto resp = client_.Do(Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), net::ErrBodyTooLarge));
}

TEST_F(HttpTest, BodySinkStopsEarly) {
  net::Request r;
  r.url = Url("/stream");
  r.max_body = 10;  // not applied to a sink
  std::string got;
  int status = 0;
  // Runs inside Do, so capturing the locals by reference is fine. It returns false on the first
  // piece that brings the total to 100000 or more; that piece is already in `got`, which is why
  // the check below is "at least" and not "equal".
  r.on_body = [&](const net::Response& head, std::string_view piece) {
    status = head.status;
    got.append(piece);
    return got.size() < 100000;
  };
  auto resp = client_.Do(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(status, 206);
  EXPECT_EQ(resp->status_text, "206 Partial Content");
  EXPECT_GE(got.size(), 100000u);
  // Fewer bytes than the server offered: the transfer really stopped and was not just ignored from
  // then on.
  EXPECT_LT(got.size(), 4u << 20);
  EXPECT_TRUE(resp->body.empty());
  // The client stays usable after an abandoned body.
  r.on_body = nullptr;
  // The request is reused with its sink removed, so max_body = 10 counts again; "hi" has 2 bytes
  // and fits.
  r.url = Url("/hello");
  auto again = client_.Do(Context::Background(), r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hi");
}

// A request that starts on https follows redirects over https only: a plain
// http hop is refused before anything is sent to it, whatever the method and
// however the redirect is written. One that starts on http may go either way.
TEST_F(HttpTest, HttpsNeverContinuesOverPlainHttp) {
  net::testing::TlsServer tls;
  ASSERT_EQ(tls.Problem(), "");
  const std::string plain = Url("/count");
  std::string upper = plain;
  upper.replace(0, 4, "HTTP");
  tls.Server().Get("/hello", [](const httplib::Request&, httplib::Response& w) { w.set_content("secure", "text/plain"); });
  tls.Server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(plain, 302); });
  // Status 307 keeps the method and the body, so following this redirect would send the POST body
  // again, in the clear.
  tls.Server().Post("/to-plain", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(plain, 307); });
  tls.Server().Get("/to-upper", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(upper, 301); });
  tls.Server().Get("/to-secure", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect("/hello", 302); });
  // Redirects to another https address first, which itself points to plain http. This shows that
  // the rule holds for later hops too, not just for the first.
  tls.Server().Get("/twice", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect("/to-plain", 308); });
  tls.Start();
  srv_.Get("/to-tls", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(tls.Url("/hello"), 302); });

  struct Case {
    std::string method, url;
  } refused[] = {
      {"GET", tls.Url("/to-plain")},
      {"POST", tls.Url("/to-plain")},
      {"GET", tls.Url("/to-upper")},
      {"GET", tls.Url("/twice")},  // after an https hop
  };
  for (const auto& c : refused) {
    net::Request r;
    r.method = c.method;
    r.url = c.url;
    if (c.method == "POST") r.body = "token=secret";
    auto resp = client_.Do(Context::Background(), r);
    ASSERT_FALSE(resp) << c.url << " gave " << resp->status << " " << resp->body;
    EXPECT_TRUE(Is(resp.error(), net::ErrInsecureRedirect)) << resp.error().message();
    const std::string title = c.method == "POST" ? "Post" : "Get";
    // The error names the address the caller asked for, even after two hops, and then the refused
    // target. For /to-upper the target is expected with its scheme in lower case.
    EXPECT_EQ(resp.error().message(), title + " \"" + c.url + "\": redirected to \"" + plain +
                                          "\": an https request does not continue over plain http");
  }
  EXPECT_EQ(count_.load(), 0) << "nothing reached the plain http server";

  struct Followed {
    std::string url, body;
  } followed[] = {
      {tls.Url("/to-secure"), "secure"},
      {Url("/to-tls"), "secure"},  // a plain address may move to https
  };
  for (const auto& c : followed) {
    net::Request r;
    r.url = c.url;
    auto resp = client_.Do(Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.body) << c.url;
  }
}

TEST_F(HttpTest, TransportFailureIsNetworkError) {
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  net::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  auto resp = client_.Do(Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), net::ErrNetwork));
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // rest, which is curl's wording, open.
  EXPECT_EQ(resp.error().message().rfind("Get \"" + r.url + "\": ", 0), 0u) << resp.error().message();
}

TEST(Http, FailureCauses) {
  net::HttpClient client;
  auto port = net::FreePort();
  ASSERT_TRUE(port);
  net::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  auto refused = client.Do(Context::Background(), r);
  ASSERT_FALSE(refused);
  ASSERT_NE(As<net::TransportFailure>(refused.error()), nullptr);
  EXPECT_EQ(As<net::TransportFailure>(refused.error())->kind, net::TransportFailure::kCannotConnect);
  EXPECT_TRUE(Is(refused.error(), net::ErrNetwork));

  // A server that takes the request and hangs up without answering.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Reads before closing, so the client has connected and sent its request by then. That makes the
  // failure a lost connection and not one that could not be made.
  std::thread hangup([fd = l->get()] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[512];
    if (c >= 0 && ::read(c, buf, sizeof buf) > 0) ::close(c);
  });
  r.url = "http://127.0.0.1:" + std::to_string(net::LocalPort(l->get())) + "/";
  auto lost = client.Do(Context::Background(), r);
  // The thread uses the descriptor owned by `l`, and an ASSERT below may leave the test, so it has
  // to be finished here.
  hangup.join();
  ASSERT_FALSE(lost);
  ASSERT_NE(As<net::TransportFailure>(lost.error()), nullptr) << lost.error().message();
  EXPECT_EQ(As<net::TransportFailure>(lost.error())->kind, net::TransportFailure::kConnectionLost);
  EXPECT_TRUE(Is(lost.error(), net::ErrNetwork));
}

TEST(Socket, LookupHost) {
  // No resolver is passed, so this goes through the system's. LookupHost does not treat a numeric
  // address specially; the resolver hands it back as text.
  auto local = net::LookupHost(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, std::vector<std::string>{"127.0.0.1"});

  // The .invalid domain is reserved and never resolves, whatever name server is in use.
  auto missing = net::LookupHost(Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(missing);
  // "no such host", or the resolver's own failure on a machine without DNS.
  EXPECT_EQ(missing.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << missing.error().message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context has ended before the call, so LookupHost returns at its first check and starts no
  // look-up thread.
  auto ended = net::LookupHost(ctx, "localhost");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
}

TEST(Escape, PathSegmentAndQuery) {
  EXPECT_EQ(net::EscapePathSegment("a b/c?#%"), "a%20b%2Fc%3F%23%25");
  EXPECT_EQ(net::EscapeQuery("a b&c"), "a+b%26c");
  // In contrast to EscapePathSegment, the slash stays. The é becomes %C3%A9 because the escaping
  // works on its two UTF-8 bytes and not on the character.
  EXPECT_EQ(net::EscapeUrlPath("a b/c?#%;[]é-._~!$&'()*+,=:@"), "a%20b/c%3F%23%25%3B%5B%5D%C3%A9-._~!$&'()*+,=:@");
  // Differs from EscapeUrlPath above in the slash and the comma, which are escaped here.
  EXPECT_EQ(net::PathEscape("a b/c?#%;,$&+:=@é"), "a%20b%2Fc%3F%23%25%3B%2C$&+:=@%C3%A9");
}

TEST(URL, PartsAndOrigin) {
  // Scheme and host come back in lower case, the missing port becomes 443, and the query is not
  // part of the path.
  auto a = net::ParseURL("HTTPS://Graph.Example.com/v1.0/drives?x=1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "graph.example.com");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->path, "/v1.0/drives");
  auto b = net::ParseURL("https://graph.example.com:443/other");
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->SameOrigin(*b));
  // Each address departs from `a` in some part of its origin: the scheme, the port, a host that
  // merely begins with the same name, and a host preceded by a user name.
  for (const char* other : {"http://graph.example.com/v1.0", "https://graph.example.com:8443/v1.0",
                            "https://graph.example.com.evil.test/v1.0", "https://user@evil.test/v1.0"}) {
    auto c = net::ParseURL(other);
    ASSERT_TRUE(c) << other;
    EXPECT_FALSE(a->SameOrigin(*c)) << other;
  }
  EXPECT_FALSE(net::ParseURL("not a url"));
  EXPECT_FALSE(net::ParseURL(""));
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(net::StatusText(200), "OK");
  EXPECT_EQ(net::StatusText(401), "Unauthorized");
  EXPECT_EQ(net::StatusText(429), "Too Many Requests");
  // A code without a known phrase gives an empty string, not an error.
  EXPECT_EQ(net::StatusText(599), "");
}
