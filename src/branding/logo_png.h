// The logo PNG compiled into the program (made at build time by logo_gen).
#pragma once

#include <string_view>

namespace velmora::branding {

std::string_view LogoPNG();

}  // namespace velmora::branding
