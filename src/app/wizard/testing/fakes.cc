/*
 * Records what the wizard shows and asks for, and lets a test decide when its queued work runs.
 * The links made by Bind put tasks and UI work on a ManualLoop and write the other outside calls
 * down as text lines. A test then runs the queues by hand and compares the recorded values.
 */
#include "app/wizard/testing/fakes.h"

#include <algorithm>

namespace velmora::app::testing {

void FakeWizardView::ShowAccounts(const std::vector<AccountChoice>& rows) {
  accounts = rows;
  // The old row numbers mean nothing in a new list.
  selected_accounts.clear();
}

void FakeWizardView::SelectAccounts(const std::vector<int>& rows) {
  selected_accounts = rows;
  // Called after the rows are stored, so the callback already sees the new selection.
  if (on_select)
    for (int r : rows) on_select(r);
}

void FakeWizardView::ShowStep(int s, WizardCard c) {
  step = s;
  card = c;
}

void FakeWizardView::ShowSites(const std::vector<SiteRow>& rows, bool) { sites = rows; }

void FakeWizardView::ShowLibraries(const std::vector<std::string>& names, int selected) {
  libraries = names;
  library = selected;
}

void ManualLoop::Post(std::function<void()> f) {
  std::lock_guard lk(mu_);
  posts_.push_back(std::move(f));
}

void ManualLoop::Go(std::string name, std::function<void()> f) {
  std::lock_guard lk(mu_);
  tasks_.emplace_back(std::move(name), std::move(f));
}

std::vector<std::string> ManualLoop::Tasks() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& t : tasks_) out.push_back(t.first);
  return out;
}

bool ManualLoop::RunTask(size_t index) {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    if (index >= tasks_.size()) return false;
    f = std::move(tasks_[index].second);
    // Later tasks move up: after running index 1 of three, the third is at index 1.
    tasks_.erase(tasks_.begin() + static_cast<long>(index));
  }
  // Run without the lock, because the task may call Post or Go on this loop.
  f();
  return true;
}

int ManualLoop::RunPosts() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lk(mu_);
    // Work posted while these run lands in the emptied queue and waits for the next call.
    now.swap(posts_);
  }
  for (auto& f : now) f();
  return static_cast<int>(now.size());
}

void ManualLoop::RunAll() {
  // Posted work runs only when no task is queued; work that always queues more would never let
  // this end.
  while (RunTask() || RunPosts() > 0) {
  }
}

// The links refer to both `loop` and this object, which must outlive them.
WizardLinks FakeLinks::Bind(ManualLoop& loop) {
  WizardLinks l;
  l.post = [&loop](std::function<void()> f) { loop.Post(std::move(f)); };
  l.go = [&loop](std::string name, std::function<void()> f) { loop.Go(std::move(name), std::move(f)); };
  l.settings = [this] { return cfg; };
  l.add_profile = [this](const config::Profile& p) {
    // The profile is added even when `save_error` is set.
    cfg.profiles.push_back(p);
    return save_error;
  };
  l.client_for = [this](const std::string& account_id) -> Result<graph::Client> {
    if (!cfg.Account(account_id)) return Error::New("no such account");
    return graph::New(token, graph_url);
  };
  l.list_dirs = [this](const Context& ctx, const std::string& remote_path) {
    listed.push_back(remote_path);
    return list_dirs ? list_dirs(ctx, remote_path) : rclone::ListDirs(ctx, remote_path);
  };
  l.show_error = [this](const Error& err) { calls.push_back("error " + err.message()); };
  l.navigate = [this](std::string_view page) { calls.push_back("navigate " + std::string(page)); };
  l.refresh_drives = [this] { calls.push_back("refresh drives"); };
  l.refresh_accounts = [this] { calls.push_back("refresh accounts"); };
  l.ensure_provider_ready = [this](const config::Profile&, std::function<void()> then) {
    calls.push_back("provider ready");
    // Continues at once, so "provider ready" comes before whatever `then` records.
    then();
  };
  l.start_session = [this](const config::Profile& p) { calls.push_back("start " + p.label); };
  return l;
}

bool FakeLinks::Called(const std::string& line) const {
  return std::find(calls.begin(), calls.end(), line) != calls.end();
}

}  // namespace velmora::app::testing
