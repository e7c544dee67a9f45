// tsy-domains: the domain helper tool that lies beside the main program.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "provider/platform/finder_icons.h"
#include "provider/platform/login_item.h"
#include "provider/platform/registry.h"
#include "tool.h"

int main(int argc, char** argv) {
  using namespace velmora;
  namespace platform = provider::platform;
  std::vector<std::string> args(argv, argv + argc);
  // The main app is the main program beside this tool.
  std::string app;
  if (auto self = process::Executable()) app = files::JoinPath(files::Dir(*self), "velmora");
  platform::FileDomainRegistry registry;
  platform::AutostartLoginItem login(app);
  platform::GioFinderIcons icons;
  std::string out, err;
  int status = tsydomains::Run(args, {&registry, &login, &icons}, &out, &err);
  (void)files::WriteAll(1, out, "standard output");
  (void)files::WriteAll(2, err, "standard error");
  return status;
}
