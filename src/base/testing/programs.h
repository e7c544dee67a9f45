// A search path on which chosen programs are missing, whatever this machine has installed: a test
// that expects "xdg-open is not installed" or no Bonjour publisher sets up that system itself, and
// passes on a bare build machine and on a desktop alike.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora::testutil {

// Fills the folder `dir` (made when missing) with links to the programs of /usr/bin and /bin, the
// first of a name winning as on a search path, leaving out those named in `absent`. Returns `dir`,
// to be used as PATH (or its last part, after a folder of stand-ins).
Result<std::string> SystemProgramsWithout(const std::string& dir, const std::vector<std::string>& absent);

}  // namespace velmora::testutil
