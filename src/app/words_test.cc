// The words a Linux user reads: no text of the app, its pages, dialogs,
// galleries, updates or command lines names a macOS place or tool. Every
// string literal of the program's sources is checked against the table of
// macOS words and what Linux says instead; tests and fakes are not shipped,
// log messages are the program's own, and a short list of names must stay.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

struct Word {
  std::string mac;      // the macOS word, as a regular expression
  std::string instead;  // what the Linux build says
};
const Word kWords[] = {
    {"Finder", "the file manager"},
    {"System Settings|System Preferences", "the desktop's settings (or no button where there is no pane)"},
    {"Privacy & Security|Login Items", "what the desktop has: the folder's permissions, the autostart entry"},
    {"[Mm]enu ?bar", "the system tray"},
    {"macOS", "Linux, or what the file manager does"},
    {"iCloud", "what the file manager does"},
    {"disk image|\\.dmg\\b", "the archive"},
    {"ships inside", "the rclone the app found"},
    {"launchctl|LaunchAgent", "the systemd user service"},
    {"Get Info", "the file manager's properties"},
    {"brew install|Homebrew", "apt"},
};

// Names that stay as they are: the installed app's layout is the same on
// every platform (its version lives in Contents/Info.plist).
const char* const kAllowed[] = {"Info.plist"};

// The folders whose sources make the program.
const char* const kFolders[] = {"src", "cmd"};

struct Literal {
  int line = 0;      // where it starts
  std::string text;  // adjacent literals joined, as the compiler joins them
};

// Whether the code before a literal opens a log call (log.Info(, logger_->Warn(, ...).
bool OpensLogCall(std::string_view before) {
  static const std::regex kLogCall(R"(\blog(ger)?_?\s*(\.|->)\s*(Debug|Info|Warn|Error)\s*\(\s*$)");
  if (before.size() > 120) before = before.substr(before.size() - 120);
  return std::regex_search(before.begin(), before.end(), kLogCall);
}

// The string literals of a C++ source, with the line each starts on:
// ordinary and raw literals, with prefixes; comments, character literals,
// digit separators and #include lines are skipped; adjacent literals are
// joined; a literal that is a log call's message is passed over (the log is
// the program's own, not the user's).
std::vector<Literal> Literals(const std::string& text) {
  std::vector<Literal> out;
  int line = 1;
  size_t last_end = std::string::npos;  // just past the last literal, while only blanks follow it
  bool in_log = false;
  auto add = [&](size_t start, size_t end, int at, std::string lit) {
    bool joined = last_end != std::string::npos;
    if (joined && !in_log) {
      out.back().text += lit;
    } else if (!joined) {
      in_log = OpensLogCall(std::string_view(text).substr(0, start));
      if (!in_log) out.push_back({at, std::move(lit)});
    }
    last_end = end;
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\n') {
      line++;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      i = (end == std::string::npos ? text.size() : end) - 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) end = text.size();
      for (size_t j = i; j < end; j++) line += text[j] == '\n';
      i = end + 1;
      continue;
    }
    if (c == '#' && text.compare(i, 8, "#include") == 0) {
      last_end = std::string::npos;
      i = text.find('\n', i) - 1;
      continue;
    }
    if (c == '\'') {
      last_end = std::string::npos;
      // A digit separator (1'000) is no character literal.
      if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) continue;
      size_t j = i + 1;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_') ||
         text[i - 1] == '8' || text[i - 1] == 'u' || text[i - 1] == 'U' || text[i - 1] == 'L')) {
      // R"delim( ... )delim"
      size_t open = text.find('(', i + 2);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      size_t end = text.find(close, open + 1);
      const int at = line;
      std::string lit = text.substr(open + 1, end - open - 1);
      for (char ch : lit) line += ch == '\n';
      add(i, end + close.size(), at, std::move(lit));
      i = end + close.size() - 1;
      continue;
    }
    if (c == '"') {
      std::string lit;
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; j++) {
        if (text[j] == '\\') lit += text[j++];
        lit += text[j];
      }
      add(i, j + 1, line, std::move(lit));
      i = j;
      continue;
    }
    // Anything else ends a run of adjacent literals; a prefix (u8, L) does not.
    bool prefix = (c == 'u' || c == 'U' || c == 'L' || c == '8') && i + 1 < text.size() &&
                  (text[i + 1] == '"' || text[i + 1] == '8' || text[i + 1] == 'R');
    if (!prefix) last_end = std::string::npos;
  }
  return out;
}

// The words of the table that a text names, the allowed names taken out first.
std::vector<const Word*> MacWords(std::string text) {
  for (const char* name : kAllowed)
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, std::string_view(name).size());
  std::vector<const Word*> found;
  for (const Word& w : kWords)
    if (std::regex_search(text, std::regex(w.mac))) found.push_back(&w);
  return found;
}

bool Shipped(const fs::path& p) {
  const std::string path = p.generic_string();
  const std::string name = p.filename().string();
  if (!(HasSuffix(name, ".cc") || HasSuffix(name, ".h"))) return false;
  return !HasSuffix(name, "_test.cc") && !HasSuffix(name, "_test.h") && path.find("/testing/") == std::string::npos;
}

TEST(LinuxWords, NoTextNamesAMacPlaceOrTool) {
  const fs::path root = VELMORA_SOURCE_DIR;
  int files_read = 0;
  std::set<std::string> folders_read;
  for (const char* dir : kFolders) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !Shipped(e.path())) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      files_read++;
      folders_read.insert(fs::relative(e.path().parent_path(), root).generic_string());
      for (const Literal& lit : Literals(text.str())) {
        for (const Word* w : MacWords(lit.text)) {
          ADD_FAILURE() << fs::relative(e.path(), root).string() << ":" << lit.line << ": \"" << lit.text
                        << "\" names " << w->mac << "; Linux says " << w->instead;
        }
      }
    }
  }
  // What the texts are about: the window and its dialogs, updates, the commands.
  for (const char* folder : {"src/app/sessions", "src/gui/sessions", "src/update", "cmd/velmora", "src/app/accounts"})
    EXPECT_TRUE(folders_read.count(folder)) << folder << " was not read";
  EXPECT_GT(files_read, 300);
}

TEST(LinuxWords, TheScanFindsEveryTextAndSkipsCommentsAndLogs) {
  const std::string source =
      "// Finder in a comment\n"
      "/* the menu bar\n in a block */\n"
      "auto t = \"Open in Finder\";\n"
      "char q = '\"'; auto u = \"after a quote \\\"char\\\"\";\n"
      "app_.log.Info(\"location needs Enable in Finder\", {{\"label\", l}});\n"
      "dialog.SetText(\"on a dialog's line\");\n"
      "auto r = R\"x(raw \"quoted\" text)x\";\n"
      "int n = 1'000; auto v = \"after a separator\";\n"
      "auto w = \"Open System \"\n"
      "         \"Settings\";\n"
      "#include \"finder/icon.h\"\n"
      "logger_->Warn(\"one\" \" log line\");\n";
  std::vector<Literal> lits = Literals(source);
  std::vector<std::pair<int, std::string>> got;
  for (const Literal& l : lits) got.emplace_back(l.line, l.text);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{4, "Open in Finder"},
                                                           {5, "after a quote \\\"char\\\""},
                                                           {6, "label"},
                                                           {7, "on a dialog's line"},
                                                           {8, "raw \"quoted\" text"},
                                                           {9, "after a separator"},
                                                           {10, "Open System Settings"}}));
}

TEST(LinuxWords, TheTableCatchesEachWordAndLetsTheLayoutNamesBe) {
  struct Case {
    std::string text;
    bool mac;
  } cases[] = {
      {"Open System Settings", true},
      {"macOS lets Finder show Velmora drives", true},
      {"the disk image does not contain one app", true},
      {"Run from the menu bar", true},
      {"rclone is not installed: brew install rclone", true},
      {"Velmora.app/Contents/Info.plist", false},
      {"Open in file manager", false},
      {"the archive does not contain one app", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!MacWords(c.text).empty(), c.mac) << c.text;
}

}  // namespace
}  // namespace velmora::app
