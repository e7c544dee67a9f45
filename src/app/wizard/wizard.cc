#include "app/wizard/wizard.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <utf8proc.h>

#include "app/labels.h"
#include "app/shell/app.h"
#include "app/sessions/sessions.h"
#include "base/text.h"
#include "base/utf8.h"
#include "graph/records.h"
#include "vfs/vfs.h"

namespace velmora::app {

namespace {

// Unicode lower case, code point by code point; bytes that are not UTF-8 stay.
std::string Lower(std::string_view s) {
  std::string out;
  utf8::ForEach(s, [&](utf8::Rune r, std::string_view bytes) {
    if (!r.valid) out += bytes;
    else utf8::Append(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code_point))));
  });
  return out;
}

// A Graph refusal of access: 401 or 403.
bool NoAccess(const Error& err) {
  const graph::Error* g = graph::AsError(err);
  return g && (g->status == 401 || g->status == 403);
}

// The last element of a cleaned path; empty for the top.
std::string LastElement(const std::string& path) { return vfs::Split(path).second; }

// The parent of a cleaned path; empty at the top.
std::string Parent(const std::string& path) { return vfs::Split(path).first; }

// An account's root and a path below it joined with "/" and cleaned; an
// empty part adds nothing, and a root that starts with "/" keeps it.
std::string UnderRoot(const std::string& root, const std::string& path) {
  std::string joined = vfs::Join({root, path});
  if (HasPrefix(root, "/")) return "/" + joined;
  return joined;
}

}  // namespace

const SiteBadge& BadgeFor(std::string_view kind) {
  static const SiteBadge kTeams{Rgb(0x5B5FC7), "T", "Teams"};
  static const SiteBadge kSharePoint{Rgb(0x038387), "S", "SharePoint"};
  static const SiteBadge kOneDrive{Rgb(0x0078D4), "O", "OneDrive"};
  static const SiteBadge kNoAccess{Rgb(0xB0B0B0), "\u2013", "No access"};
  static const SiteBadge kNone{Rgb(0xE0E0E0), "\u00B7", ""};
  if (kind == kKindTeams) return kTeams;
  if (kind == kKindSharePoint) return kSharePoint;
  if (kind == kKindOneDrive) return kOneDrive;
  if (kind == kKindNoAccess) return kNoAccess;
  return kNone;
}

std::string ClassifySite(const Context& ctx, const graph::Client& client, const std::string& site_id) {
  std::vector<graph::Drive> libraries;
  if (Error err = client.SiteDrives(ctx, site_id, &libraries)) return NoAccess(err) ? std::string(kKindNoAccess) : "";
  if (libraries.empty()) return std::string(kKindSharePoint);
  std::vector<graph::Item> top;
  if (client.Folders(ctx, libraries.front().id, "", &top)) return std::string(kKindSharePoint);
  for (const graph::Item& f : top)
    if (f.name == "General") return std::string(kKindTeams);
  return std::string(kKindSharePoint);
}

void ClassifySites(const Context& ctx, const graph::Client& client, const std::vector<graph::Site>& sites,
                   const std::function<void(const std::string& site_id, const std::string& kind)>& on_kind) {
  std::vector<const graph::Site*> todo;
  for (const graph::Site& s : sites)
    if (s.id != kMySiteID) todo.push_back(&s);
  // A few workers take the sites in turn, so at most that many are looked up at once.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < todo.size(); i = next++) on_kind(todo[i]->id, ClassifySite(ctx, client, todo[i]->id));
  };
  std::vector<std::thread> workers;
  const size_t n = std::min<size_t>(kClassifyParallel, todo.size());
  for (size_t i = 0; i < n; i++) workers.emplace_back(work);
  for (auto& t : workers) t.join();
}

std::vector<graph::Site> SortSites(std::vector<graph::Site> sites, bool with_me) {
  std::vector<std::pair<std::string, graph::Site>> keyed;
  keyed.reserve(sites.size());
  for (auto& s : sites) keyed.emplace_back(Lower(s.display_name), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<graph::Site> out;
  if (with_me) {
    graph::Site me;
    me.id = kMySiteID;
    me.display_name = kMySiteName;
    out.push_back(std::move(me));
  }
  for (auto& [key, s] : keyed) out.push_back(std::move(s));
  return out;
}

WizardLinks LinksFor(App& app) {
  WizardLinks l;
  l.post = [&app](std::function<void()> f) { app.Post(std::move(f)); };
  l.go = [&app](std::string name, std::function<void()> f) { app.Go(std::move(name), std::move(f)); };
  l.ctx = app.ctx;
  l.settings = [&app] { return app.Settings(); };
  l.add_profile = [&app](const config::Profile& p) {
    std::lock_guard lk(app.mu);
    app.cfg.profiles.push_back(p);
    return app.cfg.Save();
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
  selecting_ = true;
  view_->SelectAccounts(rows);
  selecting_ = false;
}

void Wizard::ChooseAccount(const std::string& account_id, bool advance) {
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
  if (step < 0 || step > 2) return;
  s_.add_step = step;
  WizardCard card = WizardCard::kName;
  if (step == 0) card = s_.acct_rows.empty() ? WizardCard::kSignIn : WizardCard::kAccounts;
  if (step == 1) card = ChosenKind() == "microsoft" ? WizardCard::kGraph : WizardCard::kRclone;
  if (view_) view_->ShowStep(step, card);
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
  return kind != "s3" || !acct->root.empty() || !s_.rc_path.empty();
}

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
  s_.rc_path_label = "/";
  s_.path_label = "/";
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

std::string Wizard::DefaultLabel() const {
  auto acct = ChosenAccount();
  const std::string kind = acct ? acct->KindOf() : "microsoft";
  if (kind == "microsoft") {
    if (!s_.cur_path.empty()) return LastElement(s_.cur_path);
    return s_.cur_site ? s_.cur_site->display_name : "";
  }
  if (!s_.rc_path.empty()) return LastElement(s_.rc_path);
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
  if (!Step1Done()) return Error::New("pick a folder first");
  p.backend = "rclone";
  p.account = acct->id;
  p.remote = acct->remote;
  p.source = acct->name;
  p.path = UnderRoot(acct->root, s_.rc_path);
  p.read_only = false;
  return p;
}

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
  links_.ensure_provider_ready(*p, [links = links_, profile = *p] {
    links.go("start " + profile.label, [links, profile] { links.start_session(profile); });
  });
}

// --- Graph browser --------------------------------------------------------

void Wizard::SetStatus(std::string text) {
  s_.add_status = std::move(text);
  if (view_) view_->SetStatus(s_.add_status);
}

void Wizard::ShowSiteRows(bool keep_selection) {
  if (!view_) return;
  std::vector<SiteRow> rows;
  for (const graph::Site& site : s_.sites) {
    auto it = s_.site_kind.find(site.id);
    rows.push_back({site.display_name, it == s_.site_kind.end() ? "" : it->second});
  }
  view_->ShowSites(rows, keep_selection);
}

void Wizard::LoadSites(const std::string& query) {
  // Sites are searched for a chosen Microsoft account only (Return in a search entry no one sees does nothing).
  if (!ChosenAccount() || ChosenKind() != "microsoft") return;
  const std::string account = s_.add_account;
  links_.go("search sites", [self = shared_from_this(), links = links_, account, query] {
    std::vector<graph::Site> sites;
    Error err;
    auto client = links.client_for(account);
    if (!client) err = client.error();
    else err = client->SearchSites(links.ctx, query, &sites);
    sites = SortSites(std::move(sites), !err && TrimSpace(query).empty());
    self->Post([account, sites, err](Wizard& w) { w.SitesArrived(account, sites, err); });
    if (!client) return;
    ClassifySites(links.ctx, *client, sites, [&](const std::string& site_id, const std::string& kind) {
      self->Post([site_id, kind](Wizard& w) { w.KindArrived(site_id, kind); });
    });
  });
}

void Wizard::SitesArrived(const std::string& account, std::vector<graph::Site> sites, const Error& err) {
  if (account != s_.add_account) return;
  if (err) return links_.show_error(err);
  s_.sites = std::move(sites);
  s_.site_kind[std::string(kMySiteID)] = kKindOneDrive;
  ShowSiteRows(false);
  SetStatus(fmt::format("{} sites. Pick one.", s_.sites.size()));
}

void Wizard::KindArrived(const std::string& site_id, const std::string& kind) {
  s_.site_kind[site_id] = kind;
  ShowSiteRows(true);
}

void Wizard::SelectSite(int row) {
  if (row < 0 || row >= static_cast<int>(s_.sites.size())) return;
  s_.cur_site = s_.sites[row];
  s_.cur_drive.reset();
  s_.drive_gen++;
  s_.cur_path.clear();
  s_.folders.clear();
  s_.path_label = "/";
  if (view_) {
    view_->ShowFolders({});
    view_->SetPathLabel(s_.path_label);
  }
  UpdateNext();
  const std::string account = s_.add_account;
  const std::string site_id = s_.cur_site->id;
  links_.go("site libraries", [self = shared_from_this(), links = links_, account, site_id] {
    std::vector<graph::Drive> libraries;
    Error err;
    auto client = links.client_for(account);
    if (!client) {
      err = client.error();
    } else if (site_id == kMySiteID) {
      auto mine = client->MyDrive(links.ctx);
      if (!mine) {
        err = mine.error();
      } else {
        mine->name = kMyLibraryName;
        libraries.push_back(*mine);
      }
    } else {
      err = client->SiteDrives(links.ctx, site_id, &libraries);
    }
    self->Post([site_id, libraries, err](Wizard& w) { w.LibrariesArrived(site_id, libraries, err); });
  });
}

void Wizard::LibrariesArrived(const std::string& site_id, std::vector<graph::Drive> libraries, const Error& err) {
  if (!s_.cur_site || s_.cur_site->id != site_id) return;
  if (NoAccess(err)) {
    s_.site_kind[site_id] = kKindNoAccess;
    ShowSiteRows(true);
    s_.libraries.clear();
    if (view_) view_->ShowLibraries({}, -1);
    SetStatus("You do not have access to this site's document libraries.");
    return;
  }
  if (err) return links_.show_error(err);
  s_.libraries = std::move(libraries);
  std::vector<std::string> names;
  for (const graph::Drive& d : s_.libraries) names.push_back(d.name);
  if (view_) view_->ShowLibraries(names, names.empty() ? -1 : 0);
  if (names.empty()) return SetStatus("This site has no document libraries.");
  SelectLibrary(names.front());
}

void Wizard::SelectLibrary(const std::string& name) {
  auto it = std::find_if(s_.libraries.begin(), s_.libraries.end(),
                         [&](const graph::Drive& d) { return d.name == name; });
  if (it == s_.libraries.end()) return;
  s_.cur_drive = *it;
  s_.drive_gen++;
  s_.cur_path.clear();
  LoadFolders();
}

void Wizard::LoadFolders() {
  if (!s_.cur_drive) return;
  const std::string account = s_.add_account;
  const std::string drive_id = s_.cur_drive->id;
  const std::string path = s_.cur_path;
  const uint64_t gen = s_.drive_gen;
  links_.go("list folders", [self = shared_from_this(), links = links_, account, drive_id, path, gen] {
    std::vector<graph::Item> folders;
    Error err;
    auto client = links.client_for(account);
    if (!client) err = client.error();
    else err = client->Folders(links.ctx, drive_id, path, &folders);
    self->Post([gen, path, folders, err](Wizard& w) { w.FoldersArrived(gen, path, folders, err); });
  });
}

void Wizard::FoldersArrived(uint64_t gen, const std::string& path, std::vector<graph::Item> folders,
                            const Error& err) {
  if (err) return links_.show_error(err);
  if (gen != s_.drive_gen || !s_.cur_drive || path != s_.cur_path) return;
  s_.folders = std::move(folders);
  std::vector<std::string> names;
  for (const graph::Item& f : s_.folders) names.push_back(f.name);
  if (view_) view_->ShowFolders(names);
  s_.path_label = "/" + path;
  if (view_) view_->SetPathLabel(s_.path_label);
  SetLabel(DefaultLabel());
  UpdateNext();
  SetStatus(fmt::format("Drive will show {} \u203A {} \u203A /{}", s_.cur_site ? s_.cur_site->display_name : "",
                        s_.cur_drive->name, path));
}

void Wizard::EnterFolder(int row) {
  if (row < 0 || row >= static_cast<int>(s_.folders.size())) return;
  s_.cur_path = vfs::Join({s_.cur_path, s_.folders[row].name});
  LoadFolders();
}

void Wizard::FolderUp() {
  if (s_.cur_path.empty()) return;
  s_.cur_path = Parent(s_.cur_path);
  LoadFolders();
}

// --- rclone browser -------------------------------------------------------

void Wizard::SetRcStatus(std::string text) {
  s_.rc_status = std::move(text);
  if (view_) view_->SetRcStatus(s_.rc_status);
}

std::string Wizard::RcRemotePath() const {
  auto acct = ChosenAccount();
  if (!acct) return "";
  return acct->remote + ":" + UnderRoot(acct->root, s_.rc_path);
}

void Wizard::LoadRcFolders() {
  if (!ChosenAccount()) return;
  const std::string account = s_.add_account;
  const std::string path = s_.rc_path;
  const uint64_t gen = ++s_.rc_gen;
  const std::string remote_path = RcRemotePath();
  SetRcStatus("Loading\u2026");
  links_.go("list rclone folders", [self = shared_from_this(), links = links_, account, path, gen, remote_path] {
    auto entries = links.list_dirs(links.ctx, remote_path);
    self->Post([account, gen, path, entries](Wizard& w) { w.RcArrived(account, gen, path, entries); });
  });
}

void Wizard::RcArrived(const std::string& account, uint64_t gen, const std::string& path,
                       Result<std::vector<rclone::Entry>> entries) {
  if (account != s_.add_account || gen != s_.rc_gen) return;
  if (!entries) {
    links_.show_error(entries.error());
    SetRcStatus(entries.error().message());
    return;
  }
  s_.rc_folders = std::move(*entries);
  s_.rc_ready = true;
  std::vector<std::string> names;
  for (const rclone::Entry& e : s_.rc_folders) names.push_back(e.name);
  if (view_) view_->ShowRcFolders(names);
  s_.rc_path_label = "/" + path;
  if (view_) view_->SetRcPathLabel(s_.rc_path_label);
  SetLabel(DefaultLabel());
  UpdateNext();
  auto acct = ChosenAccount();
  if (acct && acct->KindOf() == "s3" && acct->root.empty() && path.empty())
    SetRcStatus(fmt::format("{} buckets. Pick one.", s_.rc_folders.size()));
  else
    SetRcStatus(fmt::format("Drive will show {} \u203A {} ({} folders)", acct ? acct->name : "", s_.rc_path_label,
                            s_.rc_folders.size()));
}

void Wizard::EnterRcFolder(int row) {
  if (row < 0 || row >= static_cast<int>(s_.rc_folders.size())) return;
  s_.rc_path = vfs::Join({s_.rc_path, s_.rc_folders[row].name});
  LoadRcFolders();
}

void Wizard::RcFolderUp() {
  if (s_.rc_path.empty()) return;
  s_.rc_path = Parent(s_.rc_path);
  LoadRcFolders();
}

}  // namespace velmora::app
