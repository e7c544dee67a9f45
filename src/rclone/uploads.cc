// What an rclone mount still has to send: the files its cache marks as
// written and not yet uploaded, and the transfers under way.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "rclone/mount.h"

namespace velmora::rclone {

namespace {

// A cache record is a few hundred bytes; one far larger is not rclone's.
constexpr size_t kMetaLimit = 64 * 1024;
// At most this many cache records are read for one answer.
constexpr size_t kMetaEntriesLimit = 100000;

}  // namespace

std::string SizeText(int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  v /= 1000;
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    unit++;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string UploadingText(const Uploads& u) {
  if (u.Empty()) return "";
  return fmt::format("Uploading {} {} ({})…", u.files.size(), u.files.size() == 1 ? "file" : "files",
                     SizeText(u.bytes));
}

std::string LeftText(const Uploads& u) {
  if (u.Empty()) return "";
  const size_t shown = std::min<size_t>(u.files.size(), 10);
  std::string names;
  for (size_t i = 0; i < shown; i++) names += (i ? ", " : "") + u.files[i];
  if (shown < u.files.size()) names += fmt::format(" and {} more", u.files.size() - shown);
  return fmt::format("{} {} not uploaded ({}): {}; rclone sends {} at the next mount of the drive",
                     u.files.size(), u.files.size() == 1 ? "file" : "files", SizeText(u.bytes), names,
                     u.files.size() == 1 ? "it" : "them");
}

Uploads DirtyFiles(const std::string& meta_dir, const std::string& data_dir) {
  Uploads u;
  if (meta_dir.empty()) return u;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(meta_dir, fs::directory_options::none, ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < kMetaEntriesLimit; it.increment(ec), seen++) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    auto text = files::ReadFileAtMost(it->path().string(), kMetaLimit);
    if (!text) continue;  // gone meanwhile: uploaded and cleaned
    auto doc = json::Parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto dirty = json::GetBool(*doc, "Dirty");
    if (!dirty || !*dirty) continue;
    auto size = json::GetInt(*doc, "Size");
    std::string name = fs::relative(it->path(), meta_dir, sec).generic_string();
    // rclone may mark a file written before its record holds the size: the
    // cached copy's length then says how much there is to send.
    int64_t bytes = size && *size > 0 ? *size : 0;
    if (!data_dir.empty())
      if (auto n = fs::file_size(fs::path(data_dir) / name, sec); !sec)
        bytes = std::max(bytes, static_cast<int64_t>(n));
    u.files.push_back(std::move(name));
    u.bytes += bytes;
  }
  std::sort(u.files.begin(), u.files.end());
  return u;
}

Transfers ParseTransfers(const nlohmann::json& stats) {
  Transfers t;
  if (!stats.is_object()) return t;
  if (auto b = json::GetInt(stats, "bytes"); b) t.bytes = *b;
  auto rows = stats.find("transferring");
  if (rows == stats.end() || !rows->is_array()) return t;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto name = json::GetString(row, "name");
    if (!name || name->empty()) continue;
    t.names.push_back(*name);
    if (auto b = json::GetInt(row, "bytes"); b) t.sent += *b;
    if (auto s = json::GetInt(row, "size"); s && *s > 0) t.size += *s;
  }
  return t;
}

std::optional<std::string> QueuedName(std::string_view line) {
  // "2026/12/18 06:06:45 INFO  : d.bin: vfs cache: queuing for upload in 0s"
  static constexpr std::string_view kMark = ": vfs cache: queuing for upload";
  size_t end = line.find(kMark);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, end);
  static constexpr std::string_view kLevel = "INFO  : ";
  size_t start = head.find(kLevel);
  if (start == std::string_view::npos) return std::nullopt;
  head.remove_prefix(start + kLevel.size());
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

}  // namespace velmora::rclone
