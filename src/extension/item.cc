/*
 * Builds the items handed to the file provider, either from a decoded Graph item or as the root
 * folder. The modification time is parsed once, while the item is built; the content type is
 * worked out from the name at every request. Optional data that is missing or unreadable never
 * makes building fail: it becomes an absent value or an empty string. The type lookup is a binary
 * search over a constant table, so it depends on the order of that table's rows. Nothing here
 * changes after construction.
 */
#include "extension/item.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "fileprovider/identifiers.h"

namespace velmora::extension {

// Strings and identifiers are taken by value and moved into the members, so a caller that passes a
// temporary or moves its argument pays for no extra copy.
Item::Item(ItemIdentifier identifier, ItemIdentifier parent, std::string filename, bool is_folder,
           std::optional<int64_t> size, std::optional<SysTime> modified, std::string etag)
    : identifier_(std::move(identifier)),
      parent_(std::move(parent)),
      filename_(std::move(filename)),
      folder_(is_folder),
      size_(size),
      modified_(modified),
      etag_(std::move(etag)) {}

// The parent reference inside `g` is not consulted; only the argument counts. A missing etag
// becomes an empty string, which leaves both halves of the item version empty.
ItemPtr Item::FromGraph(const GraphItem& g, ItemIdentifier parent) {
  std::optional<SysTime> modified;
  // A time that does not parse leaves `modified` unset, so it cannot be told apart from one that
  // Graph did not send.
  if (g.last_modified) modified = ParseGraphTime(*g.last_modified);
  return std::make_shared<Item>(g.id, std::move(parent), g.name, g.IsFolder(), g.size, modified,
                                g.etag.value_or(""));
}

// The root is its own parent. It has no size or date, and its etag is empty, so its version stays
// the same whatever happens to the drive's content.
ItemPtr Item::Root(std::string display_name) {
  return std::make_shared<Item>(fileprovider::kRootContainer, fileprovider::kRootContainer, std::move(display_name),
                                true, std::nullopt, std::nullopt, "");
}

// The folder test comes first because a folder's name can look like a file's: a folder called
// "x.docx" must be reported as a folder, not as a document.
std::string Item::ContentType() const {
  if (folder_) return fileprovider::kTypeFolder;
  return ContentTypeForName(filename_);
}

// The shortest accepted form, "2024-05-01T10:20:30Z", has 20 characters, with the "T" at index 10.
// Testing the length first also keeps the read of text[10] within the text.
std::optional<SysTime> ParseGraphTime(std::string_view text) {
  // The date-time must be complete: date "T" time to the second, then a fraction or not, then a zone.
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  // Date and time to the second fill indexes 0 to 18, so index 19 holds either the "." of a
  // fraction or the start of the zone.
  bool fraction = text.size() > 19 && text[19] == '.';
  if (!fraction) return *t;
  // Digits past the millisecond are dropped, not rounded: .1234567 becomes .123. floor goes
  // towards the earlier time before 1970 as well, where a plain duration cast would go towards
  // zero.
  return std::chrono::floor<std::chrono::milliseconds>(*t);
}

namespace {

// One row of the table below. `ext` is in lower case and without its dot. Rows must stay in
// ascending byte order of `ext`, since the lookup is a binary search and a misplaced row may not
// be found: digits come before letters ("7z" is first), and a prefix before its longer forms
// ("doc", "docm", "docx").
struct TypeEntry {
  const char* ext;
  const char* type;
};

// The types the system registers for common extensions.
constexpr TypeEntry kTypes[] = {
    {"7z", "org.7-zip.7-zip-archive"},
    {"aac", "public.aac-audio"},
    {"ai", "com.adobe.illustrator.ai-image"},
    {"aif", "public.aiff-audio"},
    {"aiff", "public.aiff-audio"},
    {"avi", "public.avi"},
    {"bmp", "com.microsoft.bmp"},
    {"bz2", "public.bzip2-archive"},
    {"c", "public.c-source"},
    {"cc", "public.c-plus-plus-source"},
    {"cpp", "public.c-plus-plus-source"},
    {"css", "public.css"},
    {"csv", "public.comma-separated-values-text"},
    {"dmg", "com.apple.disk-image-udif"},
    {"doc", "com.microsoft.word.doc"},
    {"docm", "org.openxmlformats.wordprocessingml.document.macroenabled"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"dot", "com.microsoft.word.dot"},
    {"dotm", "org.openxmlformats.wordprocessingml.template.macroenabled"},
    {"dotx", "org.openxmlformats.wordprocessingml.template"},
    {"eml", "com.apple.mail.email"},
    {"epub", "org.idpf.epub-container"},
    {"gif", "com.compuserve.gif"},
    {"gz", "org.gnu.gnu-zip-archive"},
    {"h", "public.c-header"},
    {"heic", "public.heic"},
    {"htm", "public.html"},
    {"html", "public.html"},
    {"ico", "com.microsoft.ico"},
    {"ics", "com.apple.ical.ics"},
    {"iso", "public.iso-image"},
    {"java", "com.sun.java-source"},
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"js", "com.netscape.javascript-source"},
    {"json", "public.json"},
    {"key", "com.apple.iwork.keynote.key"},
    {"log", "com.apple.log"},
    {"m4a", "com.apple.m4a-audio"},
    {"m4v", "com.apple.m4v-video"},
    {"md", "net.daringfireball.markdown"},
    {"mov", "com.apple.quicktime-movie"},
    {"mp3", "public.mp3"},
    {"mp4", "public.mpeg-4"},
    {"mpg", "public.mpeg"},
    {"numbers", "com.apple.iwork.numbers.numbers"},
    {"odp", "org.oasis-open.opendocument.presentation"},
    {"ods", "org.oasis-open.opendocument.spreadsheet"},
    {"odt", "org.oasis-open.opendocument.text"},
    {"one", "com.microsoft.onenote.one"},
    {"pages", "com.apple.iwork.pages.pages"},
    {"pdf", "com.adobe.pdf"},
    {"png", "public.png"},
    {"pot", "com.microsoft.powerpoint.pot"},
    {"potx", "org.openxmlformats.presentationml.template"},
    {"pps", "com.microsoft.powerpoint.pps"},
    {"ppsx", "org.openxmlformats.presentationml.slideshow"},
    {"ppt", "com.microsoft.powerpoint.ppt"},
    {"pptm", "org.openxmlformats.presentationml.presentation.macroenabled"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"psd", "com.adobe.photoshop-image"},
    {"py", "public.python-script"},
    {"rar", "com.rarlab.rar-archive"},
    {"rtf", "public.rtf"},
    {"sh", "public.shell-script"},
    {"svg", "public.svg-image"},
    {"swift", "public.swift-source"},
    {"tar", "public.tar-archive"},
    {"tgz", "org.gnu.gnu-zip-tar-archive"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"tsv", "public.tab-separated-values-text"},
    {"txt", "public.plain-text"},
    {"vcf", "public.vcard"},
    {"vsdx", "com.microsoft.visio.vsdx"},
    {"wav", "com.microsoft.waveform-audio"},
    {"webm", "org.webmproject.webm"},
    {"webp", "org.webmproject.webp"},
    {"xls", "com.microsoft.excel.xls"},
    {"xlsb", "com.microsoft.excel.sheet.binary.macroenabled"},
    {"xlsm", "org.openxmlformats.spreadsheetml.sheet.macroenabled"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"xlt", "com.microsoft.excel.xlt"},
    {"xltx", "org.openxmlformats.spreadsheetml.template"},
    {"xml", "public.xml"},
    {"yaml", "public.yaml"},
    {"yml", "public.yaml"},
    {"zip", "public.zip-archive"},
};

}  // namespace

// Only the part after the last dot counts, so "a.b.pdf" is looked up as "pdf".
std::string ContentTypeForName(std::string_view filename) {
  size_t dot = filename.rfind('.');
  // These names have no usable extension: no dot at all ("notes"), a dot only at the start
  // (".hidden") or nothing after the last dot ("trailing.").
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return fileprovider::kTypeData;
  std::string ext = ToLower(filename.substr(dot + 1));
  // Wrapping e.ext in a string_view makes the comparison one of characters; two plain char
  // pointers would be compared by address.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const TypeEntry& e, const std::string& x) { return std::string_view(e.ext) < x; });
  // lower_bound gives the first row not below `ext`, which need not be equal to it: "docs" lands
  // on "docx", and "zzz" lands past the end. The end test must come first, as that position cannot
  // be dereferenced.
  if (it == std::end(kTypes) || it->ext != ext) return fileprovider::kTypeData;
  return it->type;
}

}  // namespace velmora::extension
