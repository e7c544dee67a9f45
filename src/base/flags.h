// Command-line flags: single-dash long
// names ("-label X", "-label=X", "--label X"), boolean flags without values,
// parsing stops at the first non-flag or after "--". On a failure the problem
// and the flag listing are printed to the set's output (standard error), and
// the failure is returned; "-h" and "-help" give ErrHelp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmora::flags {

inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();

  // Each returns a reference that stays valid for the set's life.
  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  Duration& DurationFlag(const std::string& name, Duration def, std::string usage);

  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // The listing "Usage of NAME:" and one entry per flag, as printed on failure.
  std::string Usage() const;
  // Where failures are printed; standard error by default.
  void SetOutput(std::shared_ptr<log::Writer> w) { out_ = std::move(w); }

 private:
  struct Flag;
  Flag& Add(const std::string& name, std::string usage);
  Error Fail(const std::string& message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::shared_ptr<log::Writer> out_;
};

}  // namespace velmora::flags
