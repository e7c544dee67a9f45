// `VelmoraProvider present`: the host shows every enabled Location as a
// folder (locations::Presentations) until its context ends, then unmounts
// them. Each change is one JSON record a line on standard output:
//   {"type":"presented","id":"team-files","name":"Team Files","dir":"/home/u/Library/CloudStorage/Velmora-TeamFiles"}
//   {"type":"unmounted",...}   {"type":"failed",...,"error":"..."}
// One presenting host runs per user: it holds an exclusive lock on
// `lock_path` while it runs; a second one fails at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "locations/kernel.h"
#include "locations/presenter.h"
#include "provider/platform/sidebar.h"
#include "providerhost/host.h"

namespace velmora::providerhost {

struct PresentOptions {
  std::shared_ptr<locations::Kernel> kernel;                // unset: FUSE
  std::function<std::string(const std::string& name)> dir_of;  // unset: provider::Dir
  std::string lock_path;  // empty: no lock
  // The file manager's sidebar: a Location's bookmark is added when its
  // folder is shown and removed when it is unmounted. Unset: none.
  std::shared_ptr<provider::platform::Sidebar> sidebar;
  Duration poll = std::chrono::seconds(1);
  locations::Timeouts timeouts;
};

// Runs until `ctx` ends; the exit status (1 when it cannot start).
int Present(const Context& ctx, Host& host, PresentOptions opts, int out_fd, int err_fd);

}  // namespace velmora::providerhost
