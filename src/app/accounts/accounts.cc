/*
 * Signs accounts in and out, adds S3 storages, and keeps the saved account list, the account
 * statuses and the view in step. Slow service calls run in app_.Go tasks, which bring their
 * results back through app_.Post before they touch the view or the sign-in fields. A browser
 * sign-in runs from SignInKind through StartSignIn and CompleteSignIn to EndSignIn; an S3 storage
 * from AddS3 through ConnectS3 to CompleteS3. Settings and statuses are guarded by app_.mu, cached
 * tokens by app_.tok_mu. Tasks and callbacks keep the object alive with shared_from_this(), so a
 * shared_ptr must own it.
 */
#include "app/accounts/accounts.h"

#include <atomic>

#include "base/text.h"
#include "graph/client.h"
#include "rclone/token.h"

namespace velmora::app {

Accounts::Accounts(App& app, std::shared_ptr<AccountServices> services, AccountLinks links)
    : app_(app), services_(std::move(services)), links_(std::move(links)) {}

// The view is not owned and may be null. A newly set one is filled at once.
void Accounts::SetView(AccountsView* view) {
  view_ = view;
  Refresh();
}

void Accounts::Refresh() {
  std::vector<AccountRow> rows;
  {
    // The rows are built under the lock but shown after it is released, so the view may call back
    // into code that takes app_.mu.
    std::lock_guard lk(app_.mu);
    rows = AccountRows(app_.cfg, app_.acct_status);
  }
  if (view_) view_->ShowAccounts(rows);
}

// Checks the accounts one by one and blocks while doing so. It leaves the view to posted steps, so
// it can run away from the UI thread.
void Accounts::Load() {
  if (Error missing = services_->Installed()) {
    app_.Post([self = shared_from_this()] {
      if (!self->view_) return;
      self->view_->SetSignInText(std::string(kNoRcloneText));
      self->view_->ShowCancel(false);
      self->view_->ShowSignInCard(true);
      self->view_->SetAddEnabled(false);
    });
    return;
  }
  // Must come before the list is read, so that a sign-in adopted here is checked with the rest.
  MigrateLegacy();
  // A copy, so the list can change while the checks run without the lock.
  std::vector<config::Account> accounts = app_.Settings().accounts;
  for (const config::Account& a : accounts) {
    // The app is shutting down: stop without posting a refresh.
    if (app_.ctx.Done()) return;
    const std::string kind = a.KindOf();
    Error e = services_->Check(app_.ctx, a.remote, kind, a.root);
    // Taken only after Check() has returned, so that nobody waits for app_.mu during the call. A
    // failing S3 storage keeps the error's text; other kinds get the fixed expired status whatever
    // the error was.
    std::lock_guard lk(app_.mu);
    if (!e) app_.acct_status.erase(a.id);
    else if (kind == "s3") app_.acct_status[a.id] = std::string(kUnreachablePrefix) + e.message();
    else app_.acct_status[a.id] = std::string(kExpiredStatus);
  }
  app_.Post([self = shared_from_this()] {
    self->Refresh();
    if (self->links_.refresh_add_accounts) self->links_.refresh_add_accounts();
  });
}

// Adopts the remote kLegacyRemote as the first account when the settings hold none. If the token
// or the person cannot be fetched, the settings stay as they are and the next Load() tries again.
void Accounts::MigrateLegacy() {
  {
    std::lock_guard lk(app_.mu);
    if (!app_.cfg.accounts.empty()) return;
  }
  if (!services_->HasRemote(app_.ctx, config::kLegacyRemote)) return;
  Result<std::string> token = services_->FreshAccessToken(app_.ctx, config::kLegacyRemote);
  if (!token.ok()) {
    app_.log.Warn("legacy sign-in unusable", {{"err", token.error()}});
    return;
  }
  Result<Person> me = services_->GraphWhoami(app_.ctx, *token);
  if (!me.ok()) {
    app_.log.Warn("legacy sign-in: who am I", {{"err", me.error()}});
    return;
  }
  config::Account a{.id = me->id, .name = me->display_name, .email = me->email, .remote = config::kLegacyRemote};
  {
    std::lock_guard lk(app_.mu);
    Error e = app_.SaveSettings([&](config::Config& c) {
      if (!c.accounts.empty()) return;  // another process saved accounts meanwhile: they stay
      c.accounts = {a};
      // Graph drives without an account go to the adopted one; a drive that already names an
      // account keeps it.
      for (config::Profile& p : c.profiles)
        if (p.backend == "graph" && p.account.empty()) p.account = a.id;
    });
    if (e) app_.log.Warn("save after migration", {{"err", e}});
  }
  app_.log.Info("adopted existing sign-in as account", {{"email", a.email}});
}

// Google needs the user's own client ID. Without a saved one the form comes first, and the sign-in
// starts once the form has been saved.
void Accounts::SignInKind(const std::string& kind) {
  bool own_client = !app_.Settings().google_client_id.empty();
  if (kind == "google" && !own_client) {
    AskGoogleClient([self = shared_from_this()] { self->StartSignIn("google"); });
    return;
  }
  StartSignIn(kind);
}

void Accounts::AskGoogleClient(std::function<void()> then) {
  if (!view_) return;
  view_->AskGoogleClient([self = shared_from_this(), then](const std::string& id_in, const std::string& secret_in,
                                                           std::shared_ptr<FormAnswer> dialog) {
    // Blanks around the entries are dropped before they are checked and saved: " abc " becomes
    // "abc".
    std::string id(TrimSpace(id_in)), secret(TrimSpace(secret_in));
    if (Error e = CheckGoogleClient(id, secret)) {
      dialog->Problem(id.empty() ? "Client ID" : "Client secret", e.message());
      return;
    }
    Error saved;
    {
      std::lock_guard lk(self->app_.mu);
      saved = self->app_.SaveSettings([&](config::Config& c) {
        c.google_client_id = id;
        c.google_client_secret = secret;
      });
    }
    if (saved) {
      dialog->Problem("", saved.message());
      return;
    }
    dialog->Close();
    // Runs only after a successful save, because CompleteSignIn() reads the client from the
    // settings.
    if (then) then();
  });
}

// Starts two tasks on one cancellable context, the sign-in and its time limit. Whichever finishes
// first cancels the context and so ends the other.
void Accounts::StartSignIn(const std::string& kind) {
  if (view_) {
    view_->SetAddEnabled(false);
    view_->ShowSignInCard(true);
    view_->ShowCancel(true);
    view_->ShowReopen(false);
    view_->ShowSignInAddress("", "");
    view_->SetSignInText(std::string(kWaitingText));
  }
  // An empty address marks that none has arrived yet; on_url opens the browser only in that state.
  auth_url_.clear();
  no_browser_.clear();
  // Numbers the attempt, so that a posted step left over from an earlier one can tell that it is
  // out of date.
  const uint64_t id = ++sign_in_;
  auto [ctx, cancel] = WithCancel(app_.ctx);
  auth_cancel_ = cancel;
  // The limit and the user cancel the same context; this flag tells the two apart afterwards.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();

  // The limit runs on the app's clock, so a test can move past it.
  app_.Go("sign-in limit", [self, ctx = ctx, cancel = cancel, timed_out] {
    self->app_.clock->Sleep(ctx, kSignInLimit);
    // The sign-in ended or was cancelled before the limit, so it must not count as timed out.
    if (ctx.Done()) return;
    timed_out->store(true);
    cancel();
  });

  app_.Go("sign-in", [self, ctx = ctx, cancel = cancel, kind, id, timed_out] {
    auto on_url = [self, id](const std::string& url) {
      self->app_.Post([self, id, url] {
        // Ignores an address from an earlier attempt, or one that arrives after EndSignIn() has
        // cleared auth_cancel_.
        if (id != self->sign_in_ || !self->auth_cancel_) return;
        const bool first = self->auth_url_.empty();
        self->auth_url_ = url;
        if (self->view_) {
          self->view_->ShowReopen(true);
          if (!self->no_browser_.empty()) self->view_->ShowSignInAddress(url, self->no_browser_);
        }
        // The app opens the page itself, so it knows when no browser came up.
        if (first) self->OpenBrowser(url, false);
      });
    };
    Result<config::Account> got = self->CompleteSignIn(ctx, kind, on_url);
    const bool late = timed_out->load();
    self->app_.Post([self, got, late] {
      // Comes first because it hides the card; a timeout or cancel text below then shows the card
      // again.
      self->EndSignIn();
      if (!got.ok()) {
        const Error& e = got.error();
        std::string text;
        // The flag is tested first, since a timeout cancels the context and its error can look
        // like the user's own cancel.
        if (late || Is(e, ErrDeadlineExceeded)) text = kTimedOutText;
        else if (Is(e, ErrCanceled)) text = kCancelledText;
        if (text.empty()) {
          self->app_.ShowError(e);
        } else if (self->view_) {
          self->view_->SetSignInText(text);
          self->view_->ShowSignInCard(true);
        }
        return;
      }
      self->Refresh();
      if (self->links_.refresh_add_accounts) self->links_.refresh_add_accounts();
      self->app_.Navigate(kPageAdd);
      if (self->links_.choose_account) self->links_.choose_account(got->id, true);
    });
    // Wakes the limit task from its sleep, which would otherwise last until the limit.
    cancel();
  });
}

// Gets the token, asks whose it is, writes the rclone remote and only then stores the account. An
// error on the way returns before the account list is touched.
Result<config::Account> Accounts::CompleteSignIn(const Context& ctx, const std::string& kind,
                                                 std::function<void(const std::string&)> on_url) {
  std::string client_id, client_secret;
  {
    std::lock_guard lk(app_.mu);
    client_id = app_.cfg.google_client_id;
    client_secret = app_.cfg.google_client_secret;
  }
  const bool google = kind == "google";
  // A Microsoft sign-in must not be given the saved Google client.
  if (!google) client_id.clear(), client_secret.clear();
  Result<SignInToken> token =
      services_->Authorize(ctx, google ? "drive" : "onedrive", app_.log, std::move(on_url), client_id, client_secret);
  if (!token.ok()) return token.error();

  // From here on the app's context: the browser part is over.
  const Context& actx = app_.ctx;
  config::Account a;
  OwnDrive drive;
  if (google) {
    Result<Person> me = services_->GoogleWhoami(actx, token->access_token);
    if (!me.ok()) return Errorf("who am I: {}", me.error());
    a = {.id = me->id, .name = me->display_name, .email = me->email, .kind = "google"};
  } else {
    Result<Person> me = services_->GraphWhoami(actx, token->access_token);
    if (!me.ok()) return Errorf("who am I: {}", me.error());
    Result<OwnDrive> mine = services_->GraphMyDrive(actx, token->access_token);
    if (!mine.ok()) return Errorf("my drive: {}", mine.error());
    drive = *mine;
    std::string name = graph::CleanName(me->display_name);
    a = {.id = me->id, .name = name, .email = me->email, .kind = "microsoft"};
  }
  if (a.name.empty()) a.name = a.email;

  std::optional<config::Account> existing;
  {
    std::lock_guard lk(app_.mu);
    // Signing in again with a known id keeps that account's remote name, so whatever refers to the
    // remote still finds it. A new id gets a free name.
    existing = app_.cfg.Account(a.id);
  }
  std::string remote;
  if (existing) {
    remote = existing->remote;
    (void)services_->DeleteRemote(actx, remote);
  } else {
    Result<std::string> free = services_->FreeRemoteName(actx, rclone::kAccountPrefix);
    if (!free.ok()) return free.error();
    remote = *free;
  }
  Error created = google ? services_->CreateDriveRemote(actx, remote, token->json, client_id, client_secret)
                         : services_->CreateOneDriveRemote(actx, remote, token->json, drive.id, drive.type);
  if (created) return HideSecrets(created, {client_secret});

  a.remote = remote;
  // When the remote name is reused, the cache may still hold the token of the previous sign-in.
  ForgetToken(remote);
  StoreAccount(existing.has_value(), a);
  app_.log.Info("account signed in", {{"kind", a.kind}, {"email", a.email}, {"remote", remote}});
  return a;
}

// Replaces the entry with the same id in place. It appends when replace is false, or when the
// entry has gone from the settings meanwhile. A failed save is logged, not returned.
void Accounts::StoreAccount(bool replace, const config::Account& a) {
  std::lock_guard lk(app_.mu);
  app_.acct_status.erase(a.id);
  Error e = app_.SaveSettings([&](config::Config& c) {
    bool found = false;
    if (replace) {
      for (config::Account& have : c.accounts)
        if (have.id == a.id) have = a, found = true;
    }
    if (!found) c.accounts.push_back(a);
  });
  if (e) app_.log.Warn("save account", {{"err", e}});
}

void Accounts::EndSignIn() {
  // Null means that no sign-in is running; late address and browser steps test it.
  auth_cancel_ = nullptr;
  no_browser_.clear();
  if (!view_) return;
  view_->SetAddEnabled(true);
  view_->ShowSignInCard(false);
  // Only the outcome's text stays when the card shows again: nothing to cancel or open.
  view_->ShowCancel(false);
  view_->ShowReopen(false);
  view_->ShowSignInAddress("", "");
}

void Accounts::ReopenSignIn() {
  if (auth_url_.empty()) return;
  OpenBrowser(auth_url_, true);
}

void Accounts::OpenBrowser(const std::string& url, bool reopen) {
  // Read before the task starts, so a failure that arrives late is matched with the attempt that
  // opened the browser.
  const uint64_t id = sign_in_;
  app_.Go("open sign-in page", [self = shared_from_this(), id, url, reopen] {
    Error e = self->services_->OpenBrowser(url);
    if (!e) return;
    self->app_.log.Warn("no browser for the sign-in page", {{"err", e}});
    self->app_.Post([self, id, reopen, e] {
      // The tool's own words stay in the log; the user is pointed at the address.
      if (reopen) self->app_.ShowError(Error::New(kNoBrowserReopen));
      // The sign-in ended meanwhile: its address is of no use any more.
      if (id != self->sign_in_ || !self->auth_cancel_) return;
      // Kept as well as shown: if another address arrives, on_url shows it with this same text.
      self->no_browser_ = NoBrowserText(e);
      if (self->view_) self->view_->ShowSignInAddress(self->auth_url_, self->no_browser_);
    });
  });
}

// Only cancels the context. The sign-in task then fails, and its posted step resets the view.
void Accounts::CancelSignIn() {
  if (auth_cancel_) auth_cancel_();
}

// Counts the account's drives for the question. The account is captured by value, because the
// answer comes after this call has returned.
void Accounts::ConfirmSignOut(const config::Account& a) {
  int drives;
  {
    std::lock_guard lk(app_.mu);
    drives = app_.cfg.DrivesFor(a.id);
  }
  if (!view_) return;
  view_->Confirm(SignOutPrompt(a, drives), [self = shared_from_this(), a] {
    self->app_.Go("sign out", [self, a] { self->SignOut(a); });
  });
}

// Stops the sessions first, while their remote still exists. A failure does not end the sign-out:
// the account is still taken out of the settings, and the error is shown at the end.
void Accounts::SignOut(const config::Account& a) {
  if (links_.stop_sessions_for) links_.stop_sessions_for(a.id);
  Error shown = services_->DeleteRemote(app_.ctx, a.remote);
  ForgetToken(a.remote);
  if (links_.remove_token) {
    if (Error e = links_.remove_token(a.remote)) app_.log.Warn("remove token file", {{"err", e}});
  }
  {
    std::lock_guard lk(app_.mu);
    app_.acct_status.erase(a.id);
    Error saved = app_.SaveSettings([&](config::Config& c) {
      // Only the account entry goes; the drives that name it stay in the settings.
      std::erase_if(c.accounts, [&](const config::Account& x) { return x.id == a.id; });
    });
    // The first error wins, so a failed save is shown only if deleting the remote went well.
    if (!shown) shown = saved;
  }
  app_.log.Info("account removed", {{"kind", a.KindOf()}, {"name", a.name}});
  app_.Post([self = shared_from_this(), shown] {
    if (shown) self->app_.ShowError(shown);
    self->Refresh();
    if (self->links_.refresh_add_accounts) self->links_.refresh_add_accounts();
    if (self->links_.refresh_drives) self->links_.refresh_drives();
  });
}

void Accounts::AddS3() {
  if (!view_) return;
  auto self = shared_from_this();
  view_->AskS3([self](const S3Form& form, std::shared_ptr<FormAnswer> dialog) { self->ConnectS3(form, dialog); },
               [self] { self->CancelS3(); });
}

// An unusable form is reported in the dialog before anything starts. Otherwise the probe runs
// beside its own time limit, in the same way as a sign-in.
void Accounts::ConnectS3(const S3Form& form, std::shared_ptr<FormAnswer> dialog) {
  Result<S3Request> r = PrepareS3(form);
  if (!r.ok()) {
    dialog->Problem("Endpoint", r.error().message());  // the one entry a preset may require
    return;
  }
  const std::string connecting = "Connecting to " + r->service + "\u2026";
  dialog->Busy(connecting);
  if (view_) {
    view_->SetS3Enabled(false);
    view_->ShowCancel(false);  // the dialog's own Cancel ends the probe
    view_->ShowSignInCard(true);
    view_->SetSignInText(connecting);
  }
  auto [ctx, cancel] = WithCancel(app_.ctx);
  s3_cancel_ = cancel;
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The limit runs on the app's clock, so a test can move past it.
  app_.Go("s3 probe limit", [self = shared_from_this(), ctx = ctx, cancel = cancel, timed_out] {
    self->app_.clock->Sleep(ctx, kS3ProbeLimit);
    if (ctx.Done()) return;
    timed_out->store(true);
    cancel();
  });
  app_.Go("add s3 storage", [self = shared_from_this(), ctx = ctx, cancel = cancel, req = *r, dialog, timed_out] {
    self->CompleteS3(ctx, req, dialog, timed_out);
    cancel();
  });
}

void Accounts::CancelS3() {
  if (s3_cancel_) s3_cancel_();
}

// The probe needs a remote to list through, so the remote is created first and deleted again if
// the bucket cannot be listed.
void Accounts::CompleteS3(const Context& ctx, const S3Request& r, std::shared_ptr<FormAnswer> dialog,
                          std::shared_ptr<std::atomic<bool>> timed_out) {
  auto connect = [&]() -> Result<config::Account> {
    // Only the listing uses ctx. Creating and deleting use the app's context, so a cancelled probe
    // can still remove its remote.
    Result<std::string> remote = services_->FreeRemoteName(app_.ctx, rclone::kAccountPrefix);
    if (!remote.ok()) return remote.error();
    if (Error e = services_->CreateS3Remote(app_.ctx, *remote, r.settings)) return e;
    if (Error e = services_->ListDirs(ctx, *remote + ":" + r.bucket)) {
      (void)services_->DeleteRemote(app_.ctx, *remote);
      // After a timeout the listing's error only tells of the cancellation, so it is replaced by
      // one that names the limit.
      if (timed_out->load())
        e = Error::New(fmt::format("no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(kS3ProbeLimit).count()));
      return ProbeError(r.bucket, e);
    }
    // The id comes from the remote's name: remote "x1" gives "s3-x1". That name was free, so the
    // account is stored as a new one.
    config::Account a{.id = "s3-" + *remote,
                      .name = r.label,
                      .remote = *remote,
                      .kind = "s3",
                      .detail = ServiceLine(r),
                      .root = r.bucket};
    StoreAccount(false, a);
    app_.log.Info("s3 storage added", {{"name", r.label}, {"remote", *remote}, {"provider", r.settings.provider}});
    return a;
  };
  Result<config::Account> got = connect();
  // The secret key never reaches an error text.
  Error failed = got.ok() ? Error() : HideSecrets(got.error(), {r.settings.secret_key});
  // A timeout also leaves ctx done, so the flag must be clear for this to count as the user's
  // cancel.
  const bool cancelled = failed && ctx.Done() && !timed_out->load();
  std::string id = got.ok() ? got->id : "";
  app_.Post([self = shared_from_this(), failed, cancelled, id, dialog] {
    self->s3_cancel_ = nullptr;
    if (self->view_) {
      self->view_->SetS3Enabled(true);
      self->view_->ShowSignInCard(false);
    }
    if (cancelled) return;  // the dialog is gone with its Cancel
    if (failed) {
      dialog->Problem("", failed.message());
      return;
    }
    dialog->Close();
    self->Refresh();
    if (self->links_.refresh_add_accounts) self->links_.refresh_add_accounts();
    self->app_.Navigate(kPageAdd);
    if (self->links_.choose_account) self->links_.choose_account(id, true);
  });
}

// Uses tok_mu, not app_.mu. A remote without a cached token is fine, as erasing a missing key does
// nothing.
void Accounts::ForgetToken(const std::string& remote) {
  std::lock_guard lk(app_.tok_mu);
  app_.tokens.erase(remote);
}

}  // namespace velmora::app
