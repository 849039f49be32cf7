#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace modulon {

namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& Sink() {
  static LogSink s;
  return s;
}
}  // namespace

void Log(std::string_view line) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(prefix, n);
  // Lines carry values sent by clients; a line break among them would forge a
  // line of its own.
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  // One write(2) per line keeps concurrent lines whole.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::lock_guard lock(SinkMutex());
  if (Sink()) Sink()(out);
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace modulon
