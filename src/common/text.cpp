#include "common/text.h"

#include <limits>

namespace modulon {

int64_t ParseIntSaturating(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate towards the sign so that the smallest value fits.
  int64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    if (overflow) continue;
    if (neg) {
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

}  // namespace modulon
