/*
 * Opens items of a Graph drive by their web addresses. The handler only queues a task; that task
 * reads the drive, then takes each item through lookup, address building, the https check and the
 * choice of application. Every way out of the task calls `done` once, either through `fail`, which
 * logs first, or after the last item. Items opened before a failure stay open. The lambdas hold
 * shared pointers and copies, because the task can run after the handler has returned.
 */
#include "extension/openlive.h"

#include "base/desktop.h"
#include "base/text.h"
#include "extension/urls.h"
#include "fileprovider/errors.h"
#include "net/http.h"

namespace velmora::extension {

namespace {

// Only an https address is handed on: nothing else can be read as an option
// or as a local file by the program that receives it.
Error CheckOpenable(const std::string& url) {
  auto u = net::ParseURL(url);
  if (!u) return BadURL(url, u.error().message());
  // The parsed scheme alone is not enough, since the text itself is what gets handed on.
  // "https:/x" has the right scheme but lacks the "//", and the prefix test refuses it.
  if (u->scheme != "https" || !HasPrefix(url, "https://")) return BadURL(url, "only https addresses are opened");
  return {};
}

}  // namespace

std::optional<std::string> OfficeApp(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A name that ends in a dot gives an empty extension, which is in none of the lists below.
  std::string ext = ToLower(name.substr(dot + 1));
  for (const char* e : {"doc", "docx", "docm", "dotx", "dotm", "rtf"})
    if (ext == e) return "com.microsoft.Word";
  for (const char* e : {"xls", "xlsx", "xlsm", "xlsb", "csv"})
    if (ext == e) return "com.microsoft.Excel";
  for (const char* e : {"ppt", "pptx", "pptm", "potx"})
    if (ext == e) return "com.microsoft.Powerpoint";
  return std::nullopt;
}

Result<std::string> LiveURL(const Context& ctx, const Graph& graph, std::string_view drive_id,
                            const GraphItem& item) {
  auto web = graph.DriveWebURL(ctx, drive_id);
  if (!web) return web.error();
  std::string rel;
  // Without a parent path `rel` stays empty, and the item is addressed as if it lay directly in
  // the drive's root.
  if (item.parent && item.parent->path) {
    const std::string& p = *item.parent->path;
    // 5 is the length of "root:". From "/drives/b!Fake-Drive_01/root:/Documents" this keeps
    // "/Documents".
    if (auto at = p.find("root:"); at != std::string::npos) rel = p.substr(at + 5);
  }
  // `base` is a view into the string held by `web`; trimming moves only its ends, and the
  // characters are copied when `url` is built.
  std::string_view base = *web;
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // For an item in the root this escapes "/report.docx". The empty piece before the slash is
  // dropped, giving "report.docx", so the separator is added back below.
  std::string escaped = Graph::Escape(rel + "/" + item.name);
  std::string url(base);
  if (!escaped.empty() && escaped.front() != '/') url += '/';
  url += escaped;
  if (auto u = net::ParseURL(url); !u) return BadURL(url, u.error().message());
  return url;
}

Error LinuxWorkspace::OpenWithApplication(const std::string& bundle_id, const std::string& url) {
  return Errorf("{} is not installed on this system", bundle_id);
}

// The interface returns nothing here, so the log is the only place where a failed opener shows up;
// the action still counts the item as done.
void LinuxWorkspace::OpenDefault(const std::string& url) {
  if (Error e = desktop::Open(url, program_, wait_)) log_.Error("open live: default handler: " + e.message());
}

ActionHandler OpenLiveAction(std::shared_ptr<Workspace> workspace) {
  return [workspace](const std::shared_ptr<Extension>& ext, const std::vector<ItemIdentifier>& items,
                   ProgressPtr progress, Completion<Error> done) {
    auto fail = [ext, done](const Error& e) {
      ext->Log().Error("open live failed: " + Extension::ErrorText(e));
      done(e);
    };
    auto run = [workspace, ext, items, progress, done, fail] {
      const Context& ctx = ext->System().context;
      auto src = ext->GetSource();
      if (!src) return fail(src.error());
      // The kind is tested before src->graph is used and before the loop, so an rclone drive is
      // refused even for an empty list of items.
      if (src->kind == Source::Kind::kRclone)
        return fail(fileprovider::CocoaError(fileprovider::kFeatureUnsupported, kOpenLiveRcloneMessage));
      for (const auto& id : items) {
        auto item = src->graph->Item(ctx, src->drive_id, id);
        if (!item) return fail(item.error());
        auto url = LiveURL(ctx, *src->graph, src->drive_id, *item);
        if (!url) return fail(url.error());
        // This must stay ahead of both ways of opening below, as neither of them looks at the
        // address again.
        if (Error e = CheckOpenable(*url)) return fail(e);
        ext->Log().Default("open live: " + *url);
        auto app = OfficeApp(item->name);
        if (app && workspace->HasApplication(*app)) {
          if (Error e = workspace->OpenWithApplication(*app, *url)) return fail(e);
        } else {
          if (app) ext->Log().Default("open live: " + *app + " is not on this system; the default handler opens it");
          workspace->OpenDefault(*url);
        }
        // The unit is added only once the item has been handed on, so a failing item is not
        // counted.
        progress->Add(1);
      }
      // Reached with an empty list too: there is nothing to open, and the action succeeds.
      done({});
    };
    ext->System().tasks->Spawn(run, fail);
  };
}

}  // namespace velmora::extension
