// What the system offers an extension beside its entry points: the domain it
// serves, the app-group container, the domain manager's temporary folder, the
// task pool and the unified log. The host that loads an extension fills a
// System; tests fill one with their own folders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "fileprovider/tasks.h"

namespace velmora::fileprovider {

// One File Provider domain: one drive shown as a Location.
struct Domain {
  std::string identifier;
  std::string display_name;
};

// The unified log of one subsystem and category. A record is one line:
//   2026-12-17T07:50:00.123Z default one.quorvel.velmora.provider extension: children of root
// (the time in UTC, the type, the subsystem, the category, the message).
// Every string is logged as it is, nothing redacted or quoted; only line
// breaks in a message are written as \n and \r so a record stays one line.
class SystemLog {
 public:
  SystemLog() = default;
  SystemLog(std::shared_ptr<log::Writer> out, std::string subsystem, std::string category)
      : out_(std::move(out)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  // The log's "default" type.
  void Default(std::string_view message) const { Write("default", message); }
  void Error(std::string_view message) const { Write("error", message); }

 private:
  void Write(std::string_view type, std::string_view message) const;
  std::shared_ptr<log::Writer> out_;
  std::string subsystem_, category_;
};

struct System {
  // The folder of an app-group container, or nullopt when the system gives none.
  std::function<std::optional<std::string>(std::string_view group)> group_container;
  // The temporary folder of the domain's manager (NSFileProviderManager); an
  // error when the domain has no manager or the folder cannot be had.
  std::function<Result<std::string>(const Domain&)> temporary_directory;
  // The process's temporary folder.
  std::function<std::string()> process_temporary_directory;
  std::shared_ptr<TaskPool> tasks;
  std::shared_ptr<log::Writer> log;  // where the unified log's records go; none: dropped
  // Ends with the host: tasks stop waiting on the network when it ends.
  Context context = Context::Background();
};

// The app-group container on Linux: the home folder + "Library/Group
// Containers/" + group. Nothing is created. Error when the home folder is
// unknown or not absolute: home folder is not an absolute path: "X".
Result<std::string> AppGroupContainer(std::string_view group);

// The temporary folder of a domain's manager on Linux:
// $XDG_CACHE_HOME (default ~/.cache) + "/velmora/file-provider/<id>/tmp",
// created with mode 0700. An identifier that is not one file name (empty,
// ".", "..", "/" or NUL) has no manager: invalid domain identifier "X": REASON.
Result<std::string> DomainTemporaryDirectory(const Domain& d);

// $TMPDIR, else /tmp.
std::string ProcessTemporaryDirectory();

// A System with the Linux facilities above, a new task pool and `log`.
System LinuxSystem(std::shared_ptr<log::Writer> log);

}  // namespace velmora::fileprovider
