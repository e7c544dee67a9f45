/*
 * Tests the base library: errors, contexts, text, flags, child processes, JSON, files, logging,
 * Base64 and times. Many tests walk a table of cases and compare exact text, so a changed message
 * or format shows up here. The process tests start real programs such as sh and sleep, and the
 * file tests work on real folders that they remove at the end. An Error is true when it holds a
 * failure, so EXPECT_FALSE around a call that returns one means that the call has to succeed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf8.h"

using namespace velmora;
using namespace std::chrono_literals;

// An Error given to Errorf as an argument adds its text to the message and can still be found with
// Is, also after a further Wrap. Identity comes from the Error that New made, not from its words.
TEST(Error, WrapKeepsIdentityAndText) {
  static const Error kSentinel = Error::New("drive is offline");
  Error e = Errorf("mount: create {}: {}", "/x", kSentinel);
  EXPECT_EQ(e.message(), "mount: create /x: drive is offline");
  EXPECT_TRUE(Is(e, kSentinel));
  Error twice = Error::Wrap(e, "outer");
  EXPECT_EQ(twice.message(), "outer: mount: create /x: drive is offline");
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_FALSE(Is(twice, Error::New("drive is offline")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), kSentinel));
  // Wrapping no error gives no error, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Error::Wrap(Error(), "x"));
}

TEST(Error, DetailFoundThroughWrapping) {
  struct Refusal {
    int status;
  };
  static const Error kCause = Error::New("root cause");
  Error e = Error::WithDetail("refused 404", Refusal{404}, kCause);
  // The cause is reachable with Is, but its text does not become part of the message.
  EXPECT_EQ(e.message(), "refused 404");
  EXPECT_TRUE(Is(e, kCause));
  Error outer = Errorf("list {}: {}", "a/b", e);
  ASSERT_NE(As<Refusal>(outer), nullptr);
  EXPECT_EQ(As<Refusal>(outer)->status, 404);
  // The detail is looked up by its own type: Refusal holds just an int, yet asking for int gives
  // null.
  EXPECT_EQ(As<int>(outer), nullptr);  // another type
  EXPECT_EQ(As<Refusal>(kCause), nullptr);
  EXPECT_EQ(As<Refusal>(Error()), nullptr);
}

TEST(Error, FileErrorsMatchErrnoFailures) {
  struct Case {
    int code;
    const Error& sentinel;
  } cases[] = {{ENOENT, ErrNotExist}, {EEXIST, ErrExist}, {EACCES, ErrPermission}, {EPERM, ErrPermission},
               {EINVAL, ErrInvalid}};
  // EACCES and EPERM both lead to ErrPermission. The sentinel itself must match too, so callers
  // can use one test whether a failure came from an errno or was reported directly.
  for (const auto& c : cases) {
    Error sys = files::PathError("open", "/p", c.code);
    EXPECT_TRUE(Is(Errorf("step: {}", sys), c.sentinel)) << c.code;
    EXPECT_TRUE(Is(Errorf("step: {}", c.sentinel), c.sentinel));
  }
  EXPECT_FALSE(Is(files::PathError("open", "/p", ENOENT), ErrExist));
  auto missing = files::ReadFile("/nonexistent/velmora");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open /nonexistent/velmora: No such file or directory");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The long timeout keeps the child's own deadline out of play, so its end can only come from the
  // parent.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  int called = 0;
  // The registration is held in a variable because dropping it would withdraw the callback.
  auto reg = child.OnDone([&] { called++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  // The count is read with no wait in between, so the callback must have finished by the time
  // cancel() returns.
  EXPECT_EQ(called, 1);
  cancel();  // twice is harmless
  cancel_child();
  EXPECT_EQ(called, 1);
  // Registering on an ended context runs at once.
  auto late = child.OnDone([&] { called++; });
  EXPECT_EQ(called, 2);
}

TEST(Context, DeadlineEndsContextAndWakesFd) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  // The 5 s limit is only a ceiling for the test; the context ends after 30 ms, and WaitFor
  // returns true because of that.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  uint64_t v = 0;
  // Once the context has ended, the descriptor has 8 bytes to read, which is what wakes a poll on
  // it.
  EXPECT_EQ(::read(fd, &v, sizeof v), 8);
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  auto [fresh, c3] = WithTimeout(Context::Background(), 10s);
  // The inner context asks for an hour but gets its parent's deadline of 10 s.
  auto [inner, c4] = WithTimeout(fresh, 1h);
  EXPECT_EQ(inner.Deadline(), fresh.Deadline());
}

// The registration lives in a block of its own that closes before cancel(), so the callback is
// gone by then.
TEST(Context, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.OnDone([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Text, QuoteEscapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\n", "\"tab\\tline\\n\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Invalid input of every kind is replaced byte by byte, never passed on.
TEST(Text, Utf8ValidAndPrefix) {
  // In valid, each bad byte has become U+FFFD (EF BF BD), and chars counts every bad byte as one
  // character: "x" with two bytes of a cut-off sequence makes 3. A literal is split where the
  // letter after an escape would be read as another hex digit.
  struct {
    const char* name;
    std::string in, valid;
    size_t chars;
  } cases[] = {
      {"ascii", "abc", "abc", 3},
      {"two, three and four bytes", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 3},
      {"stray continuation", "a\x80" "b", "a\xef\xbf\xbd" "b", 3},
      {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"overlong three bytes", "\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"truncated at the end", "x\xe6\x97", "x\xef\xbf\xbd\xef\xbf\xbd", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::Valid(c.in), c.valid);
    EXPECT_EQ(utf8::IsValid(c.in), c.in == c.valid);
    // Prefix cuts but does not repair: asked for all the characters, it returns the input with its
    // bad bytes, and asked for one fewer, something shorter.
    EXPECT_EQ(utf8::Prefix(c.in, c.chars), c.in);
    EXPECT_EQ(utf8::Prefix(c.in, c.chars - 1).size() < c.in.size(), true);
  }
  std::string out;
  utf8::Append(&out, 0x1F600);
  utf8::Append(&out, 0xD800);  // a surrogate has no UTF-8 form
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

// From one second up, the text starts at the largest unit in use and goes down to seconds, so 60s
// keeps its zero as "1m0s". 3723500 ms is 3600 + 120 + 3.5 seconds, hence "1h2m3.5s". Shorter
// times use one smaller unit.
TEST(Text, DurationUnits) {
  struct {
    Duration d;
    std::string want;
  } cases[] = {{0s, "0s"}, {5s, "5s"}, {60s, "1m0s"}, {3723500ms, "1h2m3.5s"}, {1500us, "1.5ms"},
               {250ns, "250ns"}, {-2s, "-2s"}, {300s, "5m0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Flags, ParsesGoForms) {
  flags::FlagSet fs("mount");
  auto out = std::make_shared<log::MemoryWriter>();
  fs.SetOutput(out);
  // These are references because Parse sets the values later; a copy would keep the default.
  auto& label = fs.String("label", "", "drive name");
  auto& ro = fs.Bool("ro", false, "read-only");
  auto& n = fs.Int("n", 3, "count");
  // One dash or two, and a value after "=" or as the next argument, are all accepted. Parsing
  // stops at "rest", so -x is left as an argument and not reported as an unknown flag.
  ASSERT_FALSE(fs.Parse({"-label", "Team", "--ro", "-n=7", "rest", "-x"}));
  EXPECT_EQ(label, "Team");
  EXPECT_TRUE(ro);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(fs.IsSet("label"));
  EXPECT_EQ(out->Text(), "");
}

TEST(Flags, FailuresPrintProblemAndListing) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-label"}, "flag needs an argument: -label"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    flags::FlagSet fs("mount");
    auto out = std::make_shared<log::MemoryWriter>();
    fs.SetOutput(out);
    fs.String("label", "", "drive name");
    fs.String("dir", "~/x", "mount point");
    fs.Bool("ro", false, "read-only");
    fs.Int("n", 3, "count");
    Error e = fs.Parse(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.error);
    // Flags are listed by name, not in the order they were added: dir comes before label. Defaults
    // that are empty or false are not shown.
    std::string listing =
        "Usage of mount:\n  -dir string\n    \tmount point (default \"~/x\")\n  -label string\n"
        "    \tdrive name\n  -n int\n    \tcount (default 3)\n  -ro\n    \tread-only\n";
    // A request for help prints the listing alone, while a mistake prints its message first.
    if (c.args[0] == "-h") {
      EXPECT_TRUE(Is(e, flags::ErrHelp));
      EXPECT_EQ(out->Text(), listing);
    } else {
      EXPECT_EQ(out->Text(), c.error + "\n" + listing);
    }
  }
}

TEST(Process, RunCapturesOutputAndExitStatus) {
  process::Output out;
  EXPECT_FALSE(process::Run(Context::Background(), {"sh", "-c", "echo out; echo err >&2"}, &out));
  // Without further options, standard error is merged into output in the order it was written.
  EXPECT_EQ(out.output, "out\nerr\n");
  Error e = process::Run(Context::Background(), {"sh", "-c", "echo bad; exit 3"}, &out);
  EXPECT_EQ(e.message(), "exit status 3");
  EXPECT_EQ(out.exit_code, 3);
  // out is used for a second run, and its text is replaced, not added to.
  EXPECT_EQ(out.output, "bad\n");
  Error missing = process::Run(Context::Background(), {"velmora-no-such-program"});
  EXPECT_EQ(missing.message(), "exec: \"velmora-no-such-program\": executable file not found in $PATH");
  process::Options opts;
  opts.env["VELMORA_T"] = "v";
  opts.stdin_data = "in";
  // cat returns only at the end of its input, so this would hang if Run left standard input open
  // after the data. cat adds no newline, so "in" and "v" run together.
  EXPECT_FALSE(process::Run(Context::Background(), {"sh", "-c", "cat; echo $VELMORA_T"}, &out, opts));
  EXPECT_EQ(out.output, "inv\n");
}

TEST(Process, ContextKillsChildAndNoDescriptorLeaks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto start = Clock::now();
  process::Output out;
  Error e = process::Run(ctx, {"sleep", "30"}, &out);
  // sleep would last 30 s. The signal in the message and the short time together show that the
  // context's end killed it.
  EXPECT_EQ(e.message(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 5s);
  // Descriptors of ours are close-on-exec: a child does not inherit them.
  auto [other, cancel_other] = WithCancel(Context::Background());
  int ours = other.DoneFd();
  // This child is kept running so that its pipe is open in our process while the next program
  // starts.
  auto running = process::Child::Start({"sleep", "30"}, {.stdio = process::Stdio::kPipe});
  ASSERT_TRUE(running);
  // $$ is the process that Run started, so the listing shows which descriptors it holds.
  ASSERT_FALSE(process::Run(Context::Background(), {"sh", "-c", "ls /proc/$$/fd"}, &out));
  for (int fd : {ours, (*running)->OutputFd()}) {
    // The newlines on both sides match whole numbers only: a bare 5 would also be found in 15.
    EXPECT_EQ(("\n" + out.output).find("\n" + std::to_string(fd) + "\n"), std::string::npos) << fd << " leaked";
  }
}

TEST(Process, ChildSignalAndWait) {
  auto c = process::Child::Start({"sleep", "30"});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Alive());
  // No error from Signal only means that it was sent. Wait then collects the child, and its
  // message names the signal in place of an exit status.
  EXPECT_FALSE((*c)->Signal(SIGTERM));
  EXPECT_EQ((*c)->Wait().message(), "signal: terminated");
  EXPECT_FALSE((*c)->Alive());
}

TEST(Json, MarshalEscapesAndOrder) {
  json::Value v = json::Value::object();
  v["b"] = "<a&b>";
  v["a"] = json::Value::array();
  v["n"] = nullptr;
  EXPECT_EQ(json::Marshal(v), R"({"b":"\u003ca\u0026b\u003e","a":[],"n":null})");
  EXPECT_EQ(json::Marshal(v, 2), "{\n  \"b\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": [],\n  \"n\": null\n}");
  auto bad = json::Parse("{\"a\":");
  EXPECT_FALSE(bad);
  auto good = json::Parse(R"({"Drive_ID":"x","n":null})");
  ASSERT_TRUE(good);
  // Member names match without regard to case. A null counts as absent and gives the default, but
  // a string where a boolean is wanted fails.
  EXPECT_EQ(*json::GetString(*good, "drive_id"), "x");
  EXPECT_EQ(*json::GetString(*good, "n", "dflt"), "dflt");
  EXPECT_FALSE(json::GetBool(*good, "drive_id"));
}

TEST(Files, AtomicWriteReplacesWholeWithMode) {
  // The process id keeps runs side by side apart, and remove_all clears what an earlier run with
  // the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(files::MkdirAll((dir / "a/b").string(), 0755));
  std::string p = (dir / "a/b/f.json").string();
  ASSERT_FALSE(files::WriteFileAtomic(p, "one"));
  ASSERT_FALSE(files::WriteFileAtomic(p, "two"));
  EXPECT_EQ(*files::ReadFile(p), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // No mode was passed to WriteFileAtomic, so this is its default: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // f.json is the only entry, so neither write left a helper file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
  // A missing parent folder is an error and is not created on the way.
  Error e = files::WriteFileAtomic((dir / "missing/f").string(), "x");
  EXPECT_TRUE(Is(e, ErrNotExist));
  std::filesystem::remove_all(dir);
}

TEST(Files, MkdirTempMakesANewPrivateFolder) {
  auto a = files::MkdirTemp("", "velmora-temp-");
  auto b = files::MkdirTemp("", "velmora-temp-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(HasPrefix(files::Base(*a), "velmora-temp-"));
  // The prefix is followed by six characters, and two calls with the same prefix give different
  // names.
  EXPECT_EQ(files::Base(*a).size(), std::string("velmora-temp-").size() + 6);
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto inside = files::MkdirTemp(*a, "x");
  ASSERT_TRUE(inside);
  EXPECT_EQ(files::Dir(*inside), *a);
  EXPECT_TRUE(Is(files::MkdirTemp(*a + "/missing", "x").error(), ErrNotExist));
  ASSERT_FALSE(files::RemoveAll(*a));
  ASSERT_FALSE(files::RemoveAll(*b));
}

TEST(Files, RemoveAllKeepsToItsTree) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("velmora-removeall-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tree/a/b");
  fs::create_directories(dir / "outside");
  ASSERT_FALSE(files::WriteFile((dir / "tree/a/b/f").string(), "x", 0600));
  ASSERT_FALSE(files::WriteFile((dir / "outside/keep").string(), "x", 0600));
  // This link leads out of the tree; following it would delete outside/keep.
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link");
  ::chmod((dir / "tree/a/b").c_str(), 0500);  // a read-only folder inside is emptied too
  ASSERT_FALSE(files::RemoveAll((dir / "tree").string()));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep")) << "links are removed, not followed";
  EXPECT_FALSE(files::RemoveAll((dir / "tree").string())) << "a missing path is no error";
  // outside/.. is dir itself. A path that ends in ".." is refused, and the next line checks that
  // nothing was deleted.
  EXPECT_TRUE(Is(files::RemoveAll((dir / "outside/..").string()), ErrInvalid));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));
  fs::remove_all(dir);

  // CheckName accepts one path component. Three dots are an ordinary name, unlike "." and "..",
  // which lead to other folders.
  EXPECT_FALSE(files::CheckName("tsy-acct-1"));
  EXPECT_FALSE(files::CheckName("..."));
  for (std::string_view bad : {"", ".", "..", "a/b", "/"}) EXPECT_TRUE(Is(files::CheckName(bad), ErrInvalid)) << bad;
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "a".
  EXPECT_EQ(files::CheckName(std::string_view("a\0b", 3)).message(), "contains NUL");
}

TEST(Log, RecordFormat) {
  auto t = std::chrono::system_clock::from_time_t(0);
  std::string line = log::FormatRecord(t, log::Level::kInfo, "health state changed",
                                       {{"from", "starting"}, {"to", "offline"}, {"err", Error::New("dial tcp: x y")},
                                        {"n", 3}, {"ok", true}, {"empty", ""}});
  // Values are quoted only where they need it: those with spaces and the empty one are, "starting"
  // and 3 are not.
  EXPECT_NE(line.find(" level=INFO msg=\"health state changed\" from=starting to=offline err=\"dial tcp: x y\" n=3 "
                      "ok=true empty=\"\""),
            std::string::npos)
      << line;
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  auto mem = std::make_shared<log::MemoryWriter>();
  log::Logger l(mem, log::Level::kInfo);
  l.Debug("dropped");
  l.Warn("kept", {{"err", Error()}});
  // Debug is below the logger's level, so the warning is the only line. An empty Error is written
  // as <nil>.
  ASSERT_EQ(mem->Lines().size(), 1u);
  EXPECT_NE(mem->Lines()[0].find("level=WARN msg=kept err=<nil>"), std::string::npos);
}

TEST(Process, LookPathBesideFindsOwnFolderFirst) {
  auto self = process::Executable();
  ASSERT_TRUE(self) << self.error().message();
  // The test binary must be called base_test, both here and for the lookup below.
  EXPECT_EQ(files::Base(*self), "base_test");
  // Our own folder is searched before PATH, which does not hold it.
  auto beside = process::LookPathBeside("base_test");
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(*beside, *self);
  // Anything else comes from PATH.
  auto sh = process::LookPathBeside("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, *process::LookPath("sh"));
  EXPECT_TRUE(Is(process::LookPathBeside("velmora-no-such-program").error(), ErrNotExist));
}

// The nearest enclosing folder ending in .app is the bundle: B.app wins over the A.app around it,
// while an .appex does not count and the search goes on outwards. Without a bundle the result is
// empty, and a relative path stays relative.
TEST(Process, BundlePathOfExecutable) {
  struct Case {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/opt/Velmora.app/Contents/MacOS/velmora", "/opt/Velmora.app"},
      {"/opt/V.app/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider", "/opt/V.app"},
      {"/opt/A.app/Contents/MacOS/B.app/Contents/MacOS/v", "/opt/A.app/Contents/MacOS/B.app"},
      {"build/V.app/velmora", "build/V.app"},
      {"/usr/local/bin/velmora", ""},
      {"velmora", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(process::BundlePathOf(c.executable), c.bundle) << c.executable;
}

TEST(Process, RunKeepsStandardErrorApartLineByLine) {
  process::Options opts;
  std::vector<std::string> lines;
  // Setting this callback is enough to keep standard error out of output.
  opts.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
  process::Output out;
  Error e = process::Run(Context::Background(),
                         {"sh", "-c", "echo out1; printf 'e1\\ne2\\r\\n' >&2; echo out2; printf tail >&2; exit 2"},
                         &out, opts);
  EXPECT_EQ(e.message(), "exit status 2");
  EXPECT_EQ(out.output, "out1\nout2\n");
  // err holds the bytes as they came, while the callback gets lines without "\n" or "\r\n". The
  // last piece, "tail", is delivered although no newline ends it.
  EXPECT_EQ(out.err, "e1\ne2\r\ntail");
  EXPECT_EQ(lines, (std::vector<std::string>{"e1", "e2", "tail"}));
  // A program that does not start leaves the exit fields untouched.
  process::Options split;
  split.split_stderr = true;
  EXPECT_TRUE(process::Run(Context::Background(), {"velmora-no-such-program"}, &out, split));
  // The run before ended with status 2, so -1 shows that out does not keep an earlier result.
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.signal, 0);
}

TEST(Process, ChildStderrOnlyPipeAndLookPathIn) {
  process::StartOptions so;
  // Only standard error goes to the pipe, so "to-out" must not appear in what is read.
  so.stdio = process::Stdio::kStderr;
  auto c = process::Child::Start({"sh", "-c", "echo to-out; echo to-err >&2"}, so);
  ASSERT_TRUE(c);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read((*c)->OutputFd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "to-err\n");
  EXPECT_FALSE((*c)->Wait());

  auto dir = std::filesystem::temp_directory_path() / ("velmora-lookin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "prog");  // a folder of that name is passed over
  std::filesystem::create_directories(dir / "y");
  ASSERT_FALSE(files::WriteFile((dir / "y" / "prog").string(), "#!/bin/sh\n", 0755));
  // A folder that does not exist is passed over too.
  auto found = process::LookPathIn("prog", dir.string() + ":" + (dir / "x").string() + ":" + (dir / "y").string());
  // The search has to pass over two entries, the folder dir/prog and the absent x, before it
  // reaches the file in y.
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (dir / "y" / "prog").string());
  // Here the folder called prog is the only match by name, and it does not count.
  EXPECT_TRUE(Is(process::LookPathIn("prog", dir.string()).error(), ErrNotExist));
  std::filesystem::remove_all(dir);
}

TEST(Base64, GoFormsAndStrictness) {
  // The bytes FB FF BF split into 62, 63, 62, 63, the two values for which the alphabets differ:
  // "+/+/" in one and "-_-_" in the other.
  struct Case {
    std::string data, std, raw_std, url, raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.data, base64::kStdEncoding), c.std);
    EXPECT_EQ(base64::Encode(c.data, base64::kRawStdEncoding), c.raw_std);
    EXPECT_EQ(base64::Encode(c.data, base64::kURLEncoding), c.url);
    EXPECT_EQ(base64::Encode(c.data, base64::kRawURLEncoding), c.raw_url);
    EXPECT_EQ(*base64::Decode(c.std, base64::kStdEncoding), c.data);
    EXPECT_EQ(*base64::Decode(c.raw_std, base64::kRawStdEncoding), c.data);
    EXPECT_EQ(*base64::Decode(c.url, base64::kURLEncoding), c.data);
    EXPECT_EQ(*base64::Decode(c.raw_url, base64::kRawURLEncoding), c.data);
  }
  EXPECT_EQ(*base64::Decode("Zm9v\r\nYmFy", base64::kStdEncoding), "foobar");  // line ends skipped
  // Covered are missing, unwanted, short and surplus padding, a lone character, data after
  // padding, and characters from the other alphabet or from none.
  const std::pair<std::string, base64::Encoding> bad[] = {
      {"Zg", base64::kStdEncoding},       {"Zg==", base64::kRawStdEncoding}, {"Zg=", base64::kStdEncoding},
      {"Z", base64::kRawStdEncoding},     {"Zg==Zg==", base64::kStdEncoding}, {"-_8=", base64::kStdEncoding},
      {"+/8=", base64::kURLEncoding},     {"{\"a\"}", base64::kRawURLEncoding}, {"Zm9v=", base64::kStdEncoding},
  };
  for (const auto& [text, enc] : bad) EXPECT_FALSE(base64::Decode(text, enc)) << text;
  // The four good characters take positions 0 to 3, so the "!" is byte 4.
  EXPECT_EQ(base64::Decode("Zm9v!", base64::kStdEncoding).error().message(), "illegal base64 data at input byte 4");
}

TEST(Time, RFC3339) {
  using namespace std::chrono;
  auto t = ParseRFC3339("2026-12-17T05:21:52.583192603Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-17T05:21:52.583192603Z");
  auto off = ParseRFC3339("2026-12-17T06:21:52.5+01:00");
  ASSERT_TRUE(off);
  // 06:21:52.5 at one hour ahead of UTC is 05:21:52.5. Output is in UTC, and the fraction has no
  // trailing zeros.
  EXPECT_EQ(FormatRFC3339(*off), "2026-12-17T05:21:52.5Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("1970-01-01T00:00:00Z")), "1970-01-01T00:00:00Z");
  // Dates outside the range of SysTime are moved to its nearest end and do not fail.
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), SysTime::min());
  EXPECT_EQ(*ParseRFC3339("9999-12-31T23:59:59Z"), SysTime::max());
  // Month 13 and 30 February have the right shape, so the calendar is checked as well as the
  // format.
  for (const char* bad : {"", "2026-12-17", "2026-12-17T05:21:52", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-17T05:21:52.Z", "2026-12-17T05:21:52Zjunk", "2026-12-17 05:21:52Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  EXPECT_EQ(ParseRFC3339("x").error().message(), "parsing time \"x\" as RFC 3339: bad format");
  auto now = SysTime(seconds(1000));
  // The result is the first time minus the second, 1100 - 1000. At the extremes it stops at the
  // ends of Duration, where a plain subtraction would overflow.
  EXPECT_EQ(Until(SysTime(seconds(1100)), now), seconds(100));
  EXPECT_EQ(Until(SysTime::min(), now), Duration::min());
  EXPECT_EQ(Until(SysTime::max(), SysTime::min()), Duration::max());
}
