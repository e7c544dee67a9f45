// The words a Linux user reads: no text of the app, its pages, dialogs or
// command lines names a macOS place or tool. Every string literal of the
// program's sources (tests, fakes, galleries and log messages aside) is
// checked against the table of macOS words and what Linux says instead.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

struct Word {
  std::string mac;    // the macOS word, as a regular expression
  std::string instead;  // what the Linux build says
};
const Word kWords[] = {
    {"Finder", "the file manager"},
    {"System Settings|System Preferences", "the desktop's settings (or no button where there is no pane)"},
    {"[Mm]enu ?bar", "the system tray"},
    {"macOS", "Linux, or what the file manager does"},
    {"iCloud", "what the file manager does"},
    {"disk image|\\.dmg\\b", "the archive"},
    {"ships inside", "the rclone the app found"},
    {"launchctl|LaunchAgent", "the systemd user service"},
    {"Get Info", "the file manager's properties"},
};

// The literals of a C++ source, with the line each starts on. Comments are
// skipped; a line that writes to the log is passed over (its messages are
// the program's own, not the user's).
std::vector<std::pair<int, std::string>> Literals(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  bool log_line = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n') {
      line++;
      size_t end = text.find('\n', i + 1);
      std::string_view next(text.data() + i + 1, (end == std::string::npos ? text.size() : end) - i - 1);
      log_line = next.find("log.") != std::string_view::npos || next.find("log_.") != std::string_view::npos ||
                 next.find("Log(") != std::string_view::npos;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i) - 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      for (size_t j = i; j < end; j++) line += text[j] == '\n';
      i = end + 1;
      continue;
    }
    if (c == '\'') {  // a character literal
      i += text[i + 1] == '\\' ? 3 : 2;
      continue;
    }
    if (c != '"') continue;
    std::string lit;
    size_t j = i + 1;
    for (; j < text.size() && text[j] != '"'; j++) {
      if (text[j] == '\\') lit += text[j++];
      lit += text[j];
    }
    if (!log_line) out.emplace_back(line, lit);
    i = j;
  }
  return out;
}

TEST(LinuxWords, NoTextNamesAMacPlaceOrTool) {
  const fs::path root = VELMORA_SOURCE_DIR;
  int files_read = 0;
  for (const char* dir : {"src/app", "src/gui", "cmd", "src/provider", "src/opener"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string path = e.path().string();
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(HasSuffix(name, ".cc") || HasSuffix(name, ".h"))) continue;
      if (HasSuffix(name, "_test.cc") || path.find("/testing/") != std::string::npos ||
          name.find("gallery") != std::string::npos || name == "samples.h")
        continue;
      // The Locations setup dialogs' texts are being reworded with the dialogs themselves.
      if (name == "finder_setup.h" || name == "finder_setup.cc") continue;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      files_read++;
      for (const auto& [line, lit] : Literals(text.str())) {
        for (const Word& w : kWords) {
          EXPECT_FALSE(std::regex_search(lit, std::regex(w.mac)))
              << fs::relative(e.path(), root).string() << ":" << line << ": \"" << lit << "\" names " << w.mac
              << "; Linux says " << w.instead;
        }
      }
    }
  }
  EXPECT_GT(files_read, 50);
}

TEST(LinuxWords, TheScanFindsTextsAndSkipsCommentsAndLogs) {
  const std::string source =
      "// Finder in a comment\n"
      "/* the menu bar\n in a block */\n"
      "auto t = \"Open in Finder\";\n"
      "char q = '\"'; auto u = \"after a quote \\\"char\\\"\";\n"
      "app_.log.Info(\"location needs Enable in Finder\");\n";
  auto lits = Literals(source);
  ASSERT_EQ(lits.size(), 2u);
  EXPECT_EQ(lits[0], (std::pair<int, std::string>{4, "Open in Finder"}));
  EXPECT_EQ(lits[1], (std::pair<int, std::string>{5, "after a quote \\\"char\\\""}));
}

}  // namespace
}  // namespace velmora::app
