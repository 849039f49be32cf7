/*
 * Keeps header fields in a vector searched linearly with case-insensitive names, and turns a raw
 * request target into the target, path and rawQuery fields of a Request. WriteError and NewRequest
 * build on these for handlers and tests.
 */
#include "http/request.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/text.h"
#include "http/form.h"

namespace modulon::http {

namespace {}  // namespace

// The returned view points into fields_ and is invalid after the next Set, Add or Del.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del then Add moves the field to the end of the arrival order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

Status SetTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  r.rawQuery.clear();
  std::string_view path = target;
  if (target == "*") {
    r.path = "*";
    return {};
  }
  if (!target.starts_with('/')) {
    // Absolute form, as sent to proxies: the path and query of the URL count.
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return Fail("malformed request target");
    if (r.host.empty()) r.host = std::string(u->encoded_host_and_port());
    path = u->encoded_path();
    if (path.empty()) path = "/";
    if (u->has_query()) r.rawQuery = std::string(u->encoded_query());
  } else if (auto q = target.find('?'); q != std::string_view::npos) {
    r.rawQuery = std::string(target.substr(q + 1));
    path = target.substr(0, q);
  }
  auto decoded = PercentDecode(path, false);
  // On failure target and rawQuery are already replaced while path keeps its old value.
  if (!decoded) return Fail("malformed percent-encoding in path");
  r.path = std::move(*decoded);
  return {};
}

Result<Request> NewRequest(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.remoteAddr = "192.0.2.1:1234";
  if (auto st = SetTarget(r, target); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace modulon::http
