/*
 * Runs `rclone lsjson` as a child process and turns its JSON into Entry values. ListDirs and Stat
 * refuse a bad path first, then hand their arguments to ListJSON, which sets the time limit and
 * words a failed run, and decode what it printed. CheckRemote is a ListDirs with tighter flags and
 * its own deadline, whose rows are dropped.
 */
#include "rclone/listing.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace velmora::rclone {

namespace {

constexpr auto kListLimit = std::chrono::seconds(60);
// The check of a remote before it is mounted: one try with short limits, so
// that wrong keys, an endpoint that refuses or does not answer and a missing
// bucket end within seconds in rclone's own words.
constexpr auto kCheckLimit = std::chrono::seconds(10);
const std::vector<std::string> kCheckFlags = {"--contimeout", "5s", "--timeout", "5s", "--low-level-retries", "1",
                                              "--retries", "1"};

// The first key that cannot be read gives the error, and ListDirs then fails as a whole instead of
// skipping the row.
Result<Entry> DecodeEntry(const nlohmann::json& row) {
  if (!row.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into Entry", row.type_name()));
  Entry e;
  auto path = json::GetString(row, "Path");
  if (!path) return path.error();
  auto name = json::GetString(row, "Name");
  if (!name) return name.error();
  auto size = json::GetInt(row, "Size");
  if (!size) return size.error();
  auto is_dir = json::GetBool(row, "IsDir");
  if (!is_dir) return is_dir.error();
  return Entry{*path, *name, *size, *is_dir};
}

// Runs lsjson and gives its standard output, or the error of the run.
Result<std::string> ListJSON(const Context& parent, std::vector<std::string> args) {
  auto [ctx, cancel] = WithTimeout(parent, kListLimit);
  process::Output out;
  Error e = RunRclone(ctx, args, &out, StdoutApart());
  cancel();
  if (!e) return std::move(out.output);
  // Passed on without the prefix, so that callers can still match it.
  if (Is(e, ErrNotInstalled)) return e;
  // Asks the parent, not ctx: only the caller's own end is told this way. When just the 60 s limit
  // ran out, the message is built below.
  if (parent.Err()) return Errorf("rclone: {}", parent.Err());
  // Explain needs text on standard error; a silent exit with status 4 gives "rclone: exit status
  // 4".
  std::string msg = (out.exit_code > 0 && !TrimSpace(out.err).empty()) ? Explain(out.err) : e.message();
  return Error::New("rclone: " + msg);
}

}  // namespace

Result<std::vector<Entry>> ListDirs(const Context& ctx, std::string_view remote_path) {
  return ListDirs(ctx, remote_path, {});
}

Result<std::vector<Entry>> ListDirs(const Context& ctx, std::string_view remote_path,
                                    const std::vector<std::string>& flags) {
  if (auto e = CheckRemotePath(remote_path)) return Errorf("rclone: {}", e);
  std::vector<std::string> args{"lsjson", "--dirs-only", "--no-mimetype", "--no-modtime"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.emplace_back(remote_path);
  auto out = ListJSON(ctx, std::move(args));
  if (!out) return out.error();
  auto doc = json::Parse(*out);
  if (!doc) return Errorf("rclone lsjson: {}", doc.error());
  if (!doc->is_array()) return Errorf("rclone lsjson: {}", Error::New("json: cannot unmarshal object into []Entry"));
  std::vector<Entry> entries;
  for (const auto& row : *doc) {
    auto e = DecodeEntry(row);
    if (!e) return Errorf("rclone lsjson: {}", e.error());
    entries.push_back(std::move(*e));
  }
  // Names that differ only in case compare equal and stay in rclone's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return ToLower(a.name) < ToLower(b.name); });
  return entries;
}

Error CheckRemote(const Context& parent, std::string_view remote_path) {
  auto [ctx, cancel] = WithTimeout(parent, kCheckLimit);
  auto listed = ListDirs(ctx, remote_path, kCheckFlags);
  // Read before cancel(), which ends ctx too and would make every check look late.
  const bool late = !parent.Err() && ctx.Err();
  cancel();
  if (late) return Error::New(fmt::format("rclone: no answer from the remote within {} s", kCheckLimit.count()));
  return listed.ok() ? Error() : listed.error();
}

Result<Entry> Stat(const Context& ctx, std::string_view remote_path) {
  if (auto e = CheckRemotePath(remote_path)) return Errorf("rclone: {}", e);
  // With --stat rclone prints a single object, not an array, so the document itself is decoded as
  // the row.
  auto out = ListJSON(ctx, {"lsjson", "--stat", std::string(remote_path)});
  if (!out) return out.error();
  auto doc = json::Parse(*out);
  if (!doc) return Errorf("rclone lsjson: {}", doc.error());
  auto e = DecodeEntry(*doc);
  if (!e) return Errorf("rclone lsjson: {}", e.error());
  return e;
}

}  // namespace velmora::rclone
