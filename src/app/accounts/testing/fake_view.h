// An AccountsView for tests: records each call as a line and keeps the
// callbacks of the dialogs it was asked to show, for the test to answer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/accounts/view.h"

namespace velmora::app::testing {

// Overrides store their state first and record their line last, so a test that has seen a line
// finds the fields of that call already set. Only the lines are guarded by the mutex; the fields
// are not.
class FakeAccountsView final : public AccountsView {
 public:
  void ShowAccounts(const std::vector<AccountRow>& shown) override {
    rows = shown;
    // The line carries only the number of rows, as in "accounts 2"; their content is in `rows`.
    Record("accounts " + std::to_string(shown.size()));
  }
  void SetAddEnabled(bool enabled) override { Record(enabled ? "add enabled" : "add disabled"); }
  void SetS3Enabled(bool enabled) override { Record(enabled ? "s3 enabled" : "s3 disabled"); }
  void ShowSignInCard(bool visible) override {
    card = visible;
    Record(visible ? "card shown" : "card hidden");
  }
  void SetSignInText(const std::string& shown) override {
    text = shown;
    Record("text " + shown);
  }
  void ShowCancel(bool visible) override {
    cancel = visible;
    Record(visible ? "cancel shown" : "cancel hidden");
  }
  void ShowReopen(bool visible) override {
    reopen = visible;
    Record(visible ? "reopen shown" : "reopen hidden");
  }
  void ShowSignInAddress(const std::string& url, const std::string& why) override {
    address = url;
    address_why = why;
    // An empty address means hide. The reason goes to `address_why` only, not into the line.
    Record(url.empty() ? "address hidden" : "address " + url);
  }
  void Confirm(const Prompt& p, std::function<void()> yes) override {
    prompt = p;
    // Kept, not run: the test says yes by calling `confirm` and no by leaving it alone. A second
    // prompt replaces the first.
    confirm = std::move(yes);
    Record("confirm " + p.title);
  }
  void AskGoogleClient(
      std::function<void(const std::string&, const std::string&, std::shared_ptr<FormAnswer>)> next) override {
    google_next = std::move(next);
    Record("ask google client");
  }
  void AskS3(std::function<void(const S3Form&, std::shared_ptr<FormAnswer>)> connect,
             std::function<void()> cancel) override {
    s3_connect = std::move(connect);
    s3_cancel = std::move(cancel);
    Record("ask s3");
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    // Drops the lines only. Fields and kept callbacks stay, so a test can clear, answer a dialog
    // and see just what that answer caused.
    lines_.clear();
  }

  // State as the widgets would show it (read on the UI thread).
  std::vector<AccountRow> rows;
  bool card = false, cancel = false, reopen = false;
  std::string text;
  std::string address, address_why;  // the sign-in address shown for want of a browser

  Prompt prompt;
  // Empty until the first Confirm; calling it before then throws std::bad_function_call. The same
  // holds for the other kept callbacks.
  std::function<void()> confirm;
  std::function<void(const std::string&, const std::string&, std::shared_ptr<FormAnswer>)> google_next;
  std::function<void(const S3Form&, std::shared_ptr<FormAnswer>)> s3_connect;
  std::function<void()> s3_cancel;

 private:
  void Record(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::app::testing
