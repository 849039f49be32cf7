#pragma once
// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer keeps the input that broke it), and a reader that cuts the
// fuzzer's bytes into parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// (scripts/fuzz drops standard error, the service's log; the stack trace still
// names the check's line, and the kept input run alone shows the message.)
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace modulon::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Cuts text at the first separator: the part before it is returned and text
// keeps the rest; without a separator the whole text is the part.
inline std::string_view Next(std::string_view& text, char separator = '\n') {
  const size_t at = text.find(separator);
  const std::string_view part = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  return part;
}

}  // namespace modulon::fuzz
