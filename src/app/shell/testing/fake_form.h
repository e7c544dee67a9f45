// A FormAnswer for tests: records each answer as a line ("busy <text>",
// "problem <field>: <message>", "closed"); safe to read from the test's thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/form.h"

namespace velmora::app::testing {

class FakeForm final : public FormAnswer {
 public:
  void Busy(const std::string& text) override { Record("busy " + text); }
  void Problem(const std::string& field, const std::string& message) override {
    Record("problem " + field + ": " + message);
  }
  void Close() override { Record("closed"); }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // The last line; "" before any.
  std::string Last() {
    std::lock_guard lk(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  void Record(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::app::testing
