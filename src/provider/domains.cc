/*
 * Manages drive domains and the login item by running a helper program once for each command and
 * reading its exit status and text. Commands pass through Run, which puts the program's path
 * before the arguments; RunQuiet drops the output where only success matters. Labels become slugs
 * on their way to the tool, which is why Find compares a slug with the listed IDs. No list is
 * cached, so each lookup runs the tool again.
 */
#include "provider/domains.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "provider/services.h"
#include "provider/shared_folder.h"

namespace velmora::provider {

std::string ToolPath() {
  auto exe = CurrentServices().executable();
  if (!exe) return {};
  return files::JoinPath(files::Dir(*exe), "tsy-domains");
}

bool Available() {
  std::string tool = ToolPath();
  struct stat st{};
  // stat follows links, so a link to a folder counts as absent. The execute permission is not
  // tested here; a file without it fails only when run.
  return !tool.empty() && ::stat(tool.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// Runs the tool with `args`; its trimmed combined output on exit status 0.
Result<std::string> Run(const Context& ctx, std::vector<std::string> args) {
  if (!Available()) return Error::New("the File Provider helper is not available (run Velmora from its app bundle)");
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Output out;
  // The message names the subcommand through args[0], so callers must pass at least one argument.
  if (Error e = process::Run(ctx, argv, &out)) return Errorf("tsy-domains {}: {}: {}", args[0], e, TrimSpace(out.output));
  return std::string(TrimSpace(out.output));
}

Error RunQuiet(const Context& ctx, std::vector<std::string> args) {
  auto out = Run(ctx, std::move(args));
  return out ? Error{} : out.error();
}

}  // namespace

Error Add(const Context& ctx, std::string_view label) {
  return RunQuiet(ctx, {"add", Slug(label), std::string(label)});
}

Error Remove(const Context& ctx, std::string_view label) { return RunQuiet(ctx, {"remove", Slug(label)}); }

Error Reimport(const Context& ctx, std::string_view label) { return RunQuiet(ctx, {"reimport", Slug(label)}); }

std::vector<Domain> ParseDomains(std::string_view output) {
  std::vector<Domain> out;
  output = TrimSpace(output);
  size_t start = 0;
  // The last line ends at the text's size, which moves start one past it and stops the loop: for
  // "ab\ncd" start goes 0, 3, 6 with size 5. Empty output is tested apart, as 0 <= 0 would let it
  // in.
  while (start <= output.size() && !output.empty()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    std::vector<std::string_view> fields;
    // Empty fields are kept: "a\t\tenabled" splits into three, giving an enabled domain with an
    // empty name.
    for (size_t f = 0;;) {
      size_t tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 2 || fields[0].empty()) continue;
    out.push_back(Domain{std::string(fields[0]), std::string(fields[1]), fields.size() > 2 && fields[2] == "enabled"});
  }
  return out;
}

Result<std::vector<Domain>> List(const Context& ctx) {
  auto out = Run(ctx, {"list"});
  if (!out) return out.error();
  return ParseDomains(*out);
}

std::optional<Domain> Find(const Context& ctx, std::string_view label) {
  auto domains = List(ctx);
  if (!domains) return std::nullopt;
  std::string slug = Slug(label);
  for (const Domain& d : *domains)
    if (d.id == slug) return d;
  return std::nullopt;
}

Error SetLoginItem(const Context& ctx, bool on) { return RunQuiet(ctx, {"login", on ? "enable" : "disable"}); }

std::string LoginItem(const Context& ctx) {
  auto out = Run(ctx, {"login", "status"});
  return out ? *out : std::string();
}

Error RemoveAll(const Context& ctx) {
  if (auto domains = List(ctx)) {
    for (const Domain& d : *domains) {
      // A set Error means failure, so the listed ID is tried only when the slug of the name did
      // not work. The second result is dropped so that the remaining domains and the folder still
      // get their turn.
      if (Remove(ctx, d.name)) (void)RunQuiet(ctx, {"remove", d.id});
    }
  }
  auto dir = GroupPath();  // removing makes no folder
  if (!dir) return dir.error();
  return files::RemoveAll(*dir);
}

}  // namespace velmora::provider
