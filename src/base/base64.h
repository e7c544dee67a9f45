// Base64 (RFC 4648) in the four forms of Go's encoding/base64: the standard
// and the URL-safe alphabet, each with "=" padding or without ("raw").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::base64 {

enum class Alphabet { Std, URL };

struct Encoding {
  Alphabet alphabet = Alphabet::Std;
  bool padding = true;
};

inline constexpr Encoding StdEncoding{Alphabet::Std, true};
inline constexpr Encoding RawStdEncoding{Alphabet::Std, false};
inline constexpr Encoding URLEncoding{Alphabet::URL, true};
inline constexpr Encoding RawURLEncoding{Alphabet::URL, false};

std::string Encode(std::string_view data, Encoding enc = StdEncoding);

// Decodes as Go's DecodeString does: line ends ("\r", "\n") are skipped, any
// other character outside the alphabet, wrong padding (missing where the
// encoding pads, present where it does not) or a lone trailing character fails
// with "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text, Encoding enc = StdEncoding);

}  // namespace velmora::base64
