// The "open live" action: documents of a Microsoft drive are opened in Word,
// Excel or PowerPoint through their web address, to be edited in the cloud
// instead of as a downloaded copy. Drives served through rclone refuse it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "extension/extension.h"
#include "extension/graph.h"

namespace velmora::extension {

inline constexpr char kOpenLiveAction[] = "one.quorvel.velmora.openlive";
// The refusal of a Google Drive or S3 drive (kCocoaErrorDomain, kFeatureUnsupported).
inline constexpr char kOpenLiveRcloneMessage[] =
    "Open live in Office works for Microsoft 365 drives; this drive opens files as copies.";

// The bundle identifier of the Office application for a file name, by its
// extension compared without regard to case: "com.microsoft.Word" (doc docx
// docm dotx dotm rtf), "com.microsoft.Excel" (xls xlsx xlsm xlsb csv),
// "com.microsoft.Powerpoint" (ppt pptx pptm potx); none for any other.
std::optional<std::string> OfficeApp(std::string_view name);

// The web address of a Graph item: the drive's web address without "/" at
// either end, then the item's path below the drive's root (the part of its
// parent's path after "root:", then its name), each piece percent-encoded and
// empty pieces dropped. Errors: the Graph client's; a bad URL.
Result<std::string> LiveURL(const Context& ctx, const Graph& graph, std::string_view drive_id,
                            const GraphItem& item);

// The system's services that open addresses in applications.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Whether the application with this bundle identifier is installed.
  virtual bool HasApplication(const std::string& bundle_id) = 0;
  // Opens `url` in that application; the application's refusal is the error.
  virtual Error OpenWithApplication(const std::string& bundle_id, const std::string& url) = 0;
  // Hands `url` to the default handler (normally the browser). What becomes
  // of it is not reported back.
  virtual void OpenDefault(const std::string& url) = 0;
};

// Linux: no Office application exists; the default handler is xdg-open
// (`program`, "xdg-open" on PATH when empty), started without a shell and
// left to run. A failure of the opener is logged to `log`.
class LinuxWorkspace : public Workspace {
 public:
  explicit LinuxWorkspace(fileprovider::SystemLog log, std::string program = {},
                          Duration wait = std::chrono::seconds(5))
      : log_(std::move(log)), program_(std::move(program)), wait_(wait) {}
  bool HasApplication(const std::string&) override { return false; }
  Error OpenWithApplication(const std::string& bundle_id, const std::string& url) override;
  void OpenDefault(const std::string& url) override;

 private:
  fileprovider::SystemLog log_;
  std::string program_;
  Duration wait_;
};

// The action's handler, for Options::actions[kOpenLiveAction]. A task reads
// the drive (an rclone drive is refused), then opens the items one after
// another, each in its Office application when the workspace has it, else
// with the default handler, adding one completed unit per item. Only https
// addresses are handed on (a drive whose web address is anything else fails
// as a bad URL). The first failure stops the loop; it is logged as
// "open live failed: <error>" and answered with.
ActionHandler OpenLiveAction(std::shared_ptr<Workspace> workspace);

}  // namespace velmora::extension
