#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
#include <string_view>

namespace modulon {

// A decimal text (optional sign) as an integer, the 64-bit limits beyond the
// range; empty or other text gives 0.
int64_t ParseIntSaturating(std::string_view s);

}  // namespace modulon
