// Structured text logging: one line a record,
//   time=2026-12-17T04:06:23.123Z level=INFO msg="health state changed" from=starting to=online
// Records below the logger's level are dropped. Loggers are cheap to copy and
// safe to use from many threads.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute; the value is kept as text.
struct Attr {
  template <class T>
  Attr(std::string_view k, const T& v) : key(k), value(ToText(v)) {}

  std::string key;
  std::string value;

 private:
  template <class T>
  static std::string ToText(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_arithmetic_v<T>) return fmt::format("{}", v);
    else if constexpr (std::is_same_v<T, velmora::Error>) return v ? v.message() : "<nil>";
    else if constexpr (std::is_convertible_v<T, Duration> && !std::is_convertible_v<T, std::string_view>)
      return DurationText(v);
    else return std::string(std::string_view(v));
  }
  static std::string DurationText(Duration d);
};

// Where records go. Write receives whole lines and must not throw.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor; reports nothing, so a closed or broken
// descriptor never fails logging.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  void Write(std::string_view line) override;

 private:
  int fd_;
  bool owned_;
};

// Keeps every line in memory (tests).
class MemoryWriter : public Writer {
 public:
  void Write(std::string_view line) override;
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Passes each line to every writer in order.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  void Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

class Logger {
 public:
  Logger() = default;  // drops everything
  Logger(std::shared_ptr<Writer> w, Level min) : w_(std::move(w)), min_(min) {}

  bool Enabled(Level l) const { return w_ && static_cast<int>(l) >= static_cast<int>(min_); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  // The process's default logger: standard error at info, until SetDefault.
  static Logger Default();
  static void SetDefault(Logger l);

 private:
  std::shared_ptr<Writer> w_;
  Level min_ = Level::kInfo;
};

// The text of one record, without the line end (exposed for tests).
std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs);

}  // namespace velmora::log
