/*
 * Provides ASCII-only helpers for case folding, trimming, quoting and integer parsing. Case
 * folding changes only A to Z, so bytes outside ASCII compare exactly. The two parsers fail
 * differently: ParseIntSaturating never fails, clamps overflow and maps bad text to 0, while
 * ParseInt64 returns an error that quotes the input.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace modulon {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

bool ContainsFold(std::string_view text, std::string_view part) {
  // An empty part matches at the start of any text, even an empty one.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return LowerASCII(x) == LowerASCII(y); }) != text.end();
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  // Empty or all-blank input gives an empty view; the result points into the argument, so that
  // storage must outlive it.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // unsigned char keeps bytes above 0x7f from reading as negative, so they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Byte 0x01 becomes \x01 and DEL becomes \x7f.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int64_t ParseIntSaturating(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign reads as 0, like any other text that is not a number.
  if (s.empty()) return 0;
  // Accumulate towards the sign so that the smallest value fits.
  int64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // After an overflow the remaining characters are still checked, so a too-long number with a
    // trailing letter gives 0, not a limit.
    if (overflow) continue;
    if (neg) {
      // The check comes before the multiplication. For "-9223372036854775808", v at the last digit
      // is -922337203685477580, which equals (min + 8) / 10, so v * 10 - 8 reaches min exactly.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        overflow = true;
        continue;
      }
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        overflow = true;
        continue;
      }
      v = v * 10 + d;
    }
  }
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
  }
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace modulon
