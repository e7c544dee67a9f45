// The Accounts page's logic in a running app: sign-in outcomes, the start-up
// check and adoption, sign-out and S3 storage, against fake services and a
// recording page.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/accounts/accounts.h"
#include "app/accounts/testing/fake_services.h"
#include "app/accounts/testing/fake_view.h"
#include "app/accounts/testing/harness.h"
#include "app/shell/testing/fake_form.h"

using namespace velmora;
using namespace velmora::app;
using namespace velmora::app::testing;

namespace {

// Runs an Accounts object inside a harnessed app whose services, page and dialogs are fakes that
// record what reaches them. A test sets results or faults on the fake services, calls Start, acts
// as the user through Ui, and then waits for a recorded line, since sign-ins and probes finish in
// background tasks. After that it compares the saved settings, the remotes, the service calls and
// the log. Start must come before Ui or either wait helper, because it creates the harness and the
// Accounts object they use. The fake services exist earlier, so a fault can already be in place
// when the app starts.
class AccountsTest : public ::testing::Test {
 protected:
  // Builds the app around the given settings and connects the page on the UI thread, as SetView
  // requires. The two refresh links stay unset and so do nothing; the other three write into the
  // fixture's fields.
  void Start(config::Config cfg = {}) {
    h_ = std::make_unique<AppHarness>(std::move(cfg));
    AccountLinks links;
    // Folds the flag into the text, so one comparison checks both arguments: "u-1 advance" means
    // the wizard was also told to go on to the folder step, a plain "u-1" that it was not.
    links.choose_account = [this](const std::string& id, bool advance) {
      chosen_ = id + (advance ? " advance" : "");
    };
    links.stop_sessions_for = [this](const std::string& id) { stopped_.push_back(id); };
    links.remove_token = [this](const std::string& remote) -> Error {
      removed_tokens_.push_back(remote);
      return {};
    };
    // The object has to be owned by a shared_ptr, since Accounts derives from
    // enable_shared_from_this. Links is captured by value, so the callback does not depend on this
    // function's local.
    h_->Start([this, links](App& a) { acc_ = std::make_shared<Accounts>(a, services_, links); });
    ASSERT_TRUE(h_->Ui([this] { acc_->SetView(&view_); }));
  }
  // Runs on the UI thread.
  void Ui(std::function<void()> f) { ASSERT_TRUE(h_->Ui(std::move(f))); }
  // Watches the page's own record. Lines stay there until view_.Clear(), so a test that repeats an
  // action clears first; otherwise the line of the earlier round would end the wait at once.
  bool UntilLine(const std::string& line) {
    return h_->Until([&] { return view_.Has(line); });
  }
  // Watches the record of the app's shell instead of the page's: page changes such as "page add"
  // and messages that begin with "error ".
  bool UntilUi(const std::string& line) { return h_->ui->WaitFor(line); }
  // Matches the whole recorded call, arguments included. The list is kept in a local so that both
  // ends of the search belong to the same vector.
  bool Called(const std::string& call) {
    std::vector<std::string> calls = services_->Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // Shared with the Accounts object, so changes a test makes between two actions reach the next
  // one.
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  FakeAccountsView view_;
  std::shared_ptr<Accounts> acc_;
  std::string chosen_;
  std::vector<std::string> stopped_, removed_tokens_;
  std::unique_ptr<AppHarness> h_;  // last: the app ends before what its tasks touch
};

// One account with one drive tied to it by the id "u-1". The fake sign-in yields the same id, so
// signing in replaces this account instead of adding a second. The kind is left out, and the tests
// expect such an account to be treated as a Microsoft one.
config::Config OneAccount() {
  config::Config c;
  c.accounts = {{.id = "u-1", .name = "Old", .email = "ada@example.com", .remote = "tsy-acct-7"}};
  config::Profile p = config::Default();
  p.label = "Team";
  p.backend = "graph";
  p.account = "u-1";
  c.profiles = {p};
  return c;
}

}  // namespace

TEST_F(AccountsTest, MicrosoftSignInStoresTheAccountAndOpensTheWizard) {
  Start();
  services_->urls = {"http://127.0.0.1:53682/auth?state=one", "http://127.0.0.1:53682/auth?state=two"};
  Ui([&] { acc_->SignInKind("microsoft"); });
  // The page change and the wizard's choice are waited for separately, because seeing the first
  // does not prove the second has run.
  ASSERT_TRUE(UntilUi("page add"));
  ASSERT_TRUE(h_->Until([&] { return chosen_ == "u-1 advance"; }));
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.accounts[0], (config::Account{.id = "u-1", .name = "Ada Lovelace", .email = "ada@example.com",
                                                .remote = "tsy-acct-1", .kind = "microsoft"}));
  EXPECT_EQ(services_->Remotes(), (std::set<std::string>{"tsy-acct-1"}));
  // The two trailing spaces are the empty client ID and secret: a Microsoft sign-in passes
  // neither, while the Google test below expects both in these places.
  EXPECT_EQ(services_->Calls().front(), "authorize onedrive  ");
  // The card went, the buttons came back, the new account shows.
  std::vector<std::string> lines = view_.Lines();
  EXPECT_EQ(lines[0], "accounts 0");
  EXPECT_EQ(lines[1], "add disabled");
  EXPECT_EQ(lines[6], "text " + std::string(kWaitingText));
  // The page's fields are written on the UI thread, so they are read there too.
  Ui([&] {
    EXPECT_FALSE(view_.card);
    EXPECT_EQ(view_.rows.size(), 1u);
  });
  EXPECT_TRUE(view_.Has("add enabled"));
  std::string log = h_->logs->Text();
  EXPECT_NE(log.find("msg=\"account signed in\" kind=microsoft email=ada@example.com remote=tsy-acct-1"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("at-1"), std::string::npos) << "the token reached the log";
}

// The account is recognised by its id, so it keeps its remote name and its drive while the name
// changes from "Old" to the one just reported.
TEST_F(AccountsTest, SigningInAgainKeepsTheRemoteAndClearsTheStatus) {
  Start(OneAccount());
  services_->remotes = {"tsy-acct-7"};
  Ui([&] {
    // The status map is shared with background tasks and is touched only under the app's mutex
    // here.
    std::lock_guard lk(h_->app->mu);
    h_->app->acct_status["u-1"] = "sign-in expired, add the account again";
  });
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(UntilUi("page add"));
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.accounts[0].remote, "tsy-acct-7");
  EXPECT_EQ(saved.accounts[0].name, "Ada Lovelace");
  EXPECT_EQ(saved.profiles.size(), 1u);
  auto calls = services_->Calls();
  auto del = std::find(calls.begin(), calls.end(), "delete tsy-acct-7");
  ASSERT_NE(del, calls.end());
  // Searching from the deletion onwards proves the order: the old remote of that name goes before
  // the new one is created with the fresh token.
  EXPECT_TRUE(std::find(del, calls.end(), R"(create onedrive tsy-acct-7 {"access_token":"at-1"} drive-1 business)") !=
              calls.end());
  Ui([&] {
    std::lock_guard lk(h_->app->mu);
    EXPECT_TRUE(h_->app->acct_status.empty());
  });
}

TEST_F(AccountsTest, CancelTimeOutAndReopen) {
  Start();
  // Holds the sign-in open, so that cancelling and the time limit meet one that is still running.
  services_->sign_in = FakeServices::SignIn::kWait;
  services_->urls = {"http://127.0.0.1:53682/auth?state=one", "http://127.0.0.1:53682/auth?state=two"};

  // The app opens the first address in the browser; Reopen opens the last one.
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(services_->WaitForSignIn());
  ASSERT_TRUE(UntilLine("reopen shown"));
  ASSERT_TRUE(h_->Until([&] { return Called("browser http://127.0.0.1:53682/auth?state=one"); }));
  Ui([&] { EXPECT_TRUE(view_.cancel); });
  Ui([&] { acc_->ReopenSignIn(); });
  ASSERT_TRUE(h_->Until([&] { return Called("browser http://127.0.0.1:53682/auth?state=two"); }));

  // Cancelled: the card stays with its text alone; the buttons come back.
  Ui([&] { acc_->CancelSignIn(); });
  ASSERT_TRUE(UntilLine("text Sign-in cancelled."));
  Ui([&] {
    EXPECT_TRUE(view_.card);
    EXPECT_FALSE(view_.cancel) << "a Cancel with nothing left to cancel";
    EXPECT_FALSE(view_.reopen);
  });
  EXPECT_TRUE(view_.Has("add enabled"));

  // Timed out after 600 s on the app's clock.
  view_.Clear();
  // Taken before the sign-in starts, so that WokenSince counts only sleeps begun by it.
  const uint64_t begun = h_->clock->Begun();
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(services_->WaitForSignIn());
  // The limit's sleep must have begun before the clock moves; time advanced earlier would not
  // count towards it. The clock then goes 599 s, where nothing may have ended, and 1 s more to
  // reach 600 s.
  ASSERT_TRUE(h_->clock->WaitForSleep(kSignInLimit));
  h_->clock->Advance(kSignInLimit - std::chrono::seconds(1));
  // Not yet: once every sleep that came to its end has returned, none the
  // sign-in began did (no timer of its own ended it early), the limit's is
  // still in progress, and the UI queue has run what was posted before.
  ASSERT_TRUE(h_->clock->WaitForDueSleeps());
  EXPECT_EQ(h_->clock->WokenSince(begun), 0);
  EXPECT_TRUE(h_->clock->WaitForSleep(kSignInLimit));
  Ui([] {});
  EXPECT_FALSE(view_.Has("text " + std::string(kTimedOutText)));
  h_->clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(UntilLine("text Sign-in timed out after 10 minutes. Try again."));
  Ui([&] {
    EXPECT_TRUE(view_.card);
    EXPECT_FALSE(view_.cancel);
  });
  // Neither the cancelled nor the timed-out sign-in may leave an account or a remote.
  EXPECT_TRUE(h_->Saved().accounts.empty());
  EXPECT_TRUE(services_->Remotes().empty());
}

TEST_F(AccountsTest, WithoutABrowserTheCardShowsTheAddressUntilTheSignInEnds) {
  Start();
  services_->sign_in = FakeServices::SignIn::kWait;
  services_->urls = {"http://127.0.0.1:53682/auth?state=one", "http://127.0.0.1:53682/auth?state=two"};
  services_->browser_error = Error::New("xdg-open is not installed (Debian package xdg-utils): no such file");
  // The expected text wraps the opener's own error in brackets, so the user sees the cause
  // together with the address.
  const std::string why =
      "No browser opened here (xdg-open is not installed (Debian package xdg-utils): no such file). Open this "
      "address in a browser on this computer to sign in, then come back here:";

  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(services_->WaitForSignIn());
  // The last address rclone reported, under why no browser opened.
  ASSERT_TRUE(h_->Until([&] { return view_.address == "http://127.0.0.1:53682/auth?state=two"; }));
  Ui([&] {
    EXPECT_EQ(view_.address_why, why);
    EXPECT_TRUE(view_.card);
    EXPECT_TRUE(view_.cancel);
  });
  std::vector<std::string> calls = services_->Calls();
  // Only calls starting with "browser " count. Two addresses were reported, yet the second only
  // replaces the one shown in the card.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("browser ", 0) == 0; }),
            1)
      << "the browser is asked once; the address stays in the card";
  // Reopen fails the same way: said so at once.
  Ui([&] { acc_->ReopenSignIn(); });
  ASSERT_TRUE(UntilUi(std::string("error ") + kNoBrowserReopen));

  // Signed in from a browser opened by hand: the address goes with the card.
  services_->Release();
  ASSERT_TRUE(UntilUi("page add"));
  Ui([&] {
    EXPECT_TRUE(view_.address.empty());
    EXPECT_FALSE(view_.card);
  });
  EXPECT_EQ(h_->Saved().accounts.size(), 1u);

  // A sign-in whose browser opened shows no address.
  view_.Clear();
  services_->browser_error = {};
  services_->sign_in = FakeServices::SignIn::kComplete;
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(h_->Until([&] { return view_.Has("add enabled"); }));
  for (const std::string& l : view_.Lines()) EXPECT_EQ(l.rfind("address http", 0), std::string::npos) << l;
}

// Fails the identity request, the drive request and rclone itself in turn. The first two errors
// gain the name of their step, while rclone's is shown as it came. Each fault is taken back before
// the next, so that it cannot hide the later one.
TEST_F(AccountsTest, FailuresAreShownWithTheirStep) {
  Start();
  services_->graph_error = Error::New("graph: 401 Unauthorized");
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(UntilUi("error who am I: graph: 401 Unauthorized"));
  services_->graph_error = {};
  services_->my_drive_error = Error::New("graph: 404 Not Found");
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(UntilUi("error my drive: graph: 404 Not Found"));
  services_->my_drive_error = {};
  services_->authorize_error = Error::New("rclone authorize: exit status 1: access_denied");
  Ui([&] { acc_->StartSignIn("microsoft"); });
  ASSERT_TRUE(UntilUi("error rclone authorize: exit status 1: access_denied"));
  EXPECT_TRUE(h_->Saved().accounts.empty());
  EXPECT_TRUE(services_->Remotes().empty());
}

TEST_F(AccountsTest, GoogleAsksForAnOwnClientWithItsPairRule) {
  Start();
  Ui([&] { acc_->SignInKind("google"); });
  ASSERT_TRUE(view_.Has("ask google client"));
  // Only a secret: refused beside the missing ID before the browser opens; the dialog stays open.
  auto dialog = std::make_shared<FakeForm>();
  // The blank ID counts as missing, so the pair is half filled. The empty call list below shows
  // that the refusal came before any service was asked.
  Ui([&] { view_.google_next(" ", "GOCSPX-only", dialog); });
  EXPECT_EQ(dialog->Lines(),
            std::vector<std::string>{"problem Client ID: enter both the client ID and the client secret, or neither"});
  EXPECT_TRUE(services_->Calls().empty());

  // Both: saved, the dialog closes, then the sign-in uses them.
  Ui([&] { view_.google_next(" 123-abc.apps.googleusercontent.com ", "GOCSPX-s3cr3t", dialog); });
  EXPECT_EQ(dialog->Last(), "closed");
  ASSERT_TRUE(UntilUi("page add"));
  config::Config saved = h_->Saved();
  EXPECT_EQ(saved.google_client_id, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(saved.google_client_secret, "GOCSPX-s3cr3t");
  // The fake records a placeholder for the secret, so this shows that one was passed but not its
  // value.
  EXPECT_EQ(services_->Calls()[0], "authorize drive 123-abc.apps.googleusercontent.com <secret>");
  ASSERT_EQ(saved.accounts.size(), 1u);
  EXPECT_EQ(saved.accounts[0], (config::Account{.id = "google-p1", .name = "Ada G", .email = "ada@gmail.com",
                                                .remote = "tsy-acct-1", .kind = "google"}));
  EXPECT_EQ(h_->logs->Text().find("s3cr3t"), std::string::npos);
  // With an own client the next Google sign-in does not ask again.
  view_.Clear();
  Ui([&] { acc_->SignInKind("google"); });
  EXPECT_FALSE(view_.Has("ask google client"));
}

TEST_F(AccountsTest, AnS3EndpointThatNeverAnswersEndsAtTheLimitOrOnCancel) {
  Start();
  // The listing gives no answer, so only the limit or the dialog's Cancel can end the probe.
  services_->list_hangs = true;
  const S3Form form{.service = "MinIO", .access_key = "AK", .secret_key = "SK", .endpoint = "http://10.255.255.1:9000"};
  // The limit first: its clock must not move before the probe's own wait has begun.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "Cancel" : "the limit");
    Ui([&] { acc_->AddS3(); });
    auto dialog = std::make_shared<FakeForm>();
    Ui([&] { view_.s3_connect(form, dialog); });
    ASSERT_TRUE(h_->clock->WaitForSleep(kS3ProbeLimit));
    if (cancel) {
      Ui([&] { view_.s3_cancel(); });
    } else {
      // At 19 s the dialog must still be busy; the last second brings the clock to the 20 s limit.
      h_->clock->Advance(kS3ProbeLimit - std::chrono::seconds(1));
      EXPECT_EQ(dialog->Last(), "busy Connecting to MinIO\u2026") << "still waiting just before the limit";
      h_->clock->Advance(std::chrono::seconds(1));
    }
    // The button comes back on both paths. Clearing right after keeps this line from ending the
    // wait of the second round.
    ASSERT_TRUE(UntilLine("s3 enabled"));
    view_.Clear();
    if (cancel) {
      EXPECT_EQ(dialog->Last(), "busy Connecting to MinIO\u2026") << "a cancelled dialog is gone: nothing more for it";
    } else {
      // Nothing stands between "problem" and the colon because the error belongs to the form as a
      // whole; a refused entry names its field there, as in "problem Endpoint: ...".
      EXPECT_EQ(dialog->Last(), "problem : could not list buckets: no answer within 20 s. If the keys only allow one "
                                "bucket, enter its name");
    }
    for (const std::string& l : h_->ui->Lines()) EXPECT_FALSE(l.starts_with("error ")) << "only the dialog tells: " << l;
    EXPECT_TRUE(services_->Remotes().empty()) << "the probe's remote goes again";
    EXPECT_TRUE(h_->Saved().accounts.empty());
  }
}

TEST_F(AccountsTest, StartUpCheckSetsStatesAndMissingRcloneDisablesAdding) {
  config::Config cfg = OneAccount();
  // An S3 account with a root bucket and no drive, to set beside the Microsoft account with one:
  // the cards count 1 drive and 0 drives.
  cfg.accounts.push_back({.id = "s3-tsy-acct-2", .name = "B", .remote = "tsy-acct-2", .kind = "s3", .root = "bk"});
  // The two errors are worded differently: invalid_grant on the Microsoft account becomes advice
  // to add it again, while the S3 error is shown in full after "cannot reach the storage".
  services_->check_errors = {{"tsy-acct-7", Error::New("token refresh failed: invalid_grant")},
                             {"tsy-acct-2", Error::New("rclone: AccessDenied")}};
  Start(cfg);
  acc_->Load();
  ASSERT_TRUE(UntilLine("accounts 2"));
  Ui([&] {
    ASSERT_EQ(view_.rows.size(), 2u);
    EXPECT_EQ(view_.rows[0].state, "Microsoft 365 \u00b7 1 drive \u00b7 sign-in expired, add the account again");
    EXPECT_EQ(view_.rows[1].state, "S3 storage \u00b7 0 drives \u00b7 cannot reach the storage: rclone: AccessDenied");
  });
  EXPECT_NE(std::find(services_->Calls().begin(), services_->Calls().end(), "check tsy-acct-2 s3 bk"),
            services_->Calls().end());

  view_.Clear();
  // With rclone missing, the second check must disable adding and explain why in the card.
  services_->installed = Error::New("rclone is not installed (sudo apt install rclone)");
  acc_->Load();
  ASSERT_TRUE(UntilLine("add disabled"));
  EXPECT_TRUE(view_.Has("text " + std::string(kNoRcloneText)));
  EXPECT_TRUE(view_.Has("card shown"));
}

TEST_F(AccountsTest, TheEarlierSignInIsAdoptedOnlyWithoutAccounts) {
  config::Config cfg;
  config::Profile ms = config::Default();
  ms.label = "Team";
  ms.backend = "graph";
  config::Profile other = ms;
  other.label = "Photos";
  other.backend = "rclone";
  // Only the "graph" drive can belong to the earlier sign-in; the "rclone" one must keep its empty
  // account.
  cfg.profiles = {ms, other};
  services_->remotes = {"tsy-auth"};
  Start(cfg);
  // Called directly on the test's thread, so its result can be read as soon as it returns.
  acc_->MigrateLegacy();
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  // Adoption keeps the existing remote under its own name instead of creating a numbered
  // "tsy-acct-" one.
  EXPECT_EQ(saved.accounts[0], (config::Account{.id = "u-1", .name = "Ada  Lovelace \U0001F600",
                                                .email = "ada@example.com", .remote = "tsy-auth"}));
  EXPECT_EQ(saved.profiles[0].account, "u-1");
  EXPECT_EQ(saved.profiles[1].account, "");
  EXPECT_NE(h_->logs->Text().find("adopted existing sign-in as account\" email=ada@example.com"), std::string::npos);

  // With an account present nothing is asked.
  int before = static_cast<int>(services_->Calls().size());
  acc_->MigrateLegacy();
  EXPECT_EQ(static_cast<int>(services_->Calls().size()), before);
}

// The old remote exists but yields no fresh token. The settings must stay without accounts, and
// the reason goes to the log.
TEST_F(AccountsTest, AnUnusableEarlierSignInIsOnlyLogged) {
  services_->remotes = {"tsy-auth"};
  services_->fresh_error = Error::New("token refresh failed: invalid_grant");
  Start();
  acc_->MigrateLegacy();
  EXPECT_TRUE(h_->Saved().accounts.empty());
  EXPECT_NE(h_->logs->Text().find("legacy sign-in unusable\" err=\"token refresh failed: invalid_grant\""),
            std::string::npos)
      << h_->logs->Text();
}

TEST_F(AccountsTest, SignOutKeepsTheDrivesAndShowsTheDeletionError) {
  Start(OneAccount());
  services_->remotes = {"tsy-acct-7"};
  config::Account a = h_->Saved().accounts[0];
  // This only puts the question; the sign-out starts when the prompt's confirm callback runs
  // below. The "1 drive(s)" in the message is the one profile whose account is "u-1".
  Ui([&] { acc_->ConfirmSignOut(a); });
  EXPECT_EQ(view_.prompt.title, "Sign out");
  EXPECT_EQ(view_.prompt.message,
            "Sign out ada@example.com?\n\n1 drive(s) use this account. They will be unmounted and stay listed until "
            "you add the account again or forget them.");
  Ui([&] { view_.confirm(); });
  ASSERT_TRUE(h_->Until([&] { return h_->Saved().accounts.empty(); }));
  ASSERT_TRUE(UntilLine("accounts 0"));
  // The drive stays in the settings although its account is gone; its sessions are stopped and its
  // token file is removed.
  EXPECT_EQ(h_->Saved().profiles.size(), 1u);
  EXPECT_EQ(stopped_, std::vector<std::string>{"u-1"});
  EXPECT_EQ(removed_tokens_, std::vector<std::string>{"tsy-acct-7"});
  EXPECT_TRUE(services_->Remotes().empty());
  EXPECT_NE(h_->logs->Text().find("msg=\"account removed\" kind=microsoft name=Old"), std::string::npos);

  // A remote that cannot be deleted: the error shows, the account still goes.
  config::Config again = OneAccount();
  // Ends the first app before the second is built. Without this, Start would construct the new
  // harness while the old one was still running, as the assignment destroys the old one last.
  h_.reset();
  Start(again);
  // The first half already deleted the remote from the fake and nothing puts it back, so this
  // deletion fails.
  acc_->SignOut(again.accounts[0]);
  ASSERT_TRUE(UntilUi("error rclone config delete: no remote tsy-acct-7"));
  EXPECT_TRUE(h_->Saved().accounts.empty());
}

TEST_F(AccountsTest, S3StorageIsProbedAndAFailedProbeLeavesNothing) {
  Start();
  Ui([&] { acc_->AddS3(); });
  ASSERT_TRUE(view_.s3_connect);
  // An endpoint the preset needs: refused beside the endpoint before anything is made; the dialog stays open.
  auto dialog = std::make_shared<FakeForm>();
  Ui([&] { view_.s3_connect({.name = "x", .service = "MinIO", .access_key = "AK", .secret_key = "SK"}, dialog); });
  EXPECT_EQ(dialog->Lines(), std::vector<std::string>{"problem Endpoint: MinIO needs an endpoint URL"});
  EXPECT_TRUE(services_->Calls().empty());

  // Keys that see one bucket only, and no bucket given: the probe's error in the dialog, which stays open.
  dialog = std::make_shared<FakeForm>();
  // The key is the remote's root, which is what gets listed when no bucket is given. The error
  // text carries the secret key on purpose: the dialog must show "[hidden]" in its place.
  services_->list_errors = {{"tsy-acct-1:", Error::New("rclone: AccessDenied: Access Denied for s3cr3t")}};
  Ui([&] {
    view_.s3_connect({.service = "Wasabi", .access_key = "AK", .secret_key = "s3cr3t",
                      .endpoint = "https://s3.wasabisys.com"},
                     dialog);
  });
  // Two lines are the whole exchange: busy while the probe runs, then the problem.
  ASSERT_TRUE(h_->Until([&] { return dialog->Lines().size() == 2; }));
  EXPECT_EQ(dialog->Lines(), (std::vector<std::string>{
                                 "busy Connecting to Wasabi\u2026",
                                 "problem : could not list buckets: rclone: AccessDenied: Access Denied for [hidden]. "
                                 "If the keys only allow one bucket, enter its name"}));
  ASSERT_TRUE(UntilLine("s3 enabled"));
  EXPECT_TRUE(view_.Has("text Connecting to Wasabi\u2026"));
  EXPECT_TRUE(view_.Has("s3 disabled"));
  EXPECT_TRUE(view_.Has("s3 enabled"));
  EXPECT_TRUE(services_->Remotes().empty());
  EXPECT_TRUE(h_->Saved().accounts.empty());

  // With the bucket it works: the dialog closes, a new account, and on to the wizard.
  Ui([&] {
    // With a bucket the listing no longer starts at the root, so the error set above does not
    // apply. The remote is "tsy-acct-1" again, because the failed probe removed its own.
    view_.s3_connect({.name = "Company backups", .service = "Wasabi", .access_key = "AK", .secret_key = "s3cr3t",
                      .region = "eu-central-1", .endpoint = "https://s3.wasabisys.com", .bucket = "photos"},
                     dialog);
  });
  ASSERT_TRUE(UntilUi("page add"));
  EXPECT_EQ(dialog->Last(), "closed");
  config::Config saved = h_->Saved();
  ASSERT_EQ(saved.accounts.size(), 1u);
  // The id is "s3-" plus the remote's name, the bucket becomes the root, and the detail line joins
  // service, endpoint host without its scheme, region and bucket.
  EXPECT_EQ(saved.accounts[0],
            (config::Account{.id = "s3-tsy-acct-1", .name = "Company backups", .remote = "tsy-acct-1", .kind = "s3",
                             .detail = "Wasabi \u00b7 s3.wasabisys.com \u00b7 eu-central-1 \u00b7 bucket photos",
                             .root = "photos"}));
  EXPECT_TRUE(h_->Until([&] { return chosen_ == "s3-tsy-acct-1 advance"; }));
  EXPECT_NE(h_->logs->Text().find("msg=\"s3 storage added\" name=\"Company backups\" remote=tsy-acct-1 provider=Wasabi"),
            std::string::npos)
      << h_->logs->Text();
  // Covers both attempts, including the failed one whose error contained the key.
  EXPECT_EQ(h_->logs->Text().find("s3cr3t"), std::string::npos);
}
