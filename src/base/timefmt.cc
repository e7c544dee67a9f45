/*
 * Converts between RFC 3339 text and nanosecond UTC times, and measures the distance between two
 * such times without overflow. Parsing checks the fixed-width date and time first, then walks an
 * index over the optional fraction and the zone, and needs that index to end exactly at the end of
 * the text. Times too far out become SysTime::min() or max(), which formatting turns into year 1
 * and year 9999, and those texts parse back to the same ends.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace velmora {

namespace {

// Needs exactly n ASCII digits, so signs and spaces fail. The length is checked before any byte is
// read, and *out is written only on success.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why));
  };
  int y, mo, d, h, mi, s;
  // The length test comes before the first index into text. 20 is the shortest valid form: 19
  // characters of date and time plus a one-letter zone.
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' ||
      !Digits(text, 17, 2, &s))
    return fail("bad format");
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail("value out of range");
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
    // 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return fail("bad fraction");
  }
  int64_t offset = 0;  // seconds east of UTC
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    i++;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (!Digits(text, i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !Digits(text, i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return fail("bad offset");
    // "+01:00" gives 3600, which is subtracted below, so 06:21:52+01:00 becomes 05:21:52 UTC.
    offset = (oh * 3600 + om * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("missing time zone");
  }
  if (i != text.size()) return fail("extra text");
  // Whole seconds first: they hold years 1 to 9999; nanoseconds may not.
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  // This is 9223372035, one second short of the limit, which leaves room to add nanos after the
  // multiplication.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs) return SysTime::max();
  if (secs < -kMaxSecs) return SysTime::min();
  return SysTime(nanoseconds(secs * 1000000000 + nanos));
}

std::string FormatRFC3339(SysTime t) {
  using namespace std::chrono;
  // The saturated ends stand for what lay beyond them.
  if (t < SysTime::min() + days(1)) return "0001-01-01T00:00:00Z";
  if (t > SysTime::max() - days(1)) return "9999-12-31T23:59:59.999999999Z";
  // floor rounds down before 1970 too, so in_day is never negative: one nanosecond before the
  // epoch gives 1969-12-31 and 23:59:59.999999999.
  auto day_start = floor<days>(t);
  year_month_day ymd(day_start);
  auto in_day = t - day_start;
  int64_t ns = in_day.count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (frac != 0) {
    // The padding keeps leading zeros: 50000000 becomes "050000000", then ".05".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Duration Until(SysTime t, SysTime now) {
  using Rep = Duration::rep;
  Rep a = t.time_since_epoch().count(), b = now.time_since_epoch().count(), r;
  // On overflow the wrapped r is useless, so comparing the operands tells which end to return.
  if (__builtin_sub_overflow(a, b, &r)) return a > b ? Duration::max() : Duration::min();
  return Duration(r);
}

}  // namespace velmora
