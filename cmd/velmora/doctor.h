// The platform checks of `velmora doctor`, apart from their printing so that
// the report can be tested with checks of any outcome.
#pragma once

#include <string>
#include <vector>

namespace velmora::cli {

struct Check {
  std::string name;
  bool ok = false;  // the check passed
  std::string detail;
};

// The five checks of this machine, in order. The "~/Mounts" check creates
// that folder when it is missing.
std::vector<Check> PlatformChecks();

// The whole report: the header, the "os:" line and one line a check.
std::string DoctorReport(const std::vector<Check>& checks);

}  // namespace velmora::cli
