// What the Accounts page's logic needs of its widgets. The Qt page implements
// it; tests use a recording fake. Every method runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/accounts/texts.h"
#include "app/form.h"
#include "base/error.h"

namespace velmora::app {

class AccountsView {
 public:
  virtual ~AccountsView() = default;

  // Replaces the account cards (none: the "No accounts yet" card).
  virtual void ShowAccounts(const std::vector<AccountRow>& rows) = 0;
  // The three add buttons together, and "Add S3 storage…" alone.
  virtual void SetAddEnabled(bool enabled) = 0;
  virtual void SetS3Enabled(bool enabled) = 0;
  // The sign-in card, its text, its "Cancel" and "Reopen sign-in page" buttons.
  virtual void ShowSignInCard(bool visible) = 0;
  virtual void SetSignInText(const std::string& text) = 0;
  virtual void ShowCancel(bool visible) = 0;
  virtual void ShowReopen(bool visible) = 0;
  // The sign-in address that no browser opened, in the card under `why`:
  // selectable, with a button that copies it. An empty address hides it.
  virtual void ShowSignInAddress(const std::string& url, const std::string& why) = 0;
  // A confirmation over the window; `yes` runs only when confirmed.
  virtual void Confirm(const Prompt& p, std::function<void()> yes) = 0;
  // The "Google Drive access" dialog; `next` gets both entries (untrimmed)
  // on "Continue" and the dialog to answer (it stays open until closed
  // through it); "Cancel" calls nothing.
  virtual void AskGoogleClient(std::function<void(const std::string& id, const std::string& secret,
                                                  std::shared_ptr<FormAnswer> dialog)>
                                   next) = 0;
  // The "Add S3 storage" dialog; `connect` gets the form on "Connect" and the
  // dialog to answer; "Cancel" (or closing it) calls `cancel`.
  virtual void AskS3(std::function<void(const S3Form&, std::shared_ptr<FormAnswer> dialog)> connect,
                     std::function<void()> cancel) = 0;
};

}  // namespace velmora::app
