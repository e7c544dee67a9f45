// The rules of the shell that need no window: `-show` names, the first page,
// the tray menu, status dots and the nesting of the App's locks.
#include <gtest/gtest.h>

#include <thread>

#include "app/shell/locks.h"
#include "app/shell/show.h"
#include "app/shell/status.h"
#include "app/shell/tray_menu.h"

using namespace velmora;
using namespace velmora::app;

namespace {

TEST(ParseShow, Names) {
  // ShowTarget compares all its fields, so each row fixes page, step and flag together. The rows
  // with a leading space or an extra letter show that names are neither trimmed nor matched by
  // their beginning.
  struct Case {
    const char* name;
    ShowTarget want;
  } cases[] = {
      {"add:1", {"add", 0, false}},
      {"ADD:2", {"add", 1, false}},
      {"add:3", {"add", 2, false}},
      {"add:0", {"add", std::nullopt, false}},
      {"add:4", {"add", std::nullopt, false}},
      {"add:12", {"add", std::nullopt, false}},
      {"add:", {"add", std::nullopt, false}},
      {"add: 2", {"add", std::nullopt, false}},
      {"add", {"add", std::nullopt, false}},
      {"Drive", {"drives", std::nullopt, true}},
      {"drives", {"drives", std::nullopt, false}},
      {"account", {"accounts", std::nullopt, false}},
      {"Accounts", {"accounts", std::nullopt, false}},
      {"SETTINGS", {"settings", std::nullopt, false}},
      {"start", {"welcome", std::nullopt, false}},
      {"welcome", {"welcome", std::nullopt, false}},
      {"xyz", {"", std::nullopt, false}},
      {"", {"", std::nullopt, false}},
      {" drives", {"", std::nullopt, false}},
      {"adds", {"", std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseShow(c.name), c.want) << c.name;
}

TEST(FirstPage, FollowsAccountsThenDrives) {
  config::Config none;
  EXPECT_EQ(FirstPage(none), "welcome");

  // A missing account outweighs an existing drive, because FirstPage looks at the accounts first.
  config::Config drive_only;  // a drive of the era before accounts
  drive_only.profiles.push_back(config::Default());
  EXPECT_EQ(FirstPage(drive_only), "welcome");

  config::Config account_only;
  account_only.accounts.push_back({.id = "a1", .name = "Ada"});
  EXPECT_EQ(FirstPage(account_only), "add");

  config::Config both = account_only;
  both.profiles.push_back(config::Default());
  EXPECT_EQ(FirstPage(both), "drives");
}

// Flattens a menu to one string per item, so that a whole layout can be compared at once; a
// separator becomes "--" whatever its label.
std::vector<std::string> Labels(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.separator ? "--" : i.label);
  return out;
}

TEST(TrayMenu, UpdateEntryOnlyWithAnIdleRelease) {
  using L = std::vector<std::string>;
  EXPECT_EQ(Labels(TrayMenu("0.3.3", {})), (L{"Velmora 0.3.3", "--", "Open", "--", "Quit"}));
  EXPECT_EQ(Labels(TrayMenu("0.3.3", {.release = "0.4.0"})),
            (L{"Velmora 0.3.3", "--", "Open", "Update to 0.4.0\u2026", "--", "Quit"}));
  // The same release with busy set gives the menu without the update entry, so a known release
  // alone is not enough.
  EXPECT_EQ(Labels(TrayMenu("0.3.3", {.release = "0.4.0", .busy = true})),
            (L{"Velmora 0.3.3", "--", "Open", "--", "Quit"}));

  // The indexes below follow the layout checked above: 0 is the title, 1 a separator, 2 Open and 3
  // the update entry.
  auto items = TrayMenu("0.3.3", {.release = "0.4.0"});
  EXPECT_TRUE(items[0].disabled);
  EXPECT_EQ(items[2].action, TrayAction::kOpen);
  EXPECT_EQ(items[3].action, TrayAction::kUpdate);
  EXPECT_FALSE(items[3].disabled);
  EXPECT_EQ(items.back().action, TrayAction::kQuit);
  EXPECT_TRUE(items.back().quit_item);
  // Only the last item may carry the quit mark. Writing i + 1 < size() avoids size() - 1, which
  // would wrap round for an empty list.
  for (size_t i = 0; i + 1 < items.size(); i++) EXPECT_FALSE(items[i].quit_item) << i;
}

TEST(StatusFor, HealthStates) {
  EXPECT_EQ(StatusFor(health::State::kStarting), Status::kUnknown);
  EXPECT_EQ(StatusFor(health::State::kOnline), Status::kOnline);
  EXPECT_EQ(StatusFor(health::State::kDegraded), Status::kDegraded);
  EXPECT_EQ(StatusFor(health::State::kOffline), Status::kOffline);
  EXPECT_EQ(StatusFor(health::State::kSignedOut), Status::kUnknown);
  // A number outside the named states takes the default branch of StatusFor.
  EXPECT_EQ(StatusFor(static_cast<health::State>(9)), Status::kUnknown);
}

// Collects forbidden nestings instead of aborting.
class Nestings {
 public:
  Nestings() {
    // The handler keeps a pointer to this object, so the object must stay where it is until its
    // destructor puts the old handler back.
    old_ = SetNestingHandler([this](LockId outer, LockId inner) {
      seen.push_back(std::string(LockName(outer)) + ">" + std::string(LockName(inner)));
    });
  }
  ~Nestings() { SetNestingHandler(old_); }
  std::vector<std::string> seen;

 private:
  NestingHandler old_;
};

TEST(Locks, OnlyMainThenIconOrHealthMayNest) {
  // Must be in place before the first forbidden nesting, as the default handler would abort the
  // whole test program.
  Nestings n;
  AppMutex mu(LockId::kMain), icon(LockId::kIcon), tok(LockId::kTokens), upd(LockId::kUpdate), rc(LockId::kRc);
  {
    std::lock_guard a(mu);
    {
      std::lock_guard b(icon);
      EXPECT_EQ(HeldLocks(), (std::vector<LockId>{LockId::kMain, LockId::kIcon}));
    }
    // The icon lock was released with the inner block, so only the main lock is held here and
    // nothing is reported.
    HeldScope health(LockId::kHealthRead);
    EXPECT_EQ(HeldLocks(), (std::vector<LockId>{LockId::kMain, LockId::kHealthRead}));
  }
  EXPECT_TRUE(HeldLocks().empty());
  EXPECT_TRUE(n.seen.empty());

  {
    // The handler just records and returns, so the second lock is really taken and both are
    // released as usual. One thread with distinct mutexes cannot block itself here.
    std::lock_guard a(mu);
    std::lock_guard b(tok);  // the settings must be copied out first
  }
  {
    std::lock_guard a(icon);
    std::lock_guard b(mu);  // the allowed pair, taken the wrong way round
  }
  {
    std::lock_guard a(upd);
    HeldScope health(LockId::kHealthRead);
  }
  {
    // Taking icon under mu is allowed. The health mark is then checked against both held locks:
    // the pair with mu passes and the pair with icon is reported, which adds one entry and not
    // two.
    std::lock_guard a(mu);
    std::lock_guard b(icon);
    HeldScope health(LockId::kHealthRead);  // each may nest under mu, not under the other
  }
  // One entry for each of the four blocks, in the order they ran, written as outer>inner.
  EXPECT_EQ(n.seen, (std::vector<std::string>{"mu>tokMu", "iconMu>mu", "updMu>health", "iconMu>health"}));
}

TEST(Locks, HeldPerThreadAndReleasedOutOfOrder) {
  Nestings n;
  AppMutex mu(LockId::kMain), rc(LockId::kRc);
  std::unique_lock a(mu);
  // Another thread holds nothing of ours.
  std::thread([&] {
    // The list is thread-local: the outer thread holds mu at this moment, yet this one starts
    // empty, so taking rc here is no nesting.
    EXPECT_TRUE(HeldLocks().empty());
    std::lock_guard b(rc);
  }).join();
  // Deferred, so rc is not entered yet; locking it at once would report mu>rcMu, since a still
  // holds mu.
  std::unique_lock b(rc, std::defer_lock);
  // Clears the guard's ownership too, so its destructor does not unlock mu a second time.
  a.unlock();
  b.lock();
  EXPECT_EQ(HeldLocks(), std::vector<LockId>{LockId::kRc});
  EXPECT_TRUE(n.seen.empty());
}

}  // namespace
