// Hidden names: a removed file that is still open waits under a hidden name
// for its last close; hidden names that crashed runs left are removed when
// their folder is listed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "bridge_internal.h"

namespace velmora::attach {

namespace {

// Whether a process runs (a pid of 0 or less names none).
bool Running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace

// Takes apart what Hide() builds: after the prefix, "0123456789abcdef-4242-7" gives that token and
// pid 4242. The counter after the last dash is not examined.
std::optional<HiddenName> ParseHidden(std::string_view name) {
  if (name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) return std::nullopt;
  name.remove_prefix(kHiddenPrefix.size());
  HiddenName h;
  if (name.size() < kTokenChars + 1 || name[kTokenChars] != '-') return std::nullopt;
  h.token = std::string(name.substr(0, kTokenChars));
  if (!std::all_of(h.token.begin(), h.token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  name.remove_prefix(kTokenChars + 1);
  size_t i = 0;
  // The bound is tested before each digit, so pid stays below 167772160 and cannot overflow 32
  // bits; a digit left over then fails the dash test below.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && h.pid < (1 << 24); i++) h.pid = h.pid * 10 + (name[i] - '0');
  if (i == 0 || i == name.size() || name[i] != '-') return std::nullopt;
  return h;
}

void Bridge::RecordToken() {
  if (opts_.hidden_record.empty()) return;
  std::call_once(token_recorded_, [this] { WriteRecord(); });
}

void Bridge::WriteRecord() {
  std::vector<std::string> lines;
  if (auto text = files::ReadFile(opts_.hidden_record)) {
    for (const std::string& line : SplitLines(*text))
      if (!line.empty()) lines.push_back(line);
  }
  lines.push_back(token_);
  // Drops the oldest tokens from the front; this run's own was appended last, so it stays.
  if (lines.size() > kHiddenRecordTokens) lines.erase(lines.begin(), lines.end() - kHiddenRecordTokens);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  Error e = files::MkdirAll(files::Dir(opts_.hidden_record), 0700);
  if (!e) e = files::WriteFileAtomic(opts_.hidden_record, text, 0600);
  if (e) opts_.logger.Warn("cannot record the token of hidden files", {{"err", e}});
}

// The token is recorded before the rename, so that a crash just after it leaves a name whose token
// is already on file. mu_ is not held during the server calls, hence the second look at open_
// afterwards.
Error Bridge::Hide(const Cred& cred, const Handle& dir, const std::string& name, const Handle& fh) {
  std::string hidden;
  RecordToken();
  {
    std::lock_guard lk(mu_);
    hidden = fmt::format("{}{}-{}-{}", kHiddenPrefix, token_, ::getpid(), ++hidden_count_);
  }
  if (Error e = client_.Rename(cred, dir, name, dir, hidden)) return e;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(fh);
    if (it != open_.end()) {
      // This entry outlives the request, while the deadline and interrupt check in `cred` belong
      // to it; hence Kept().
      it->second.hidden.push_back(Hidden{dir, hidden, cred.Kept()});
      return {};
    }
  }
  // Closed meanwhile: nobody holds it any more.
  if (Error e = client_.Remove(cred, dir, hidden)) {
    opts_.logger.Warn("cannot remove a hidden file", {{"name", hidden}, {"err", e}});
  }
  // Success even if the removal failed: the rename has already taken the name the caller asked to
  // remove.
  return {};
}

// A failure is only logged, so the remaining names still get their turn.
void Bridge::Unhide(const std::vector<Hidden>& hidden) {
  for (const Hidden& h : hidden) {
    if (Error e = client_.Remove(h.cred, h.dir, h.name)) {
      opts_.logger.Warn("cannot remove a hidden file", {{"name", h.name}, {"err", e}});
    }
  }
}

void Bridge::SkipHidden(const Cred& cred, const Handle& dir, std::vector<DirEntry>& entries) {
  const pid_t self = ::getpid();
  std::erase_if(entries, [&](const DirEntry& e) {
    auto hidden = ParseHidden(e.name);
    if (!hidden) return false;
    {
      std::lock_guard lk(mu_);
      if (!known_.contains(hidden->token)) return false;  // not ours: the user's file
    }
    // Only a name of another run whose process is gone is removed. This run's own names may still
    // be open, and a reused pid counts as running, so that file stays.
    if (hidden->token != token_ && hidden->pid != self && !Running(hidden->pid)) {
      if (Error err = client_.Remove(cred, dir, e.name)) {
        opts_.logger.Warn("cannot remove a hidden file left by an earlier run", {{"name", e.name}, {"err", err}});
      } else {
        opts_.logger.Info("removed a hidden file left by an earlier run", {{"name", e.name}});
      }
    }
    // Left out of the listing even when it was not removed.
    return true;
  });
}

// The list itself is discarded; the call is made for the removals SkipHidden() does on the way. A
// failed listing is ignored.
void Bridge::CleanRoot(const Cred& cred) {
  auto list = client_.ReadDirPlus(cred, client_.Root());
  if (list) SkipHidden(cred, client_.Root(), *list);
}

}  // namespace velmora::attach
