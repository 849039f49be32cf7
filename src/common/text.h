#pragma once
// Small text helpers shared by every subsystem. Letter case means ASCII case:
// the texts compared are protocol names, header names and JSON keys.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace modulon {

char LowerASCII(char c);
std::string ToLower(std::string_view s);
// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// Whether part occurs in text without regard to ASCII letter case.
bool ContainsFold(std::string_view text, std::string_view part);
// Without blanks, tabs, carriage returns and line feeds at either end.
std::string_view Trim(std::string_view s);
// In double quotes, with quotes and backslashes escaped, and control bytes
// written as \n, \r, \t or \xHH, so that a hostile value cannot break the
// message or log line it ends up in.
std::string Quote(std::string_view s);

// A decimal text (optional sign) as an integer, the 64-bit limits beyond the
// range; empty or other text gives 0.
int64_t ParseIntSaturating(std::string_view s);
// A decimal 64-bit integer: an optional sign, then digits only. Errors read
// `parsing "<text>": invalid syntax` or `... value out of range`.
Result<int64_t> ParseInt64(std::string_view s);

}  // namespace modulon
