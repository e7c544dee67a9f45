// The wizard's Microsoft 365 steps: sites sorted and badged by kind, their
// libraries and folders.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <utf8proc.h>

#include "app/labels.h"
#include "app/wizard/wizard.h"
#include "base/utf8.h"
#include "graph/records.h"
#include "wizard_internal.h"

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
  // A null g, meaning the error is not one from Graph, counts as no refusal.
  const graph::Error* g = graph::AsError(err);
  return g && (g->status == 401 || g->status == 403);
}

}  // namespace

// Returns a reference to a function-local static, so callers may keep it. A kind that matches none
// of the four, such as the "" of a site not yet looked up, gets the badge without a label.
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

// Needs at most two requests: the site's libraries, then the top folders of the first library
// only. A "General" folder in a second library is therefore not noticed.
std::string ClassifySite(const Context& ctx, const graph::Client& client, const std::string& site_id) {
  std::vector<graph::Drive> libraries;
  // Only a refusal earns the "no access" kind. Another failure, a 404 for instance, returns "",
  // which leaves the site unclassified instead of giving it a wrong badge.
  if (Error err = client.SiteDrives(ctx, site_id, &libraries)) return NoAccess(err) ? std::string(kKindNoAccess) : "";
  if (libraries.empty()) return std::string(kKindSharePoint);
  std::vector<graph::Item> top;
  // The libraries could be read, so a failed folder listing still leaves a SharePoint site.
  if (client.Folders(ctx, libraries.front().id, "", &top)) return std::string(kKindSharePoint);
  for (const graph::Item& f : top)
    if (f.name == "General") return std::string(kKindTeams);
  return std::string(kKindSharePoint);
}

// Blocks until the sites are all classified. on_kind runs on the worker threads, possibly several
// at once and in no fixed order, so it must be thread-safe.
void ClassifySites(const Context& ctx, const graph::Client& client, const std::vector<graph::Site>& sites,
                   const std::function<void(const std::string& site_id, const std::string& kind)>& on_kind) {
  std::vector<const graph::Site*> todo;
  // "My OneDrive" is an entry made by SortSites, not a site to look up; SitesArrived sets its
  // kind.
  for (const graph::Site& s : sites)
    if (s.id != kMySiteID) todo.push_back(&s);
  // A few workers take the sites in turn, so at most that many are looked up at once.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker. With 12 sites and four workers, they
    // start on 0 to 3 and whoever finishes first takes 4; a worker ends at its first index past
    // the end.
    for (size_t i = next++; i < todo.size(); i = next++) on_kind(todo[i]->id, ClassifySite(ctx, client, todo[i]->id));
  };
  std::vector<std::thread> workers;
  // With fewer sites than the limit, one thread per site is enough; an empty list starts none.
  const size_t n = std::min<size_t>(kClassifyParallel, todo.size());
  for (size_t i = 0; i < n; i++) workers.emplace_back(work);
  // The workers use this function's locals by reference, so they must end before it returns.
  // Destroying an unjoined thread would also terminate the program.
  for (auto& t : workers) t.join();
}

std::vector<graph::Site> SortSites(std::vector<graph::Site> sites, bool with_me) {
  std::vector<std::pair<std::string, graph::Site>> keyed;
  keyed.reserve(sites.size());
  // The lower-cased key is computed once per site, not in each comparison. Lower has finished
  // reading display_name before emplace_back moves the site.
  for (auto& s : sites) keyed.emplace_back(Lower(s.display_name), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<graph::Site> out;
  // Added after the sort, so it comes first whatever the other names are.
  if (with_me) {
    graph::Site me;
    me.id = kMySiteID;
    me.display_name = kMySiteName;
    out.push_back(std::move(me));
  }
  for (auto& [key, s] : keyed) out.push_back(std::move(s));
  return out;
}

void Wizard::SetStatus(std::string text) {
  s_.add_status = std::move(text);
  if (view_) view_->SetStatus(s_.add_status);
}

// Row i always stands for s_.sites[i], which SelectSite relies on. The selection is kept when just
// the badges change and dropped when the list itself is new.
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
  // The task gets copies of what it needs and never reads s_; changes to the state go back through
  // Post. The captured self keeps the wizard alive meanwhile.
  const std::string account = s_.add_account;
  links_.go("search sites", [self = shared_from_this(), links = links_, account, query] {
    std::vector<graph::Site> sites;
    Error err;
    auto client = links.client_for(account);
    if (!client) err = client.error();
    else err = client->SearchSites(links.ctx, query, &sites);
    // "My OneDrive" is offered only after a successful search with a blank query; "  " is trimmed
    // and counts as blank.
    sites = SortSites(std::move(sites), !err && TrimSpace(query).empty());
    // Posted before the classification, so the list shows at once and the badges fill in one by
    // one.
    self->Post([account, sites, err](Wizard& w) { w.SitesArrived(account, sites, err); });
    if (!client) return;
    // Capturing by reference works here because ClassifySites joins its workers before returning.
    // The inner closure runs later and so copies the id and kind.
    ClassifySites(links.ctx, *client, sites, [&](const std::string& site_id, const std::string& kind) {
      self->Post([site_id, kind](Wizard& w) { w.KindArrived(site_id, kind); });
    });
  });
}

void Wizard::SitesArrived(const std::string& account, std::vector<graph::Site> sites, const Error& err) {
  // The user may have chosen another account while the search ran.
  if (account != s_.add_account) return;
  if (err) return links_.show_error(err);
  s_.sites = std::move(sites);
  s_.site_kind[std::string(kMySiteID)] = kKindOneDrive;
  ShowSiteRows(false);
  SetStatus(fmt::format("{} sites. Pick one.", s_.sites.size()));
}

// Kinds are kept by site id and outlast the list, so a site found again by a later search shows
// its badge straight away.
void Wizard::KindArrived(const std::string& site_id, const std::string& kind) {
  s_.site_kind[site_id] = kind;
  ShowSiteRows(true);
}

void Wizard::SelectSite(int row) {
  if (row < 0 || row >= static_cast<int>(s_.sites.size())) return;
  s_.cur_site = s_.sites[row];
  // Everything below the site is cleared before the libraries are requested, so no library or
  // folder of the previous site can be taken for one of this site. The new drive_gen makes folder
  // listings still under way stale.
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
  // Drops the libraries of site A when B was chosen before they arrived.
  if (!s_.cur_site || s_.cur_site->id != site_id) return;
  // Tested before the general error case: a refusal becomes a badge and a status text, not an
  // error message.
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
  // Goes straight on to the first library, so its folders load without another click.
  SelectLibrary(names.front());
}

void Wizard::SelectLibrary(const std::string& name) {
  auto it = std::find_if(s_.libraries.begin(), s_.libraries.end(),
                         [&](const graph::Drive& d) { return d.name == name; });
  if (it == s_.libraries.end()) return;
  s_.cur_drive = *it;
  // Raised even when the same library is chosen again, so an earlier listing of it is dropped.
  s_.drive_gen++;
  s_.cur_path.clear();
  LoadFolders();
}

// Sends the current generation and path along with the request, so that FoldersArrived can tell
// whether the answer is still wanted.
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
  // Comes before the staleness check on purpose: a failed listing is reported even if the user has
  // moved on.
  if (err) return links_.show_error(err);
  // Both comparisons are needed. Two libraries both start at path "", so only the generation tells
  // them apart; moving between folders leaves the generation alone, so there only the path does.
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
  // The path has no leading slash: "" and "Projects" give "Projects", then "Apollo" gives
  // "Projects/Apollo". The "/" is added for display only.
  s_.cur_path = vfs::Join({s_.cur_path, s_.folders[row].name});
  LoadFolders();
}

void Wizard::FolderUp() {
  if (s_.cur_path.empty()) return;
  // The path changes at once, not when the listing arrives, so two quick calls from
  // "Projects/Apollo" end at "" and only the listing of "" is shown.
  s_.cur_path = Parent(s_.cur_path);
  LoadFolders();
}

}  // namespace velmora::app
