/*
 * Ties temporary folders and environment changes to the life of an object, and writes small shell
 * scripts for tests to run.
 */
#include "base/testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace velmora::testutil {

TempDir::TempDir(std::string_view prefix) {
  auto made = files::MkdirTemp("", prefix);
  if (made) path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports failures without throwing, as a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return files::JoinPath(path_, rel); }

Error WriteScript(const std::string& path, std::string_view body) {
  if (Error e = files::MkdirAll(files::Dir(path), 0755)) return e;
  return files::WriteFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

// Only the pointer `name` is kept, so its text must outlive this object. The old value is copied
// before setenv can invalidate it.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace velmora::testutil
