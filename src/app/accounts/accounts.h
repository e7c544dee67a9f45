// The Accounts page's logic: the start-up account check and the adoption of
// the single sign-in of earlier versions, browser sign-in through rclone,
// S3 storage added with a key, and sign-out. Widgets are reached only through
// AccountsView, and from background tasks only through App::Post.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/accounts/services.h"
#include "app/accounts/texts.h"
#include "app/accounts/view.h"
#include "app/shell/app.h"

namespace velmora::app {

using namespace std::chrono_literals;

// How long a browser sign-in may take.
inline constexpr Duration kSignInLimit = 600s;
// How long the first listing of new S3 storage may take; rclone is told to
// give up sooner with its own error.
inline constexpr Duration kS3ProbeLimit = 20s;

// The neighbours of the Accounts page; an unset one does nothing.
struct AccountLinks {
  // Stops the live drives of an account (network volumes unmounted, Locations removed).
  std::function<void(const std::string& account_id)> stop_sessions_for;
  // Removes the token file that Locations read for a remote.
  std::function<Error(const std::string& remote)> remove_token;
  // (UI) The add-drive wizard: its account list, and choosing an account
  // (with `advance`, the wizard goes on to the folder step).
  std::function<void()> refresh_add_accounts;
  std::function<void(const std::string& account_id, bool advance)> choose_account;
  // (UI) Redraws the drive cards.
  std::function<void()> refresh_drives;
};

class Accounts : public std::enable_shared_from_this<Accounts> {
 public:
  Accounts(App& app, std::shared_ptr<AccountServices> services, AccountLinks links = {});

  // (UI) Connects the page; refreshes it at once.
  void SetView(AccountsView* view);

  // (UI) Rebuilds the account cards from the settings and the check results.
  void Refresh();
  // The start-up check (a background task): rclone present, the earlier
  // sign-in adopted, every account checked in turn.
  void Load();
  // Adopts the earlier single sign-in ("tsy-auth") as the first account when
  // the settings hold none.
  void MigrateLegacy();

  // (UI) A browser sign-in of "microsoft" or "google"; Google without an own
  // client asks for one first.
  void SignInKind(const std::string& kind);
  // (UI) Asks for the own Google client, then runs `then`; the dialog stays
  // open while its entries are refused or cannot be saved.
  void AskGoogleClient(std::function<void()> then);
  // (UI) Starts the browser sign-in (at most one at a time).
  void StartSignIn(const std::string& kind);
  // The sign-in itself, in a background task: rclone's browser sign-in under
  // `ctx`, then the identity, the remote and the stored account under the
  // app's context.
  Result<config::Account> CompleteSignIn(const Context& ctx, const std::string& kind,
                                         std::function<void(const std::string&)> on_url);
  // Stores an account (replacing those of its id when `replace`, else
  // appended), clears its status and saves the settings.
  void StoreAccount(bool replace, const config::Account& a);
  // (UI) The end of a sign-in: the buttons back, the card hidden.
  void EndSignIn();
  // (UI) Opens the last sign-in address again; a failure is shown.
  void ReopenSignIn();
  // (UI) Opens a sign-in address in the browser (a background task). When no
  // browser opens, the running sign-in's card shows the address with why.
  void OpenBrowser(const std::string& url, bool reopen);
  // (UI) Cancels the running sign-in.
  void CancelSignIn();

  // (UI) Asks, then signs out in a background task.
  void ConfirmSignOut(const config::Account& a);
  void SignOut(const config::Account& a);

  // (UI) The S3 storage dialog.
  void AddS3();
  // (UI) What "Connect" does with the form: the dialog stays open while the
  // storage is probed and shows what went wrong beside the entries.
  void ConnectS3(const S3Form& form, std::shared_ptr<FormAnswer> dialog);
  // (UI) The dialog's "Cancel": ends a running probe, which leaves nothing behind.
  void CancelS3();
  // Creates, probes (under `ctx`) and stores the S3 account (a background task).
  void CompleteS3(const Context& ctx, const S3Request& r, std::shared_ptr<FormAnswer> dialog,
                  std::shared_ptr<std::atomic<bool>> timed_out);

  // Forgets the cached token source of a remote, so its next use reads the new token.
  void ForgetToken(const std::string& remote);

 private:
  App& app_;
  std::shared_ptr<AccountServices> services_;
  AccountLinks links_;
  AccountsView* view_ = nullptr;  // (UI)
  CancelFunc auth_cancel_;        // (UI) set while a sign-in runs
  std::string auth_url_;          // (UI) the last sign-in address; empty when none
  std::string no_browser_;        // (UI) why no browser opened for the running sign-in; empty: none failed
  uint64_t sign_in_ = 0;          // (UI) counts sign-ins, so a late address of an old one is dropped
  CancelFunc s3_cancel_;          // (UI) set while S3 storage is probed
};

}  // namespace velmora::app
