/*
 * Connects the account logic to a run of the app and to the window's Accounts page. The hooks are
 * installed before the logic exists, so they look up the shared `accounts` pointer on each call
 * and do nothing while it is null; on_app fills it later. The page is built on demand, becomes the
 * logic's view, and sends its presses back through weak pointers.
 */
#include "gui/accounts/install.h"

#include "app/sessions/sessions.h"

namespace velmora::gui {

AccountsFeature::AccountsFeature(std::shared_ptr<app::AccountServices> services, app::AccountLinks links)
    : services_(std::move(services)), links_(std::move(links)) {}

void AccountsFeature::Install(app::RunOptions& opts) {
  auto self = shared_from_this();
  opts.hooks.load_accounts = [self](app::App&) {
    if (self->accounts) self->accounts->Load();
  };
  opts.hooks.sign_in_kind = [self](app::App&, const std::string& kind) {
    if (self->accounts) self->accounts->SignInKind(kind);
  };
  opts.hooks.s3_dialog = [self](app::App&) {
    if (self->accounts) self->accounts->AddS3();
  };
  // Taken out first because the next statement replaces on_app; the new callback holds the old one
  // and runs it.
  auto before = std::move(opts.on_app);
  opts.on_app = [self, before](app::App& a) {
    if (before) before(a);
    // The App's drive sessions and drive cards, unless the caller chose others.
    app::AccountLinks links = self->links_;
    // The default links keep this raw pointer, so they must not run after the App is gone.
    app::App* app = &a;
    if (!links.stop_sessions_for)
      links.stop_sessions_for = [app](const std::string& id) {
        if (app->sessions) app->sessions->StopSessionsFor(id);
      };
    if (!links.refresh_drives) links.refresh_drives = [app] { app->RefreshDrives(); };
    self->accounts = std::make_shared<app::Accounts>(a, self->services_, std::move(links));
  };
}

void AccountsFeature::AddPage(QtUi& ui) {
  ui.SetPage(app::kPageAccounts, [self = shared_from_this()]() -> QWidget* {
    // Read once, when the page is built: without the logic by then, these buttons stay without
    // effect.
    std::weak_ptr<app::Accounts> weak = self->accounts;
    AccountsActions actions;
    actions.sign_in = [weak](const std::string& kind) {
      if (auto a = weak.lock()) a->SignInKind(kind);
    };
    actions.add_s3 = [weak] {
      if (auto a = weak.lock()) a->AddS3();
    };
    actions.cancel_sign_in = [weak] {
      if (auto a = weak.lock()) a->CancelSignIn();
    };
    actions.reopen_sign_in = [weak] {
      if (auto a = weak.lock()) a->ReopenSignIn();
    };
    actions.sign_out = [weak](const config::Account& acct) {
      if (auto a = weak.lock()) a->ConfirmSignOut(acct);
    };
    self->page = new AccountsPage(std::move(actions));
    if (self->accounts) self->accounts->SetView(self->page);
    return self->page;
  });
}

}  // namespace velmora::gui
