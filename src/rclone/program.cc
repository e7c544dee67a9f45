/*
 * Finds the rclone program, runs it, and turns its output and our values into checked text.
 * RunRclone gets the program from Path, which hands Find either the locations set for tests or
 * those of this process, then passes the arguments on as a vector with ChildEnv's changes to the
 * environment. Explain shortens rclone's error output by way of MeaningfulLine. The only shared
 * state is the test override, kept under a mutex.
 */
#include "rclone/program.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "internal.h"

namespace velmora::rclone {

const Error ErrNotInstalled = Error::New("rclone is not installed (sudo apt install rclone)");

namespace {

// Guards g_locations. While that is empty, Path uses the real locations of this process.
std::mutex g_seam_mu;
std::optional<Locations> g_locations;

// A file of that name that exists and is not a folder.
bool IsFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts; a path that cannot be
  // examined counts as absent.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void SetLocationsForTesting(std::optional<Locations> where) {
  std::lock_guard lk(g_seam_mu);
  g_locations = std::move(where);
}

// A part that cannot be determined stays empty, and Find skips the empty ones instead of joining
// "rclone" to an empty folder.
Locations Locations::Current() {
  Locations l;
  if (auto exe = process::Executable()) l.exe_dir = files::Dir(*exe);
  if (const char* p = std::getenv("PATH")) l.search_path = p;
  if (auto home = files::HomeDir()) l.home = *home;
  return l;
}

Result<std::string> Find(const Locations& where) {
  if (!where.exe_dir.empty()) {
    std::string beside = files::JoinPath(where.exe_dir, "rclone");
    if (IsFile(beside)) return beside;
  }
  if (!where.search_path.empty()) {
    if (auto p = process::LookPathIn("rclone", where.search_path)) return *p;
  }
  std::vector<std::string> dirs;
  if (!where.exe_dir.empty()) dirs.push_back(where.exe_dir);
  dirs.insert(dirs.end(), where.system_dirs.begin(), where.system_dirs.end());
  if (!where.home.empty()) {
    dirs.push_back(files::JoinPath(where.home, "bin"));
    dirs.push_back(files::JoinPath(where.home, ".local/bin"));
  }
  for (const auto& d : dirs) {
    std::string candidate = files::JoinPath(d, "rclone");
    if (IsFile(candidate)) return candidate;
  }
  return ErrNotInstalled;
}

Result<std::string> Path() {
  std::optional<Locations> seam;
  {
    std::lock_guard lk(g_seam_mu);
    // Copied so that the lock is released before Find goes to the file system.
    seam = g_locations;
  }
  return Find(seam ? *seam : Locations::Current());
}

std::string LastLine(std::string_view text) {
  text = TrimSpace(text);
  size_t nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string MeaningfulLine(std::string_view text) {
  auto lines = SplitLines(TrimSpace(text));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    // The empty test must come first, since line[0] is read last. A leading double quote marks a
    // member of a JSON object.
    if (line.empty() || line == "{" || line == "}" || line == "[" || line == "]" || line[0] == '"') continue;
    if (HasPrefix(line, "ERROR : ")) line.remove_prefix(8);
    // Cuts through the 9 characters of the marker, so a time stamp before it goes too: "2026/12/17
    // 04:22:11 ERROR : photos: x" becomes "photos: x".
    if (auto at = line.find(" ERROR : "); at != std::string_view::npos) line.remove_prefix(at + 9);
    return std::string(line);
  }
  return "";
}

std::string Explain(std::string_view output) {
  output = TrimSpace(output);
  if (output.find("rateLimitExceeded") != std::string_view::npos ||
      output.find("Quota exceeded") != std::string_view::npos)
    return "Google's API quota is used up right now (the shared sign-in key is rate limited); it clears within a "
           "minute. Your own Google client ID avoids this: sign in again to set one";
  if (output.find("userRateLimitExceeded") != std::string_view::npos)
    return "Google is rate limiting this account; it clears within a minute";
  std::string line = MeaningfulLine(output);
  return line.empty() ? "unknown error" : line;
}

std::string ConnectionString(std::string_view remote, const std::map<std::string, std::string>& params,
                             std::string_view path) {
  std::string out(remote);
  for (const auto& [key, value] : params) {  // std::map: ascending byte order of the keys
    out += "," + key + "=";
    // An empty value needs no quotes and gives "key=".
    if (value.find_first_of(",:\" ") == std::string::npos) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      // The value a"b comes out as "a""b": the inner quote is written twice, between the enclosing
      // pair.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += ':';
  out += path;
  return out;
}

Error CheckValue(std::string_view what, std::string_view value) {
  // The bytes are read as unsigned: as signed char, the bytes of UTF-8 letters such as é would be
  // negative and fall below 0x20.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return Error::New(fmt::format("{} holds a control character", what));
  return {};
}

Error CheckRemotePath(std::string_view remote_path) {
  if (CheckValue("remote path", remote_path))
    return Error::New(fmt::format("invalid remote path {}: holds a control character", Quote(remote_path)));
  // rclone would read an argument with a leading hyphen as an option, not as a path.
  if (HasPrefix(remote_path, "-"))
    return Error::New(fmt::format("invalid remote path {}: begins with \"-\"", Quote(remote_path)));
  return {};
}

// The entry without a value takes the variable out of the child's environment instead of setting
// it empty.
std::map<std::string, std::optional<std::string>> ChildEnv() { return {{"AWS_CA_BUNDLE", std::nullopt}}; }

process::Options StdoutApart() {
  process::Options o;
  o.split_stderr = true;
  return o;
}

Error RunRclone(const Context& ctx, const std::vector<std::string>& args, process::Output* out, process::Options opts) {
  auto program = Path();
  if (!program) return program.error();
  std::vector<std::string> argv{*program};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves an existing key alone, so an entry the caller put in opts.env wins over
  // ChildEnv's.
  for (auto& [k, v] : ChildEnv()) opts.env.emplace(k, v);
  return process::Run(ctx, argv, out, opts);
}

}  // namespace velmora::rclone
