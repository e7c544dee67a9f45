// Writes .tar.gz archives entry by entry, hostile entries included, for the
// tests of unpacking updates.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::update::testing {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice, kFifo };
  std::string path;  // written as given: absolute and ".." paths included
  Kind kind = kFile;
  std::string text;  // a file's content, or a link's target
  mode_t mode = 0644;
};

Error WriteTarGz(const std::string& path, const std::vector<Entry>& entries);

}  // namespace velmora::update::testing
