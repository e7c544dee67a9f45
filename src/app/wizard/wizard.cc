/*
 * Drives the add-drive wizard from the choice of an account to a stored and started drive.
 * Choosing an account empties both browsers and starts the first listing of the one that fits its
 * kind; the folder and name steps then build on that state. What the user picked lives in s_, and
 * the view is only told about it, so the logic also runs with no view connected. The account
 * itself is looked up in the settings whenever it is needed, and UpdateNext decides from both
 * whether the user may go on.
 */
#include "app/wizard/wizard.h"

#include <mutex>

#include "app/labels.h"
#include "app/shell/app.h"
#include "app/sessions/sessions.h"
#include "base/text.h"
#include "graph/records.h"
#include "vfs/vfs.h"
#include "wizard_internal.h"

namespace velmora::app {

namespace {

// The last element of a cleaned path; empty for the top.
std::string LastElement(const std::string& path) { return vfs::Split(path).second; }

}  // namespace

// The functions hold a reference to the app, so it must outlive every copy of the links, including
// those carried by background tasks.
WizardLinks LinksFor(App& app) {
  WizardLinks l;
  l.post = [&app](std::function<void()> f) { app.Post(std::move(f)); };
  l.go = [&app](std::string name, std::function<void()> f) { app.Go(std::move(name), std::move(f)); };
  l.ctx = app.ctx;
  l.settings = [&app] { return app.Settings(); };
  l.add_profile = [&app](const config::Profile& p) {
    std::lock_guard lk(app.mu);
    return app.SaveSettings([&](config::Config& c) { c.profiles.push_back(p); });
  };
  l.client_for = [&app](const std::string& account_id) -> Result<graph::Client> {
    if (!app.sessions) return Error::New("drive sessions are not available");
    return app.sessions->ClientFor(account_id);
  };
  l.list_dirs = [](const Context& ctx, const std::string& remote_path) { return rclone::ListDirs(ctx, remote_path); };
  l.show_error = [&app](const Error& err) { app.ShowError(err); };
  l.navigate = [&app](std::string_view page) { app.Navigate(page); };
  l.refresh_drives = [&app] { app.RefreshDrives(); };
  l.refresh_accounts = [] {};
  l.ensure_provider_ready = [&app](const config::Profile& p, std::function<void()> then) {
    app.WhenReadyFor(p, std::move(then));
  };
  l.start_session = [&app](const config::Profile& p) {
    if (app.sessions) app.sessions->StartSession(p, false);
    else app.Post([&app] { app.ShowError(Error::New("drive sessions are not available")); });
  };
  return l;
}

Wizard::Wizard(WizardLinks links) : links_(std::move(links)) {}

void Wizard::SetView(WizardView* view) {
  view_ = view;
  if (!view_) return;
  view_->SetPreview(s_.icon, s_.colour);
  RefreshAccounts();
  ShowStep(0);
}

std::optional<config::Account> Wizard::ChosenAccount() const {
  if (s_.add_account.empty()) return std::nullopt;
  return links_.settings().Account(s_.add_account);
}

std::string Wizard::ChosenKind() const {
  auto a = ChosenAccount();
  return a ? a->KindOf() : "microsoft";
}

// Holds the wizard only weakly: work that arrives after it is gone does nothing, and a pending
// listing doesn't keep it alive.
void Wizard::Post(std::function<void(Wizard&)> f) {
  links_.post([weak = weak_from_this(), f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

// --- Accounts -------------------------------------------------------------

void Wizard::RefreshAccounts() {
  s_.acct_rows = links_.settings().accounts;
  if (view_) {
    std::vector<AccountChoice> rows;
    for (const config::Account& a : s_.acct_rows) {
      std::string detail = config::KindName(a.KindOf());
      if (!a.Subtitle().empty()) detail += " \u00B7 " + a.Subtitle();
      rows.push_back({a.id, a.name, Initials(a.name), detail});
    }
    view_->ShowAccounts(rows);
  }
  if (!s_.acct_rows.empty()) {
    const bool exists = std::any_of(s_.acct_rows.begin(), s_.acct_rows.end(),
                                    [&](const config::Account& a) { return a.id == s_.add_account; });
    // The id is cleared before the reset, whose UpdateNext looks at the chosen account. It also
    // lets the rule for a single account apply below: with m1 chosen out of m1 and m2, removing m1
    // selects m2.
    if (!exists && !s_.add_account.empty()) {
      s_.add_account.clear();
      ResetBrowser();
    }
    SelectAccountRows();
    if (s_.add_account.empty() && s_.acct_rows.size() == 1) ChooseAccount(s_.acct_rows.front().id, false);
    if (view_ && s_.add_step == 0) ShowStep(0);
  } else {
    s_.add_account.clear();
    ResetBrowser();
    if (view_) ShowStep(0);
  }
}

void Wizard::SelectAccountRows() {
  if (!view_) return;
  std::vector<int> rows;
  for (size_t i = 0; i < s_.acct_rows.size(); i++)
    if (!s_.add_account.empty() && s_.acct_rows[i].id == s_.add_account) rows.push_back(static_cast<int>(i));
  // The view may report this selection back at once. Without the flag SelectAccountRow would take
  // it for a click and jump to the folder step.
  selecting_ = true;
  view_->SelectAccounts(rows);
  selecting_ = false;
}

void Wizard::ChooseAccount(const std::string& account_id, bool advance) {
  // Choosing the same account again keeps the folder picked so far. For another one the id is set
  // first, since LoadStep1 picks the browser by the chosen account's kind.
  if (account_id != s_.add_account) {
    s_.add_account = account_id;
    ResetBrowser();
    LoadStep1();
  }
  SelectAccountRows();
  if (!view_) return;
  if (advance) ShowStep(1);
  else UpdateNext();
}

void Wizard::SelectAccountRow(int row) {
  if (row < 0 || row >= static_cast<int>(s_.acct_rows.size()) || selecting_) return;
  ChooseAccount(s_.acct_rows[row].id, true);
}

void Wizard::LoadStep1() {
  if (ChosenKind() == "microsoft") LoadSites("");
  else LoadRcFolders();
}

// --- Steps ----------------------------------------------------------------

void Wizard::ShowStep(int step) {
  // BackStep relies on this check: on the first step it asks for -1, and nothing happens.
  if (step < 0 || step > 2) return;
  s_.add_step = step;
  WizardCard card = WizardCard::kName;
  if (step == 0) card = s_.acct_rows.empty() ? WizardCard::kSignIn : WizardCard::kAccounts;
  if (step == 1) card = ChosenKind() == "microsoft" ? WizardCard::kGraph : WizardCard::kRclone;
  if (view_) view_->ShowStep(step, card);
  // Only an empty entry gets the suggestion, so a name already typed survives going back and
  // forth. It is set before UpdateNext, which needs the name to enable the button.
  if (step == 2 && s_.label.empty()) SetLabel(DefaultLabel());
  UpdateNext();
}

void Wizard::UpdateNext() {
  bool on = false;
  switch (s_.add_step) {
    case 0:
      on = ChosenAccount().has_value();
      break;
    case 1:
      on = Step1Done();
      break;
    case 2:
      on = Step1Done() && !TrimSpace(s_.label).empty();
      break;
  }
  s_.next_enabled = on;
  if (view_) view_->SetNextEnabled(on);
}

void Wizard::NextStep() {
  // Decides afresh, because the account may have left the settings since the button was last
  // enabled.
  UpdateNext();
  if (!s_.next_enabled) return;
  if (s_.add_step < 2) ShowStep(s_.add_step + 1);
  else CreateDrive();
}

void Wizard::BackStep() { ShowStep(s_.add_step - 1); }

bool Wizard::Step1Done() const {
  auto acct = ChosenAccount();
  const std::string kind = acct ? acct->KindOf() : "microsoft";
  if (kind == "microsoft") return s_.cur_drive.has_value();
  if (!s_.rc_ready) return false;
  // An S3 drive needs a bucket: with root and path both empty the answer is no, with root
  // "bucket-a" it is yes at the top. A Google account is complete at its top folder.
  return kind != "s3" || !acct->root.empty() || !s_.rc_path.empty();
}

// Raising both counts makes folder and rclone listings still under way outdated. The chosen
// account, the known site kinds, the icon and the colour are kept.
void Wizard::ResetBrowser() {
  s_.sites.clear();
  s_.libraries.clear();
  s_.folders.clear();
  s_.cur_site.reset();
  s_.cur_drive.reset();
  s_.drive_gen++;
  s_.cur_path.clear();
  s_.rc_folders.clear();
  s_.rc_path.clear();
  s_.rc_ready = false;
  s_.rc_gen++;
  // Moved in from temporaries: GCC 12 takes a literal assigned here for an overlapping copy (-Wrestrict).
  s_.rc_path_label = std::string("/");
  s_.path_label = std::string("/");
  s_.label.clear();
  if (view_) {
    view_->ShowRcFolders({});
    view_->SetRcPathLabel("/");
    view_->ShowSites({}, false);
    view_->ShowLibraries({}, -1);
    view_->ShowFolders({});
    view_->SetPathLabel("/");
    view_->SetLabel("");
  }
  SetRcStatus("");
  SetStatus(std::string(kPickStatus));
  UpdateNext();
}

// --- Name and look --------------------------------------------------------

void Wizard::SetLabel(const std::string& text) {
  s_.label = text;
  if (view_) view_->SetLabel(text);
}

// Doesn't write the text back to the view, where it came from.
void Wizard::LabelEdited(const std::string& text) {
  s_.label = text;
  UpdateNext();
}

void Wizard::ChooseIcon(const std::string& glyph) {
  s_.icon = glyph;
  if (view_) view_->SetPreview(s_.icon, s_.colour);
}

void Wizard::ChooseColour(const std::string& colour) {
  s_.colour = colour;
  if (view_) view_->SetPreview(s_.icon, s_.colour);
}

// For a Microsoft account, "Projects/Apollo" suggests "Apollo", and the top of a library suggests
// the site's name.
std::string Wizard::DefaultLabel() const {
  auto acct = ChosenAccount();
  const std::string kind = acct ? acct->KindOf() : "microsoft";
  if (kind == "microsoft") {
    if (!s_.cur_path.empty()) return LastElement(s_.cur_path);
    return s_.cur_site ? s_.cur_site->display_name : "";
  }
  if (!s_.rc_path.empty()) return LastElement(s_.rc_path);
  // The account exists here, since without one the kind counts as "microsoft" and the branch above
  // returns.
  if (!acct->root.empty()) return acct->root;
  if (kind == "google") return "Google Drive";
  return acct->name;
}

Result<config::Profile> Wizard::NewProfile(const std::string& label) const {
  auto acct = ChosenAccount();
  const std::string kind = acct ? acct->KindOf() : "microsoft";
  config::Profile p;
  p.label = label;
  p.icon = s_.icon;
  p.colour = s_.colour;
  p.auto_mount = true;
  if (kind == "microsoft") {
    if (!s_.cur_site || !s_.cur_drive) return Error::New("pick a site and a library first");
    p.backend = "graph";
    p.account = s_.add_account;
    p.drive_id = s_.cur_drive->id;
    p.source = s_.cur_site->display_name + " \u203A " + s_.cur_drive->name;
    p.path = s_.cur_path;
    p.read_only = true;
    return p;
  }
  // Repeats the folder step's rule, so no rclone profile is built before a listing succeeded or,
  // for S3, without a bucket.
  if (!Step1Done()) return Error::New("pick a folder first");
  p.backend = "rclone";
  p.account = acct->id;
  p.remote = acct->remote;
  p.source = acct->name;
  p.path = UnderRoot(acct->root, s_.rc_path);
  p.read_only = false;
  return p;
}

// Each check returns before the reset, so after an error the user still has the folder and name to
// correct. The profile is complete before ResetBrowser clears the fields it was built from.
void Wizard::CreateDrive() {
  const std::string name(TrimSpace(s_.label));
  if (Error err = ValidateLabel(links_.settings(), name, "")) return links_.show_error(err);
  auto p = NewProfile(name);
  if (!p) return links_.show_error(p.error());
  if (Error err = links_.add_profile(*p)) return links_.show_error(err);
  ResetBrowser();
  ShowStep(0);
  links_.refresh_drives();
  links_.refresh_accounts();
  links_.navigate("drives");
  // Captures copies of the links and the profile, not the wizard, so the drive still starts if the
  // wizard is gone by then. Mounting runs as a background task to keep the UI thread free.
  links_.ensure_provider_ready(*p, [links = links_, profile = *p] {
    links.go("start " + profile.label, [links, profile] { links.start_session(profile); });
  });
}

}  // namespace velmora::app
