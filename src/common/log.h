#pragma once
// The process log: standard error, every line prefixed with the local date and
// time ("2024/03/01 14:05:09 ") and written whole, so lines of concurrent
// requests never mix.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace modulon {

void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: while a sink is set, every finished line (prefix and
// line feed included) goes to it as well as to standard error.
using LogSink = std::function<void(std::string_view)>;
void SetLogSinkForTesting(LogSink sink);

}  // namespace modulon
