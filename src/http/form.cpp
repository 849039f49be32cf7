/*
 * Parses URL query strings and form-encoded bodies into ordered name/value pairs. AddQuery splits
 * text on '&', percent-decodes each side with '+' as a blank, and appends the pair; ParseQuery,
 * ParseQueryLenient and ParseForm all build on it. Values keeps duplicates in arrival order, so
 * lookups return the earliest pair.
 */
#include "http/form.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>

#include "common/text.h"

namespace modulon::http {

// A linear scan: with "a=1&a=2", Get("a") gives "1".
std::string_view Values::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

std::vector<std::string_view> Values::Names() const {
  std::vector<std::string_view> names;
  for (const auto& p : pairs_) {
    if (std::find(names.begin(), names.end(), p.first) == names.end()) names.push_back(p.first);
  }
  return names;
}

Result<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) {
    // Name the bad escape itself, as far as it goes.
    size_t at = 0;
    // Finds the first escape lacking two hex digits: for "ab%4" at is 2, and 2 + 2 >= 4 stops the
    // loop, so the message quotes "%4".
    while ((at = s.find('%', at)) != std::string_view::npos) {
      if (at + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[at + 2])))
        break;
      at += 3;
    }
    // When every '%' looked well formed, at is npos and the first three characters are quoted.
    return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(at == std::string_view::npos ? 0 : at, 3)));
  }
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusIsBlank;
  return pct->decode(opt);
}

namespace {

// Adds the pairs of text; a malformed pair fails the whole text unless lenient.
Status AddQuery(Values& v, std::string_view text, bool lenient = false) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Skips the empty pieces that "a&&b" or a trailing '&' leave.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // A pair with no '=' is all name: "flag" adds ("flag", "").
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) {
      // Drops only this pair; the ones before and after still count.
      if (lenient) continue;
      return std::unexpected(!name ? name.error() : value.error());
    }
    v.Add(std::move(*name), std::move(*value));
  }
  return {};
}

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view ct = r.headers.Get("Content-Type");
  // Ignores parameters after ';', such as a charset, and compares without case.
  return EqualFold(Trim(ct.substr(0, ct.find(';'))), "application/x-www-form-urlencoded");
}

}  // namespace

Result<Values> ParseQuery(std::string_view text) {
  Values v;
  if (auto st = AddQuery(v, text); !st) return std::unexpected(st.error());
  return v;
}

Values ParseQueryLenient(std::string_view text) {
  Values v;
  // In lenient mode AddQuery cannot fail, so its status needs no check.
  AddQuery(v, text, true);
  return v;
}

Result<Values> ParseForm(const Request& r) {
  Values v;
  // The body's pairs go in before the query's, so Get prefers the body's value.
  if (IsFormBody(r)) {
    if (auto st = AddQuery(v, r.body); !st) return std::unexpected(st.error());
  }
  if (auto st = AddQuery(v, r.rawQuery); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace modulon::http
