// Volume paths: lexical cleaning, splitting and joining.
#include <vector>

#include "vfs/vfs.h"

namespace velmora::vfs {

std::string Clean(std::string_view path) {
  // Cleaned as if rooted ("/" + path), so ".." never climbs above the root.
  std::vector<std::string_view> elems;
  size_t i = 0;
  // The bound is inclusive so that a final empty element is visited too; substr at the very end is
  // valid and gives "", which is dropped. For "a/../../b", "a" is pushed and popped, the second
  // ".." finds nothing to pop, and "b" remains.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view e : elems) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

std::pair<std::string, std::string> Split(std::string_view path) {
  std::string p = Clean(path);
  size_t slash = p.rfind('/');
  // Covers the root as well, where both parts are empty.
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string out;
  bool first = true;
  for (std::string_view e : elems) {
    if (!first) out += '/';
    out += e;
    first = false;
  }
  // Cleaning removes the slashes that empty elements leave: {"", "a"} builds "/a" and gives "a".
  return Clean(out);
}

}  // namespace velmora::vfs
