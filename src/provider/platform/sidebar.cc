// Sidebar bookmarks in the files GTK and KDE file managers read (Linux).
#include "provider/platform/sidebar.h"

#include "base/files.h"
#include "base/text.h"
#include "net/http.h"

namespace velmora::provider::platform {

FileSidebar::FileSidebar() = default;
// Turning `defaults_` off makes the given paths count even when empty; Add and Remove skip a file
// whose path is empty.
FileSidebar::FileSidebar(std::string gtk_bookmarks, std::string kde_places)
    : defaults_(false), gtk_(std::move(gtk_bookmarks)), kde_(std::move(kde_places)) {}

// Entries are found again by this exact text, so adding and removing must both build the URI here.
std::string FileURI(const std::string& path) { return "file://" + net::EscapeUrlPath(path); }

std::string FileSidebar::GtkPath() const {
  if (!defaults_) return gtk_;
  auto dir = files::UserConfigDir();
  // An unknown configuration folder gives an empty path, and the GTK file is then skipped without
  // an error.
  return dir ? files::JoinPath(*dir, "gtk-3.0/bookmarks") : std::string();
}

std::string FileSidebar::KdePath() const {
  if (!defaults_) return kde_;
  // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls back to the folder below
  // home.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') return files::JoinPath(d, "user-places.xbel");
  auto home = files::HomeDir();
  return home ? files::JoinPath(*home, ".local/share/user-places.xbel") : std::string();
}

namespace {

// GTK: one "URI LABEL" a line. Gives the text without the lines of `uri`.
std::string WithoutGtk(const std::string& text, const std::string& uri) {
  std::string out;
  for (const auto& line : SplitLines(text)) {
    if (line.empty()) continue;
    if (line == uri || HasPrefix(line, uri + " ")) continue;
    out += std::string(line) + "\n";
  }
  return out;
}

std::string XmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// KDE: removes every <bookmark href="URI"> ... </bookmark>.
std::string WithoutKde(std::string text, const std::string& uri) {
  // Escaped the same way as when Add writes it. The closing quote keeps a longer path with the
  // same beginning from matching.
  const std::string open = "<bookmark href=\"" + XmlText(uri) + "\"";
  for (size_t at; (at = text.find(open)) != std::string::npos;) {
    size_t end = text.find("</bookmark>", at);
    // Without a closing tag the end of the entry is unknown, so the rest of the text stays as it
    // is.
    if (end == std::string::npos) break;
    end += std::string_view("</bookmark>").size();
    // Takes the indentation before the entry and the line break after it as well. Where </xbel>
    // starts its line, adding an entry and removing it again therefore gives back the same text.
    size_t start = at;
    while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) start--;
    if (end < text.size() && text[end] == '\n') end++;
    text.erase(start, end - start);
  }
  return text;
}

// A label on one line: line breaks and tabs as blanks.
std::string OneLine(std::string s) {
  // A line break in a label would otherwise split a GTK bookmark into two lines.
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

Error FileSidebar::Add(const std::string& dir, const std::string& label) {
  const std::string uri = FileURI(dir);
  if (std::string gtk = GtkPath(); !gtk.empty()) {
    auto text = files::ReadFile(gtk);
    // A missing file counts as empty. Any other read error stops here, before the write below
    // could replace bookmarks that were not read.
    if (!text && !Is(text.error(), ErrNotExist)) return Errorf("sidebar: {}", text.error());
    if (auto e = files::MkdirAll(files::Dir(gtk), 0700)) return Errorf("sidebar: {}", e);
    // The old entry goes first and the new one is put at the end, so relabelling leaves one entry
    // for the folder, in last place.
    std::string out = WithoutGtk(text.value_or(""), uri) + uri + " " + OneLine(label) + "\n";
    if (auto e = files::WriteFileAtomic(gtk, out, 0600)) return Errorf("sidebar: {}", e);
  }
  if (std::string kde = KdePath(); !kde.empty()) {
    auto text = files::ReadFile(kde);
    if (!text) return {};  // no places file: KDE is not in use
    std::string out = WithoutKde(*text, uri);
    // The last closing tag is the root's, so the new entry becomes the last one in the file.
    size_t end = out.rfind("</xbel>");
    if (end == std::string::npos) return {};  // not a file we understand: left alone
    out.insert(end, " <bookmark href=\"" + XmlText(uri) + "\">\n  <title>" + XmlText(OneLine(label)) +
                        "</title>\n  <info>\n   <metadata owner=\"http://freedesktop.org\">\n    <bookmark:icon "
                        "name=\"folder-remote\"/>\n   </metadata>\n  </info>\n </bookmark>\n");
    if (auto e = files::WriteFileAtomic(kde, out, 0600)) return Errorf("sidebar: {}", e);
  }
  return {};
}

Error FileSidebar::Remove(const std::string& dir) {
  const std::string uri = FileURI(dir);
  // Keeps the first write error while the KDE file is still tried, unlike Add, which stops at the
  // first failure.
  Error first;
  if (std::string gtk = GtkPath(); !gtk.empty()) {
    if (auto text = files::ReadFile(gtk)) {
      std::string out = WithoutGtk(*text, uri);
      // Written only when the text differs, so removing a folder that is not listed need not touch
      // the file.
      if (out != *text)
        if (auto e = files::WriteFileAtomic(gtk, out, 0600)) first = Errorf("sidebar: {}", e);
    }
  }
  if (std::string kde = KdePath(); !kde.empty()) {
    if (auto text = files::ReadFile(kde)) {
      std::string out = WithoutKde(*text, uri);
      if (out != *text)
        if (auto e = files::WriteFileAtomic(kde, out, 0600); e && !first) first = Errorf("sidebar: {}", e);
    }
  }
  return first;
}

}  // namespace velmora::provider::platform
