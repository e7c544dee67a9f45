// libFuzzer target: arbitrary bytes as a downloaded update archive, unpacked into a fresh private
// folder. Whatever the archive holds, nothing may land outside that folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "update/archive.h"

namespace {

// One private folder for the whole run, holding "archive", "dest" and "outside"; "dest/../outside"
// must stay empty. Kept on the heap so the exit handler that removes it never reads a destroyed string.
const std::string& Work() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* t = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-fuzz-XXXXXX");
    if (!mkdtemp(t->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Work(), ec);
    });
    return t;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string& work = Work();
  const std::string archive = work + "/archive", dest = work + "/dest", outside = work + "/outside";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest, ec);
  fs::create_directories(outside, ec);
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  (void)velmora::update::Extract(archive, dest);
  if (!fs::is_empty(outside, ec)) {
    std::fprintf(stderr, "the archive wrote outside its folder\n");
    std::abort();
  }
  for (const auto& e : fs::directory_iterator(work, ec)) {
    auto n = e.path().filename();
    if (n != "archive" && n != "dest" && n != "outside") {
      std::fprintf(stderr, "the archive wrote %s beside its folder\n", e.path().c_str());
      std::abort();
    }
  }
  // Leave nothing behind that a later input could lean on, and nothing the owner cannot remove.
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dest, ec);
  return 0;
}
