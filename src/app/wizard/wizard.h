// The add-drive wizard without its widgets: three steps (account, folder,
// name and look) that turn a signed-in account and a folder into a new drive
// profile, and the two folder browsers of the second step: the Graph browser
// (sites, their document libraries and folders) for Microsoft accounts and
// the rclone browser (the folders of the account's remote) for Google Drive
// and S3 accounts.
//
// Everything in Wizard runs on the UI thread. Listings run as background
// tasks and post their results back; a result that no longer matches what
// the user has chosen since is dropped: site searches and rclone listings
// when the chosen account changed, rclone listings also when a newer one
// started (a generation count), libraries when another site is chosen, and
// folders when another library was chosen (a generation count) or the path
// changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme.h"
#include "app/wizard/view.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "graph/client.h"
#include "rclone/listing.h"

namespace velmora::app {

class App;

// Site kinds, as the site list's badges show them.
inline constexpr std::string_view kKindTeams = "teams";            // first library has a top-level "General"
inline constexpr std::string_view kKindSharePoint = "sharepoint";  // its libraries can be listed
inline constexpr std::string_view kKindOneDrive = "onedrive";      // the personal OneDrive
inline constexpr std::string_view kKindNoAccess = "noaccess";      // listing its libraries was refused (401, 403)
// The empty kind: not classified (yet, or its listing failed otherwise).

// The personal OneDrive, listed as a site of its own.
inline constexpr std::string_view kMySiteID = "me";
inline constexpr std::string_view kMySiteName = "My OneDrive";
inline constexpr std::string_view kMyLibraryName = "OneDrive";

// A kind's badge: a circle in `colour` with `letter` on it, and the legend's caption.
struct SiteBadge {
  Colour colour;
  std::string_view letter;
  std::string_view caption;  // empty for the empty kind: it has no legend entry
};
// The badge of a kind; any kind not listed above gets the empty kind's.
const SiteBadge& BadgeFor(std::string_view kind);
// The kinds of the legend, in its order.
inline constexpr std::array<std::string_view, 4> kLegendKinds{kKindTeams, kKindSharePoint, kKindOneDrive,
                                                             kKindNoAccess};

// How many sites are classified at the same time.
inline constexpr int kClassifyParallel = 4;

// The kind of one site: its libraries are listed; 401 or 403 gives
// "noaccess", any other failure the empty kind; a site with libraries whose
// first library has a top-level folder named exactly "General" is "teams",
// any other listed site "sharepoint" (also when that folder listing fails).
std::string ClassifySite(const Context& ctx, const graph::Client& client, const std::string& site_id);

// Classifies every site but "me", at most kClassifyParallel at a time, and
// hands each kind to `on_kind` (from the classifying thread) as soon as it is
// known; returns when all are done.
void ClassifySites(const Context& ctx, const graph::Client& client, const std::vector<graph::Site>& sites,
                   const std::function<void(const std::string& site_id, const std::string& kind)>& on_kind);

// Sites sorted by their lower-cased display names (byte order; equal names
// keep their order), with "My OneDrive" in front when `with_me` is set.
std::vector<graph::Site> SortSites(std::vector<graph::Site> sites, bool with_me);

// What the wizard reaches outside itself through. Every member must be set;
// LinksFor fills them from the App, apart from refresh_accounts.
struct WizardLinks {
  // Runs work on the UI thread; from any thread.
  std::function<void(std::function<void()>)> post;
  // Starts a background task.
  std::function<void(std::string name, std::function<void()>)> go;
  // The app's context: every listing runs under it.
  Context ctx = Context::Background();
  // A copy of the settings (accounts and profiles).
  std::function<config::Config()> settings;
  // Appends the profile to the settings and saves them; on a failed save the
  // profile stays in the settings in memory and the error is returned.
  std::function<Error(const config::Profile&)> add_profile;
  // A Graph client signed in as the account (background tasks only).
  std::function<Result<graph::Client>(const std::string& account_id)> client_for;
  // The folders of "remote:path" (background tasks only).
  std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string& remote_path)> list_dirs;
  // (UI) Logs and shows an error.
  std::function<void(const Error&)> show_error;
  // (UI) Shows a page of the window ("drives", "accounts").
  std::function<void(std::string_view page)> navigate;
  // (UI) Redraws the drive rows and the account cards.
  std::function<void()> refresh_drives;
  std::function<void()> refresh_accounts;
  // (UI) Brings Locations into use when the drive would be one; runs `then`
  // only when the action may go on.
  std::function<void(const config::Profile&, std::function<void()> then)> ensure_provider_ready;
  // Mounts a drive and records the outcome (called in a background task).
  std::function<void(const config::Profile&)> start_session;
};

// Links to the App: its UI thread, tasks, context, settings under its main
// lock, error dialog, pages and drive rows; the Graph clients and sessions of
// its drive sessions (errors while it has none); the Finder setup hook;
// rclone::ListDirs. refresh_accounts does nothing until the Accounts page sets it.
WizardLinks LinksFor(App& app);

// The wizard's state. Fields are those the steps and browsers show; the
// wizard changes them only on the UI thread.
struct WizardState {
  std::string add_account;                // the chosen account's id; empty: none
  std::vector<config::Account> acct_rows; // the settings' accounts, in order
  int add_step = 0;                       // the step shown, 0 to 2
  bool next_enabled = false;

  // The Graph browser.
  std::vector<graph::Site> sites;
  std::map<std::string, std::string> site_kind;  // site id -> kind, kept for the life of the wizard
  std::vector<graph::Drive> libraries;           // of the chosen site
  std::vector<graph::Item> folders;              // below cur_path
  std::optional<graph::Site> cur_site;
  std::optional<graph::Drive> cur_drive;         // the chosen library
  uint64_t drive_gen = 0;                        // counts library choices and resets
  std::string cur_path;                          // inside the library; empty at its top
  std::string path_label = "/";
  std::string add_status;

  // The rclone browser.
  std::vector<rclone::Entry> rc_folders;
  std::string rc_path;  // below the account's root; empty at the top
  bool rc_ready = false;  // a listing has succeeded since the last reset
  uint64_t rc_gen = 0;    // counts rclone listings and resets
  std::string rc_path_label = "/";
  std::string rc_status;

  // The name step.
  std::string label;
  std::string icon = "drive";
  std::string colour = "Teams purple";
};

// "Pick a site, a library and a folder."
inline constexpr std::string_view kPickStatus = "Pick a site, a library and a folder.";

class Wizard : public std::enable_shared_from_this<Wizard> {
 public:
  explicit Wizard(WizardLinks links);
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // Connects the page, loads the account list and shows the first step.
  void SetView(WizardView* view);
  const WizardState& State() const { return s_; }

  // The chosen account from the settings, and its kind ("microsoft" also
  // when no account is chosen or it no longer exists).
  std::optional<config::Account> ChosenAccount() const;
  std::string ChosenKind() const;

  // Reloads the account list after the accounts changed. With one account
  // and none chosen, that one is chosen (the wizard stays on the first step);
  // a chosen account that is gone is forgotten with the folder step; without
  // accounts the first step shows "Sign in first".
  void RefreshAccounts();
  // Makes an account the chosen one; a different account clears the folder
  // step and starts its first listing. With `advance`, the folder step shows.
  void ChooseAccount(const std::string& account_id, bool advance);
  // The account list's selection handler: a row goes straight to the folder
  // step, unless the wizard itself is selecting.
  void SelectAccountRow(int row);

  // Shows a step (outside 0 to 2: nothing); the last step gets the suggested
  // name when its entry is empty.
  void ShowStep(int step);
  // Enables Next by the rule of the step shown.
  void UpdateNext();
  // Next: the following step, or CreateDrive on the last one. Back: the one before.
  void NextStep();
  void BackStep();
  // Whether the folder step is complete: a library chosen (Microsoft); a
  // successful listing, and for S3 a bucket (the account's root or a path).
  bool Step1Done() const;
  // Empties both browsers and the name entry; listings still under way are dropped.
  void ResetBrowser();

  // The name step's entry and selectors.
  void LabelEdited(const std::string& text);
  void ChooseIcon(const std::string& glyph);
  void ChooseColour(const std::string& colour);
  // The suggested name: the folder's name, else the site's (Microsoft) or the
  // account's root, "Google Drive" or the account's name.
  std::string DefaultLabel() const;
  // The new drive's profile from the chosen account, folder and look, named
  // `label`; errors "pick a site and a library first", "pick a folder first".
  Result<config::Profile> NewProfile(const std::string& label) const;
  // Checks the name, stores the profile, returns to the first step, shows the
  // Drives page and starts the drive. Errors are shown; on a failed save the
  // wizard stays on its last step.
  void CreateDrive();

  // The Graph browser. Sites are searched only while a Microsoft account is chosen.
  void LoadSites(const std::string& query);
  void SelectSite(int row);
  void SelectLibrary(const std::string& name);
  void LoadFolders();
  void EnterFolder(int row);
  void FolderUp();

  // The rclone browser: "remote:" and the account's root and rc_path joined.
  std::string RcRemotePath() const;
  void LoadRcFolders();
  void EnterRcFolder(int row);
  void RcFolderUp();

 private:
  void LoadStep1();
  void SelectAccountRows();
  void ShowSiteRows(bool keep_selection);
  void SetLabel(const std::string& text);
  void SetStatus(std::string text);
  void SetRcStatus(std::string text);
  void Post(std::function<void(Wizard&)> f);

  void SitesArrived(const std::string& account, std::vector<graph::Site> sites, const Error& err);
  void KindArrived(const std::string& site_id, const std::string& kind);
  void LibrariesArrived(const std::string& site_id, std::vector<graph::Drive> libraries, const Error& err);
  void FoldersArrived(uint64_t gen, const std::string& path, std::vector<graph::Item> folders, const Error& err);
  void RcArrived(const std::string& account, uint64_t gen, const std::string& path,
                 Result<std::vector<rclone::Entry>> entries);

  const WizardLinks links_;
  WizardView* view_ = nullptr;
  WizardState s_;
  bool selecting_ = false;  // the wizard itself is selecting account rows
};

}  // namespace velmora::app
