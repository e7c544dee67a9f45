// RFC 3339 times as our files and peers read and write them
// ("2026-12-17T05:21:52.583192603Z", "2026-12-17T06:21:52+01:00").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace velmora {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses an RFC 3339 time with optional fraction of a second and a "Z" or
// numeric offset. Times beyond what SysTime holds (before 1678 or after 2261,
// such as the zero time "0001-01-01T00:00:00Z") saturate to SysTime::min()
// or SysTime::max(). Error: parsing time "TEXT" as RFC 3339: REASON.
Result<SysTime> ParseRFC3339(std::string_view text);

// RFC 3339 with nanoseconds, in UTC: "2026-12-17T05:21:52.583192603Z", trailing
// zeros of the fraction dropped. SysTime::min() reads as the zero time
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339(SysTime t);

// The time from `now` until `t`, saturating instead of overflowing.
Duration Until(SysTime t, SysTime now);

}  // namespace velmora
