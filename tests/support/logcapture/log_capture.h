#pragma once
// Captures the process log for the life of the object (one at a time).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace modulon::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Every line as written: date and time prefix and line feed included.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The whole log as one text.
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  // The lines without the "YYYY/MM/DD HH:MM:SS " prefix and the line feed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      std::string m = l.size() >= 20 ? l.substr(20) : l;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace modulon::testing
