/*
 * Turns a level, a message and key=value attributes into one line of text and hands it to a
 * writer: a descriptor, a memory buffer or a list of other writers. Logger::Log drops records
 * below its minimum level before it formats anything; FormatRecord then builds the line, and the
 * writer gets it in one call. The default logger is shared behind default_mu, and callers get a
 * copy.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/text.h"

namespace velmora::log {

std::string Attr::DurationText(Duration d) { return FormatDuration(d); }

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// write may take only part of the line, so the loop removes the bytes taken and goes on with the
// rest. An interrupted call is retried; other failures drop what is left.
void FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void MemoryWriter::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  text_ += line;
}
std::string MemoryWriter::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}
std::vector<std::string> MemoryWriter::Lines() const { return SplitLines(Text()); }

void TeeWriter::Write(std::string_view line) {
  for (auto& w : ws_) w->Write(line);
}

namespace {

// A level between the named ones shows as the name below it plus the distance: 2 gives INFO+2, 9
// gives ERROR+1. Below kDebug the distance is negative: -5 gives DEBUG-1.
std::string LevelText(Level l) {
  int v = static_cast<int>(l);
  auto with = [](const char* name, int delta) {
    return delta ? fmt::format("{}{:+d}", name, delta) : std::string(name);
  };
  if (v < 0) return with("DEBUG", v + 4);
  if (v < 4) return with("INFO", v);
  if (v < 8) return with("WARN", v - 4);
  return with("ERROR", v - 8);
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  // As unsigned char, bytes from 0x80 up, such as UTF-8 text, do not fall under the 0x21 test and
  // need no quotes.
  for (unsigned char c : s) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) out += Quote(v);
  else out += v;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. The sign is split off before the divisions, so -12600 gives -03:30.
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", buf, ms, zone);
}

std::mutex default_mu;
Logger& DefaultRef() {
  // Never deleted, so code that logs while static objects are destroyed at exit still finds it.
  static Logger* l = new Logger(std::make_shared<FdWriter>(STDERR_FILENO), Level::kInfo);
  return *l;
}

}  // namespace

std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out = "time=" + TimeText(t) + " level=" + LevelText(l) + " msg=";
  AppendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendValue(out, a.value);
  }
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), l, msg, attrs);
  line += '\n';
  w_->Write(line);
}

Logger Logger::Default() {
  std::lock_guard lk(default_mu);
  return DefaultRef();
}

void Logger::SetDefault(Logger l) {
  std::lock_guard lk(default_mu);
  DefaultRef() = std::move(l);
}

}  // namespace velmora::log
