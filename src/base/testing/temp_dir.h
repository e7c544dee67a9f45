// Small fixtures shared by the test suites: a private temporary folder that
// goes away with the test, executable stand-in scripts, and environment
// variables set for the life of a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::testutil {

// A new folder (mode 0700) under $TMPDIR, else /tmp, named `prefix` followed
// by six random characters; removed with everything in it when the value goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder; empty when it could not be made.
  const std::string& Dir() const { return path_; }
  // `rel` below the folder.
  std::string Path(std::string_view rel) const;
  std::string operator/(std::string_view rel) const { return Path(rel); }

 private:
  std::string path_;
};

// Writes an executable shell script (mode 0755): "#!/bin/sh", then `body`.
// Missing parent folders are made first.
Error WriteScript(const std::string& path, std::string_view body);

// Sets an environment variable (unsets it for nullopt) for the life of the
// value, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::testutil
