/*
 * Checks the presenter against an in-memory extension: paths are walked to inodes, folders listed
 * and files opened, then the errno, the log text and the number of calls that reached the
 * extension are compared. The fixture holds one small tree and one memory log; each test makes its
 * own presenter over them, often with limits cut to zero or to milliseconds. Tests that hold the
 * extension first walk the paths they need, since a look-up that has to list would then get no
 * answer. Call counters read around a step show what was answered without the extension.
 */
#include "locations/presenter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "extension/extension.h"
#include "locations/testing/fake_extension.h"

namespace velmora::locations {
namespace {

using testing::FakeExtension;
using namespace std::chrono_literals;

// Reads with pread from offset 0, so the descriptor's own position plays no part and contents
// shared by several opens can be read again. A failed read gives an empty string.
std::string ReadAll(const OpenFile& f) {
  std::string out(static_cast<size_t>(f.contents->Size()), '\0');
  ssize_t n = ::pread(f.contents->Fd(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

class PresenterTest : public ::testing::Test {
 protected:
  // The order of adding is the order of listing. With two items to a page, the root's three items
  // and the four in Docs take two pages each.
  void SetUp() override {
    ext_->AddFolder("Docs");
    ext_->AddFile("Docs/a.txt", "alpha", "a1");
    ext_->AddFile("Docs/b.txt", "bravo", "b1");
    ext_->AddFile("Docs/c.txt", "charlie", "c1");
    ext_->AddFolder("Docs/Deep");
    ext_->AddFile("Docs/Deep/d.txt", "delta", "d1");
    ext_->AddFile("top.txt", "top", "t1");
    ext_->AddFolder("Slow");
    ext_->AddFile("Slow/s.txt", "slow", "s1");
  }
  // Answers still being given end before the test does.
  void TearDown() override { ext_->WaitIdle(); }
  // Sets only the name and the log, so a test passes just the limits it cares about. The name
  // begins the paths in the log lines that the tests look for.
  std::shared_ptr<Presenter> Make(PresenterOptions o = {}) {
    o.name = "Team Files";
    o.log = fileprovider::SystemLog(log_, "test", "location");
    return Presenter::Make(ext_, o);
  }
  // Resolves a path with one look-up per component, starting at the root. For "Docs/a.txt" the
  // slash is at 4, so "Docs" is looked up; start is then 5 and "a.txt" is taken up to the end of
  // the path. A failed look-up fails the test and returns an empty entry; an empty path returns
  // the root.
  Entry Walk(Presenter& p, const std::string& path) {
    Ino at = kRootIno;
    Entry e{kRootIno, {}};
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      auto got = p.Lookup(ctx_, at, path.substr(start, slash - start));
      EXPECT_TRUE(got) << path << ": " << got.error().message();
      if (!got) return {};
      e = *got;
      at = e.ino;
      start = slash + 1;
    }
    return e;
  }
  bool Logged(const std::string& text) { return log_->Text().find(text) != std::string::npos; }

  // Declared before ext_, which is built from its path, and destroyed after it, so the folder
  // outlasts the fixture's hold on the extension.
  testutil::TempDir tmp_;
  std::shared_ptr<FakeExtension> ext_ = std::make_shared<FakeExtension>(tmp_.Dir());
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  Context ctx_ = Context::Background();
};

TEST_F(PresenterTest, ListsEveryPageAndFetchesNothingAheadOfUse) {
  auto p = Make();
  auto root = p->List(ctx_, kRootIno);
  ASSERT_TRUE(root) << root.error().message();
  std::vector<std::string> names;
  for (const auto& c : **root) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "top.txt", "Slow"}));
  Entry docs = Walk(*p, "Docs");
  EXPECT_TRUE(S_ISDIR(docs.attr.st_mode));
  EXPECT_EQ(docs.attr.st_mode & 0777, 0555u);
  auto listing = p->List(ctx_, docs.ino);
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)->size(), 4u);  // two pages of two
  // Both folders on the path have just been listed, so the walk below must leave this count as it
  // is.
  int pages = ext_->Pages();
  // A look-up answers from the young listing.
  Entry a = Walk(*p, "Docs/a.txt");
  EXPECT_EQ(ext_->Pages(), pages);
  EXPECT_TRUE(S_ISREG(a.attr.st_mode));
  EXPECT_EQ(a.attr.st_mode & 0777, 0444u);
  // Size and time come from the listed item: the five bytes of "alpha" and the fixed time the fake
  // gives its items.
  EXPECT_EQ(a.attr.st_size, 5);
  EXPECT_EQ(a.attr.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(a.attr.st_uid, ::getuid());
  EXPECT_EQ(ext_->Fetches(), 0);
  EXPECT_EQ(ext_->Items(), 0);

  auto missing = p->Lookup(ctx_, docs.ino, "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  auto under_file = p->Lookup(ctx_, a.ino, "x");
  EXPECT_EQ(ErrnoOf(under_file.error()), ENOTDIR);

  // The kernel forgets: the inode goes, the root stays.
  size_t known = p->InodeCount();
  // a.txt has been looked up successfully once, so forgetting one reference is enough to drop its
  // inode, and its number is stale from then on.
  p->Forget(a.ino, 1);
  EXPECT_EQ(p->InodeCount(), known - 1);
  EXPECT_EQ(ErrnoOf(p->GetAttr(a.ino).error()), ESTALE);
  p->Forget(kRootIno, 100);
  EXPECT_TRUE(p->GetAttr(kRootIno));
}

TEST_F(PresenterTest, ContentsAreFetchedOnceAndAgainWhenTheEtagChanges) {
  PresenterOptions o;
  o.fresh = 0s;  // every open asks for the item
  auto p = Make(o);
  Entry a = Walk(*p, "Docs/a.txt");
  auto first = p->Open(ctx_, a.ino, O_RDONLY);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ReadAll(*first), "alpha");
  EXPECT_FALSE(first->keep_cache);
  EXPECT_EQ(ext_->Fetches(), 1);

  auto second = p->Open(ctx_, a.ino, O_RDONLY);
  ASSERT_TRUE(second);
  EXPECT_EQ(ext_->Fetches(), 1) << "an unchanged file is not fetched again";
  EXPECT_TRUE(second->keep_cache);
  // The same object, not an equal copy: both opens share one fetched file, so there are two
  // holders to let go of below.
  EXPECT_EQ(second->contents, first->contents);

  ext_->Change("Docs/a.txt", "alpha, second edition", "a2");
  auto third = p->Open(ctx_, a.ino, O_RDONLY);
  ASSERT_TRUE(third);
  EXPECT_EQ(ext_->Fetches(), 2);
  EXPECT_EQ(ReadAll(*third), "alpha, second edition");
  EXPECT_FALSE(third->keep_cache);
  EXPECT_TRUE(third->direct_io) << "the kernel still holds the old size";
  // The file opened before the change keeps its bytes.
  EXPECT_EQ(ReadAll(*first), "alpha");
  // The path is taken while a holder is left; after the two resets the object is gone. The third
  // open holds another file.
  std::string old_path = first->contents->Path();
  first.value().contents.reset();
  second.value().contents.reset();
  EXPECT_FALSE(files::Exists(old_path)) << "the old version goes with its last holder";
  auto attr = p->GetAttr(a.ino);
  EXPECT_EQ(attr->st_size, 21);
}

TEST_F(PresenterTest, AFreshItemIsNotAskedForAgain) {
  auto p = Make();  // fresh: 2 s
  Entry b = Walk(*p, "Docs/b.txt");
  ASSERT_TRUE(p->Open(ctx_, b.ino, O_RDONLY));
  ASSERT_TRUE(p->Open(ctx_, b.ino, O_RDONLY));
  EXPECT_EQ(ext_->Items(), 0);
  EXPECT_EQ(ext_->Fetches(), 1);
}

TEST_F(PresenterTest, FailuresBecomeErrnosAndLogLines) {
  PresenterOptions o;
  o.fresh = 0s;
  auto p = Make(o);
  // Both inodes are learned before the removal, so the presenter still knows them when the
  // extension no longer does. Only the root was listed to find Slow, so listing Slow itself has to
  // ask.
  Entry c = Walk(*p, "Docs/c.txt");
  Entry slow = Walk(*p, "Slow");
  ext_->Remove("Docs/c.txt");
  auto gone = p->Open(ctx_, c.ino, O_RDONLY);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT);
  EXPECT_FALSE(Logged("c.txt")) << "no such item is not logged";

  ext_->Remove("Slow/s.txt");
  ext_->Remove("Slow");
  auto listing = p->List(ctx_, slow.ino);
  EXPECT_EQ(ErrnoOf(listing.error()), ENOENT);

  // The URL error domain alone does not decide: its timeout code becomes ETIMEDOUT, another code
  // of the same domain EIO. The provider's own error and the plain one end as EIO too.
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {fileprovider::NoSuchItem(), ENOENT},
      {extension::Extension::ReadOnlyError(), EROFS},
      {Error::Wrap(fileprovider::NewError("VelmoraProvider.GraphError", 1, "graph: 500"), "fetch"), EIO},
      {Error::FromErrno(ETIMEDOUT, "no answer"), ETIMEDOUT},
      {fileprovider::NewError(fileprovider::kURLErrorDomain, fileprovider::kURLTimedOut, "download: timed out"),
       ETIMEDOUT},
      {fileprovider::NewError(fileprovider::kURLErrorDomain, -1004, "cannot connect"), EIO},
      {Error::New("plain"), EIO},
  };
  for (const auto& k : cases) EXPECT_EQ(ErrnoOf(k.err), k.want) << k.err.message();
}

TEST_F(PresenterTest, AHungExtensionAnswersETIMEDOUTAndOthersGoOn) {
  PresenterOptions o;
  o.fresh = 0s;
  o.timeouts.page = 300ms;
  o.timeouts.item = 300ms;
  o.timeouts.fetch = 300ms;
  o.failure_ttl = 0s;  // each request below asks the extension
  auto p = Make(o);
  Entry d = Walk(*p, "Docs/Deep/d.txt");
  ext_->Hold();
  auto t0 = Clock::now();
  auto open = p->Open(ctx_, d.ino, O_RDONLY);
  ASSERT_FALSE(open);
  EXPECT_EQ(ErrnoOf(open.error()), ETIMEDOUT);
  auto list = p->List(ctx_, kRootIno);
  EXPECT_EQ(ErrnoOf(list.error()), ETIMEDOUT);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(Logged("fetch Team Files/Docs/Deep/d.txt: fetch: no answer in time"));

  // A request whose context ends stops waiting.
  auto [short_ctx, cancel] = WithCancel(ctx_);
  // Cancels only once the request is counted as waiting, and then well within the 300 ms page
  // limit, so the wait ends with EINTR and not with ETIMEDOUT.
  std::thread stop([c = cancel, p] {
    while (p->Waiting() < 1) std::this_thread::sleep_for(1ms);  // the listing waits
    c();
  });
  auto interrupted = p->List(short_ctx, kRootIno);
  stop.join();
  EXPECT_EQ(ErrnoOf(interrupted.error()), EINTR);

  // Answers that arrive late are dropped; the next request asks again and is answered.
  ext_->Release();
  auto again = p->Open(ctx_, d.ino, O_RDONLY);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ReadAll(*again), "delta");
}

TEST_F(PresenterTest, AFailedListingAnswersTheLookUpsRightAfterIt) {
  PresenterOptions o;
  o.timeouts.page = 300ms;
  o.listing_ttl = 0s;  // every look-up lists
  o.failure_ttl = 1h;
  auto p = Make(o);
  Walk(*p, "top.txt");
  ext_->Hold();
  auto first = p->Lookup(ctx_, kRootIno, "top.txt");
  EXPECT_EQ(ErrnoOf(first.error()), ETIMEDOUT);
  // The fake counts a page request even while it holds the answer, so an equal count shows that
  // the second look-up sent none.
  const int pages = ext_->Pages();
  auto second = p->Lookup(ctx_, kRootIno, "top.txt");  // as the kernel repeats a failed revalidation
  EXPECT_EQ(ErrnoOf(second.error()), ETIMEDOUT);
  EXPECT_EQ(ext_->Pages(), pages) << "the repeated look-up did not wait again";
  ext_->Release();
  // Without this the failure would be remembered for the hour of failure_ttl, though the extension
  // answers again.
  p->Refresh();  // the next request asks again
  EXPECT_TRUE(p->Lookup(ctx_, kRootIno, "top.txt"));
}

TEST_F(PresenterTest, ConcurrentOpensShareOneFetchAndASlowFetchBlocksNoListing) {
  auto p = Make();
  Entry s = Walk(*p, "Slow/s.txt");
  Entry docs = Walk(*p, "Docs");
  // Only fetches are held, so the listing of Docs further down can be answered while the four
  // openers wait.
  ext_->Hold(/*fetches_only=*/true);
  std::vector<std::thread> openers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    openers.emplace_back([&] {
      auto f = p->Open(ctx_, s.ino, O_RDONLY);
      if (f && ReadAll(*f) == "slow") ok++;
    });
  }
  // Every opener waits for the extension: none started a fetch of its own.
  while (p->Waiting() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ext_->Fetches(), 1);
  // Another folder is listed while the fetch waits.
  auto listing = p->List(ctx_, docs.ino);
  EXPECT_TRUE(listing);
  EXPECT_EQ(ok, 0);
  ext_->Release();
  for (auto& t : openers) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(ext_->Fetches(), 1);
}

TEST_F(PresenterTest, WritesAreRefusedByTheExtensionAndLogged) {
  auto p = Make();
  Entry a = Walk(*p, "Docs/a.txt");
  Entry docs = Walk(*p, "Docs");
  // The calls are made while the table is built, in its order; the loop after it only compares
  // their errors.
  struct Case {
    const char* what;
    Error err;
  } cases[] = {
      {"create", p->RefuseCreate(ctx_, docs.ino, "new.txt", false)},
      {"mkdir", p->RefuseCreate(ctx_, docs.ino, "New", true)},
      {"modify", p->RefuseModify(ctx_, a.ino)},
      {"delete", p->RefuseDelete(ctx_, docs.ino, "a.txt")},
      {"open for writing", p->Open(ctx_, a.ino, O_WRONLY).error()},
      {"truncate", p->Open(ctx_, a.ino, O_RDONLY | O_TRUNC).error()},
      {"access", p->Access(a.ino, W_OK)},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoOf(c.err), EROFS) << c.what;
  // Seven refusals, six calls: the access check is answered without asking the extension.
  EXPECT_EQ(ext_->Writes(), 6);
  EXPECT_EQ(ErrnoOf(p->RefuseDelete(ctx_, docs.ino, "missing.txt")), ENOENT);
  EXPECT_TRUE(Logged("create Team Files/Docs/new.txt: Velmora drives are read-only for now."));
  EXPECT_TRUE(Logged("delete Team Files/Docs/a.txt: Velmora drives are read-only for now."));
  // An Error converts to true when it holds a failure, so false here means that access is granted.
  EXPECT_FALSE(p->Access(a.ino, R_OK));
  EXPECT_EQ(ErrnoOf(p->Access(a.ino, X_OK)), EACCES);
  EXPECT_FALSE(p->Access(docs.ino, R_OK | X_OK));
  EXPECT_EQ(ext_->Fetches(), 0);
}

TEST_F(PresenterTest, AnExpiredAnchorRefreshesAndAnUnchangedOneDoesNot) {
  auto p = Make();
  Walk(*p, "Docs/a.txt");
  Invalidation inv;
  auto same = p->CheckChanges(ctx_, &inv);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_TRUE(inv.inodes.empty());

  // The anchor the presenter holds no longer matches, which the fake answers as expired; the
  // presenter then reports every inode it knows as changed.
  ext_->SetAnchor("anchor-2");
  int pages = ext_->Pages();
  auto changed = p->CheckChanges(ctx_, &inv);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(inv.inodes.size(), p->InodeCount());
  bool named = false;
  for (const auto& [parent, name] : inv.names) named |= name == "a.txt";
  EXPECT_TRUE(named);
  // The next look-up lists again; the anchor now held is the new one.
  Walk(*p, "Docs/a.txt");
  // The listings from the first walk were dropped with the old anchor, so this walk had to ask for
  // pages.
  EXPECT_GT(ext_->Pages(), pages);
  auto after = p->CheckChanges(ctx_, &inv);
  EXPECT_FALSE(*after);
}

TEST_F(PresenterTest, NamesAFolderCannotShowAreLeftOutAndLoggedOnce) {
  // The two sides of the limit: a name of 255 bytes is shown, one of 256 is left out.
  const std::string longest(255, 'l'), too_long(256, 'l');
  ext_->AddNamed("Docs", "x1", "a.txt");  // a second a.txt
  ext_->AddNamed("Docs", "x2", "..");
  ext_->AddNamed("Docs", "x3", "");
  ext_->AddNamed("Docs", "x4", "we]ird #1 %20.txt");
  ext_->AddNamed("Docs", "x5", "caf\xe9.txt");        // not UTF-8
  ext_->AddNamed("Docs", "x6", "\xed\xb2\x80x.txt");  // a lone surrogate as the server sent it
  ext_->AddNamed("Docs", "x7", too_long);
  ext_->AddNamed("Docs", "x8", longest);
  auto p = Make();
  Entry docs = Walk(*p, "Docs");
  auto names = [&] {
    auto listing = p->List(ctx_, docs.ino);
    EXPECT_TRUE(listing);
    std::vector<std::string> out;
    if (listing)
      for (const auto& c : **listing) out.push_back(c.name);
    return out;
  };
  // Docs had four items and eight were added; six of those cannot be shown, which leaves six.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "Deep", "we]ird #1 %20.txt", longest}));
  EXPECT_EQ(names().size(), 6u);  // listed again: nothing new to log
  const std::vector<std::string> lines = {
      "list Team Files/Docs: left out \"a.txt\": a second item of that name",
      "list Team Files/Docs: left out \"..\": not a usable file name",
      "list Team Files/Docs: left out \"\": not a usable file name",
      "list Team Files/Docs: left out \"caf\\xe9.txt\": not valid UTF-8",
      "list Team Files/Docs: left out \"\\xed\\xb2\\x80x.txt\": not valid UTF-8",
      "list Team Files/Docs: left out \"" + too_long + "\": longer than 255 bytes",
  };
  const std::string text = log_->Text();
  for (const auto& line : lines) {
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << text;
    // Searching from one past the first hit finds only a repeat. For a line that is missing, npos
    // + 1 wraps to 0 and the whole text is searched, again without a hit.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged once: " << line;
  }
  EXPECT_EQ(text.find('\xe9'), std::string::npos) << "no raw bytes in the log";
}

TEST_F(PresenterTest, AListingThatNeverEndsStopsAtItsLimits) {
  ext_->AddEndless("Endless");
  struct Case {
    std::string name;
    PresenterOptions opts;
    std::string error;
  };
  PresenterOptions pages, items, bytes;
  pages.max_pages = 50;
  items.max_items = 31;
  bytes.max_listing_bytes = 2000;
  const std::vector<Case> cases = {
      {"pages", pages, "the listing does not end: more than 50 pages"},
      {"items", items, "the listing does not end: more than 31 items"},
      {"bytes", bytes, "the listing does not end: its items hold more than 2000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Make(c.opts);
    const int before = ext_->Pages();
    Entry dir = Walk(*p, "Endless");
    auto got = p->List(ctx_, dir.ino);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrnoOf(got.error()), EIO);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(Logged("list Team Files/Endless: " + c.error)) << log_->Text();
    // Fifty pages of Endless at most, and two for the root, which now has four items and is listed
    // anew by each case's presenter.
    EXPECT_LE(ext_->Pages() - before, 52);
  }
  // The default limits: 1,000 pages of 200 items are read, the next one is not asked for.
  auto p = Make();
  Entry dir = Walk(*p, "Endless");
  // Raised after the walk, so the root is still read in pages of two; the count taken next covers
  // the pages of Endless alone.
  ext_->page_size = 200;
  const int before = ext_->Pages();
  auto got = p->List(ctx_, dir.ino);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the listing does not end: more than 1000 pages");
  EXPECT_EQ(ext_->Pages() - before, 1000);
}

TEST_F(PresenterTest, AListingNobodyWaitsForStopsAtItsNextPage) {
  ext_->AddEndless("Endless");
  auto p = Make();
  Entry dir = Walk(*p, "Endless");
  auto [ctx, cancel] = WithCancel(Context::Background());
  const int before = ext_->Pages();
  std::thread lister([&, ctx = ctx] {
    auto got = p->List(ctx, dir.ino);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrnoOf(got.error()), EINTR);
  });
  // Lets the listing get 20 pages far before it is cancelled; the 20 s end keeps a stalled listing
  // from hanging the test.
  for (auto end = Clock::now() + 20s; ext_->Pages() - before < 20 && Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  cancel();  // the reader leaves (Ctrl-C)
  lister.join();
  // A page already asked for may still be answered after the reader has left, so the count is read
  // only when the tasks are done.
  ext_->WaitIdle();
  const int stopped = ext_->Pages();
  EXPECT_LT(stopped - before, 5000) << "the listing stopped long before its limits";
  ext_->WaitIdle();
  EXPECT_EQ(ext_->Pages(), stopped) << "no page is asked for once nobody waits";
  EXPECT_EQ(p->Waiting(), 0);
  // A new request lists anew.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread again([&, ctx2 = ctx2] { (void)p->List(ctx2, dir.ino); });
  for (auto end = Clock::now() + 20s; ext_->Pages() == stopped && Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(ext_->Pages(), stopped);
  cancel2();
  again.join();
  ext_->WaitIdle();
}

TEST_F(PresenterTest, ANameIsFoundInEitherNormalizationForm) {
  // Two spellings of one visible name: the accented letter as the single code point U+00E9, or as
  // a plain e followed by the combining U+0301.
  const std::string nfc = "Caf\u00e9.txt", nfd = "Cafe\u0301.txt";
  ext_->AddNamed("Docs", "x-nfd", nfd);          // as the server keeps it
  ext_->AddNamed("Docs", "x-ohm", "\u2126.txt");  // OHM SIGN: its NFC form is GREEK CAPITAL OMEGA
  ext_->AddNamed("Docs", "x-both", "Z\u00fcrich");  // both forms listed: each finds its own
  ext_->AddNamed("Docs", "x-both-nfd", "Zu\u0308rich");
  auto p = Make();
  Entry docs = Walk(*p, "Docs");
  struct Case {
    std::string name;
    std::string id;  // empty: no such item
  } cases[] = {
      {nfd, "x-nfd"},
      {nfc, "x-nfd"},
      {"\u03a9.txt", "x-ohm"},
      {"Z\u00fcrich", "x-both"},
      {"Zu\u0308rich", "x-both-nfd"},
      {"Cafe.txt", ""},
      {"caf\u00e9.txt", ""},  // case still matters
  };
  for (const auto& c : cases) {
    auto got = p->Lookup(ctx_, docs.ino, c.name);
    if (c.id.empty()) {
      EXPECT_EQ(ErrnoOf(got.error()), ENOENT) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    auto st = p->GetAttr(got->ino);
    ASSERT_TRUE(st);
    EXPECT_EQ(p->Lookup(ctx_, docs.ino, c.name)->ino, got->ino);
    auto listing = p->List(ctx_, docs.ino);
    ASSERT_TRUE(listing);
    // A look-up gives an inode number, not an identifier, so the listing is searched for the child
    // with that number. No match leaves id empty, which fails the comparison.
    std::string id;
    for (const auto& child : **listing)
      if (p->InoOf(child) == got->ino) id = child.item->Identifier();
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST_F(PresenterTest, ClosedContentsBeyondTheLimitAreDropped) {
  PresenterOptions o;
  o.cache_bytes = 8;  // two of the five-byte files do not fit
  auto p = Make(o);
  Entry a = Walk(*p, "Docs/a.txt");
  Entry b = Walk(*p, "Docs/b.txt");
  {
    // Both are open at once and hold 10 bytes against a limit of 8; they are closed at the end of
    // this block.
    auto fa = p->Open(ctx_, a.ino, O_RDONLY);
    auto fb = p->Open(ctx_, b.ino, O_RDONLY);
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(p->ContentsCount(), 2u) << "open files are never dropped";
  }
  Entry c = Walk(*p, "Docs/c.txt");
  auto fc = p->Open(ctx_, c.ino, O_RDONLY);
  ASSERT_TRUE(fc);
  // The seven bytes of "charlie" and the five of either older file make 12, still over 8, so both
  // closed files go.
  EXPECT_EQ(p->ContentsCount(), 1u);
  auto fa = p->Open(ctx_, a.ino, O_RDONLY);
  ASSERT_TRUE(fa);
  EXPECT_EQ(ReadAll(*fa), "alpha");
  EXPECT_EQ(ext_->Fetches(), 4) << "a was dropped when c was kept";
  fa.value().contents.reset();
  fc.value().contents.reset();
  ext_->WaitIdle();  // the answers' tasks hold what they delivered until they end
  p.reset();
  int left = 0;
  for (const auto& name : {"fetched-1", "fetched-2", "fetched-3", "fetched-4"}) left += files::Exists(tmp_.Path(name));
  EXPECT_EQ(left, 0) << "the presenter's end removes every fetched file";
}

}  // namespace
}  // namespace velmora::locations
