// The wizard's Google Drive and S3 step: folders listed through rclone.
#include <fmt/format.h>

#include "app/labels.h"
#include "app/wizard/wizard.h"
#include "wizard_internal.h"

namespace velmora::app {

void Wizard::SetRcStatus(std::string text) {
  s_.rc_status = std::move(text);
  if (view_) view_->SetRcStatus(s_.rc_status);
}

// For example, remote "s3r" with root "bucket-a" and path "y" gives "s3r:bucket-a/y". Without a
// chosen account the result is empty.
std::string Wizard::RcRemotePath() const {
  auto acct = ChosenAccount();
  if (!acct) return "";
  return acct->remote + ":" + UnderRoot(acct->root, s_.rc_path);
}

void Wizard::LoadRcFolders() {
  if (!ChosenAccount()) return;
  const std::string account = s_.add_account;
  const std::string path = s_.rc_path;
  // Raised on each load, unlike drive_gen in LoadFolders, so a newer request makes the earlier
  // ones stale even for the same path.
  const uint64_t gen = ++s_.rc_gen;
  // Worked out here because it reads s_, which the background task must not touch.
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
  // The folders and rc_ready of the last good listing stay; only the "Loading…" status gives way
  // to the error text.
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
  // At the top of an S3 account without a root the entries are buckets, and one must be entered
  // first. With a bucket as root, the same level already counts as a choice.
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
  // Changes the path at once; the folders shown stay until the new listing arrives.
  s_.rc_path = Parent(s_.rc_path);
  LoadRcFolders();
}

}  // namespace velmora::app
