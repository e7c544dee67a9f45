#include "finder/apple_double.h"

#include <string_view>

namespace velmora::finder {
namespace {

// Writes big-endian numbers and text at fixed offsets of a zero-filled buffer.
class Writer {
 public:
  explicit Writer(std::string& buf) : buf_(buf) {}
  void U16(size_t off, uint16_t v) {
    buf_[off] = static_cast<char>(v >> 8);
    buf_[off + 1] = static_cast<char>(v & 0xff);
  }
  void U32(size_t off, uint32_t v) {
    U16(off, static_cast<uint16_t>(v >> 16));
    U16(off + 2, static_cast<uint16_t>(v & 0xffff));
  }
  void Text(size_t off, std::string_view s) { buf_.replace(off, s.size(), s); }

 private:
  std::string& buf_;
};

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryResourceFork = 2;
constexpr size_t kAttrHeader = 84;  // the extended-attributes header after the Finder information

// An empty resource fork: data and map both at 256, a 30-byte map without types.
void EmptyResourceFork(Writer& w, size_t base) {
  for (size_t copy : {base, base + 256}) {  // the header, and its copy at the start of the map
    w.U32(copy + 0, 256);  // resource data offset
    w.U32(copy + 4, 256);  // resource map offset
    w.U32(copy + 8, 0);    // resource data length
    w.U32(copy + 12, 30);  // resource map length
  }
  w.Text(base + 16, "This resource fork intentionally left blank   ");
  w.U32(base + 272, 0);       // next map
  w.U16(base + 276, 0);       // file reference
  w.U16(base + 278, 0);       // map attributes
  w.U16(base + 280, 28);      // type list offset
  w.U16(base + 282, 30);      // name list offset
  w.U16(base + 284, 0xFFFF);  // number of types minus one: none
}

}  // namespace

std::string AppleDoubleFinderInfo(const FinderInfo& info) {
  std::string buf(kAppleDoubleSize, '\0');
  Writer w(buf);
  w.U32(0, kMagic);
  w.U32(4, kVersion);
  w.Text(8, "Mac OS X        ");
  w.U16(24, 2);  // entries
  w.U32(26, kEntryFinderInfo);
  w.U32(30, kFinderInfoOffset);
  w.U32(34, kFinderInfoEntryLength);
  w.U32(38, kEntryResourceFork);
  w.U32(42, kResourceForkOffset);
  w.U32(46, kResourceForkLength);
  w.Text(kFinderInfoOffset, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
  // Bytes 82-83 are padding. An extended-attributes header with no attributes:
  w.Text(kAttrHeader, "ATTR");
  w.U32(kAttrHeader + 4, 0);                    // debug tag
  w.U32(kAttrHeader + 8, kResourceForkOffset);  // total size
  w.U32(kAttrHeader + 12, kAttrHeader + 36);    // data start
  w.U32(kAttrHeader + 16, 0);                   // data length
  // Three reserved words, flags and the attribute count stay zero, and so
  // does everything up to the resource fork.
  EmptyResourceFork(w, kResourceForkOffset);
  return buf;
}

FinderInfo CustomIconFinderInfo() {
  FinderInfo info{};
  info[kFinderFlagsOffset] = kHasCustomIcon >> 8;
  info[kFinderFlagsOffset + 1] = kHasCustomIcon & 0xff;
  return info;
}

}  // namespace velmora::finder
