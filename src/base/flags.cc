/*
 * Keeps a set of named, typed flags and fills them from an argument list. The typed methods
 * register a flag with its default and hand out a reference into its stored value; Parse later
 * writes through the same storage, so callers see the result without asking again. Flags must
 * therefore be registered before Parse runs. The type held by a flag's variant decides how its
 * text is parsed and how Usage lists it. Syntax and value errors go through Fail, which prints the
 * message and the listing before returning the error.
 */
#include "base/flags.h"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <variant>

#include "base/result.h"
#include "base/text.h"

namespace velmora::flags {


struct FlagSet::Flag {
  std::string name;
  std::string usage;
  // The held alternative is the flag's type. It is fixed at registration, and Parse must assign
  // only that same type, or the references handed out would dangle.
  std::variant<std::string, bool, int64_t, Duration> value;
  std::string def_text;  // the default, as printed
  bool zero_default = true;
  bool set = false;
};

namespace {

Result<Duration> ParseDurationText(std::string_view s);

}  // namespace

// Defined here because destroying the map's unique_ptr<Flag> needs the complete Flag type, which
// the header only declares.
FlagSet::~FlagSet() = default;

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_(std::make_shared<log::FdWriter>(STDERR_FILENO)) {}

// Leaves the value an empty string; the calling typed method then stores the default and so sets
// the type. Each Flag has its own heap block, so adding others does not move it.
FlagSet::Flag& FlagSet::Add(const std::string& name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  auto& slot = flags_[name];
  slot = std::move(f);
  return *slot;
}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = Add(name, std::move(usage));
  f.zero_default = def.empty();
  // Quoted, so that the listing shows where a default with blanks begins and ends.
  f.def_text = Quote(def);
  f.value = std::move(def);
  return std::get<std::string>(f.value);
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = Add(name, std::move(usage));
  f.zero_default = !def;
  f.def_text = def ? "true" : "false";
  f.value = def;
  return std::get<bool>(f.value);
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag& f = Add(name, std::move(usage));
  f.zero_default = def == 0;
  f.def_text = std::to_string(def);
  f.value = def;
  return std::get<int64_t>(f.value);
}

Duration& FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  Flag& f = Add(name, std::move(usage));
  f.zero_default = def == Duration::zero();
  f.def_text = FormatDuration(def);
  f.value = def;
  return std::get<Duration>(f.value);
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // Stays empty for a boolean flag, which needs no value after it.
    const char* type = "";
    if (std::holds_alternative<std::string>(f->value)) type = "string";
    else if (std::holds_alternative<int64_t>(f->value)) type = "int";
    else if (std::holds_alternative<Duration>(f->value)) type = "duration";
    if (*type) line += std::string(" ") + type;
    // "  -v" is 4 characters long, so its usage text fits on the same line after a tab; longer
    // entries put it on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is 6 characters long and starts with a newline itself, so p must skip all of
    // it or the loop would find that newline again forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f->zero_default) line += " (default " + f->def_text + ")";
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Fail(const std::string& message) {
  out_->Write(message + "\n");
  out_->Write(Usage());
  return Error::New(message);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // After a failure Args() is empty, but flags parsed before the bad one keep their new values.
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag, so it ends parsing and becomes the first plain
    // argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Catches what is left of arguments such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=", so "-label=a=b" gives the value "a=b", and "-label=" gives an empty
    // value, not a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a set may define its own "help" or "h" flag.
      if (name == "help" || name == "h") {
        out_->Write(Usage());
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (std::holds_alternative<bool>(f.value)) {
      // A boolean never takes the next argument: in "-v false" the flag v becomes true, and
      // "false" ends the flags as a plain argument. Only "-v=false" turns it off.
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True") {
        f.value = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "False") {
        f.value = false;
      } else {
        return Fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      }
      f.set = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (auto* s = std::get_if<std::string>(&f.value)) {
      *s = *value;
    } else if (auto* n = std::get_if<int64_t>(&f.value)) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
      // The whole text must be used up: "12x" stops at the x and is refused. from_chars takes no
      // leading "+" either.
      if (ec != std::errc() || p != value->data() + value->size())
        return Fail("invalid value " + Quote(*value) + " for flag -" + name + ": parse error");
      *n = v;
    } else if (auto* d = std::get_if<Duration>(&f.value)) {
      auto r = ParseDurationText(*value);
      if (!r) return Fail("invalid value " + Quote(*value) + " for flag -" + name + ": parse error");
      *d = *r;
    }
    f.set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

namespace {

// A duration such as "1h30m", "1.5s" or "-300ms": a sign, then one or more
// decimal numbers each with a unit (ns, us, µs, ms, s, m, h).
Result<Duration> ParseDurationText(std::string_view s) {
  // The one number accepted without a unit; "5" ends up with an empty unit and is refused below.
  if (s == "0") return Duration::zero();
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ErrInvalid;
  long double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) n++;
    if (n == 0) return ErrInvalid;
    long double v = std::stold(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "µs") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit == "m") mul = 60e9;
    else if (unit == "h") mul = 3600e9;
    else return ErrInvalid;
    // Sums in nanoseconds: "1h30m" adds 1 * 3600e9 and 30 * 60e9, giving 5400e9. The sign is
    // applied once, to the whole sum.
    total += v * mul;
  }
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

}  // namespace

}  // namespace velmora::flags
