#include "http/form.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cctype>

namespace modulon::http {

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

namespace {

Result<std::string> Unescape(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) {
    // Name the bad escape itself, as far as it goes.
    size_t at = 0;
    while ((at = s.find('%', at)) != std::string_view::npos) {
      if (at + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[at + 2])))
        break;
      at += 3;
    }
    return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(at == std::string_view::npos ? 0 : at, 3)));
  }
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return pct->decode(opt);
}

Status AddQuery(Values& v, std::string_view text) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    v.Add(std::move(*name), std::move(*value));
  }
  return {};
}

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view ct = r.headers.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  return EqualFold(ct, "application/x-www-form-urlencoded");
}

}  // namespace

Result<Values> ParseQuery(std::string_view text) {
  Values v;
  if (auto st = AddQuery(v, text); !st) return std::unexpected(st.error());
  return v;
}

Result<Values> ParseForm(const Request& r) {
  Values v;
  if (IsFormBody(r)) {
    if (auto st = AddQuery(v, r.body); !st) return std::unexpected(st.error());
  }
  if (auto st = AddQuery(v, r.raw_query); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace modulon::http
