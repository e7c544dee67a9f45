// What the add-drive wizard's logic needs of its widgets. The Qt page
// implements it; tests use a recording fake. Every method runs on the UI
// thread, and none of them calls back into the wizard except SelectAccounts,
// whose list may report the selection it makes.
#pragma once

#include <string>
#include <vector>

namespace velmora::app {

// The card a step shows.
enum class WizardCard {
  kAccounts,  // step 1: the account list
  kSignIn,    // step 1 while no account exists: "Sign in first"
  kGraph,     // step 2 for a Microsoft account: sites, libraries, folders
  kRclone,    // step 2 for a Google Drive or S3 account: the folders of its remote
  kName,      // step 3: name, icon and colour
};

// One row of the account list.
struct AccountChoice {
  std::string id;
  std::string name;      // bold, beside the avatar with its initials
  std::string initials;  // of the name
  std::string detail;    // the kind's display name, " · " and the e-mail or detail
};

// One row of the site list: its badge by kind, and its display name.
struct SiteRow {
  std::string name;
  std::string kind;  // "teams", "sharepoint", "onedrive", "noaccess" or empty
};

class WizardView {
 public:
  virtual ~WizardView() = default;

  // The account list, nothing selected.
  virtual void ShowAccounts(const std::vector<AccountChoice>& rows) = 0;
  // Selects exactly these rows (none: unselects every row).
  virtual void SelectAccounts(const std::vector<int>& rows) = 0;
  // Shows step `step` (0 to 2) with `card` alone: the step bar marks the
  // steps up to it, "Back" shows after the first step, and the Next button
  // reads "Create drive" on the last step.
  virtual void ShowStep(int step, WizardCard card) = 0;
  virtual void SetNextEnabled(bool enabled) = 0;

  // The Graph browser. The site list keeps its selected row only when
  // `keep_selection` is set; the library selector shows `names` with the
  // entry `selected` chosen (-1: none); the folder list has nothing selected.
  virtual void ShowSites(const std::vector<SiteRow>& rows, bool keep_selection) = 0;
  virtual void ShowLibraries(const std::vector<std::string>& names, int selected) = 0;
  virtual void ShowFolders(const std::vector<std::string>& names) = 0;
  virtual void SetPathLabel(const std::string& path) = 0;
  virtual void SetStatus(const std::string& text) = 0;

  // The rclone browser.
  virtual void ShowRcFolders(const std::vector<std::string>& names) = 0;
  virtual void SetRcPathLabel(const std::string& path) = 0;
  virtual void SetRcStatus(const std::string& text) = 0;

  // The name step: the name entry's text, and the preview picture of the
  // new drive (its glyph in the named colour).
  virtual void SetLabel(const std::string& text) = 0;
  virtual void SetPreview(const std::string& glyph, const std::string& colour) = 0;
};

}  // namespace velmora::app
