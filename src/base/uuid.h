// Random (version 4) UUIDs in their usual text form.
#pragma once

#include <string>

namespace velmora {

// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": 32 upper-case hexadecimal digits
// grouped 8-4-4-4-12, from the system's random source.
std::string NewUUID();

}  // namespace velmora
