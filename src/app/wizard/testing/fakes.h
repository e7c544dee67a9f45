// Test fixtures of the wizard: a recording view, and a loop that queues the
// wizard's background tasks and UI-thread work so a test runs them in the
// order it wants (late results arrive when the test lets them).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/wizard/view.h"
#include "app/wizard/wizard.h"

namespace velmora::app::testing {

// Keeps the last value of everything the wizard showed.
class FakeWizardView : public WizardView {
 public:
  void ShowAccounts(const std::vector<AccountChoice>& rows) override;
  void SelectAccounts(const std::vector<int>& rows) override;
  void ShowStep(int step, WizardCard card) override;
  void SetNextEnabled(bool enabled) override { next_enabled = enabled; }
  void ShowSites(const std::vector<SiteRow>& rows, bool keep_selection) override;
  void ShowLibraries(const std::vector<std::string>& names, int selected) override;
  void ShowFolders(const std::vector<std::string>& names) override {
    folders = names;
    folder_lists++;
  }
  void SetPathLabel(const std::string& path) override { path_label = path; }
  void SetStatus(const std::string& text) override { status = text; }
  void ShowRcFolders(const std::vector<std::string>& names) override { rc_folders = names; }
  void SetRcPathLabel(const std::string& path) override { rc_path_label = path; }
  void SetRcStatus(const std::string& text) override { rc_status = text; }
  void SetLabel(const std::string& text) override { label = text; }
  void SetPreview(const std::string& glyph, const std::string& colour) override { preview = glyph + " " + colour; }

  // Called for each selected row, as a list reports a selection made in code.
  std::function<void(int row)> on_select;

  std::vector<AccountChoice> accounts;
  std::vector<int> selected_accounts;
  int step = -1;
  WizardCard card = WizardCard::kAccounts;
  bool next_enabled = false;
  std::vector<SiteRow> sites;
  std::vector<std::string> libraries;
  int library = -1;
  std::vector<std::string> folders;
  int folder_lists = 0;  // calls of ShowFolders
  std::string path_label, status;
  std::vector<std::string> rc_folders;
  std::string rc_path_label, rc_status;
  std::string label, preview;
};

// Background tasks and UI-thread work, queued until the test runs them on
// its own thread. Post may be called from any thread.
class ManualLoop {
 public:
  void Post(std::function<void()> f);
  void Go(std::string name, std::function<void()> f);

  // The names of the queued tasks, oldest first.
  std::vector<std::string> Tasks();
  // Runs the queued task at `index`, oldest first (false when there is none).
  bool RunTask(size_t index = 0);
  // Runs the posted work queued now, oldest first; gives how much ran.
  int RunPosts();
  // Runs tasks and posted work until neither is left.
  void RunAll();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posts_;
  std::deque<std::pair<std::string, std::function<void()>>> tasks_;
};

// Links for a wizard on `loop` whose settings are `*cfg`: profiles are
// appended there (save_error, when set, is returned by the save), Graph
// clients go to `graph_url` with `token`, and the outside calls are recorded
// as lines in `*calls` ("error TEXT", "navigate PAGE", "refresh drives",
// "refresh accounts", "provider ready", "start LABEL").
struct FakeLinks {
  config::Config cfg;
  Error save_error;
  std::string graph_url;
  std::string token = "fake-token";
  std::vector<std::string> calls;
  std::vector<std::string> listed;  // remote paths handed to list_dirs
  // list_dirs; unset: rclone::ListDirs.
  std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string&)> list_dirs;

  WizardLinks Bind(ManualLoop& loop);
  bool Called(const std::string& line) const;
};

}  // namespace velmora::app::testing
