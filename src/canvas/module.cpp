// The two reads of a course's modules and their items.
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "canvas/canvas.h"
#include "common/log.h"
#include "common/text.h"
#include "json/reader.h"

namespace modulon::canvas {

namespace {

namespace bj = boost::json;

// Canvas pages its lists (often 50 entries, whatever per_page asks); a course
// has no more than this many pages of anything.
constexpr int kMaxPages = 100;

// Names a JSON value's kind for decode errors; the signed, unsigned and double kinds all read as
// "number".
std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

// Fills it field by field and stops at the first field that fails, returning that error; fields
// read before it stay set.
Status DecodeItem(const bj::value& v, ModuleItem& it) {
  auto o = json::AsObject(v, "ModuleItem");
  if (!o) return Fail(std::move(o.error()));
  // When AsObject gives no object and no error, the item keeps its default values and counts as
  // decoded.
  if (*o == nullptr) return {};
  const bj::object& obj = **o;
  Status st = json::ReadInt64(json::Member(obj, "id"), it.ID, "ModuleItem.id");
  if (st) st = json::ReadString(json::Member(obj, "title"), it.Title, "ModuleItem.title");
  if (st) st = json::ReadString(json::Member(obj, "type"), it.Type, "ModuleItem.type");
  if (st) st = json::ReadString(json::Member(obj, "html_url"), it.URL, "ModuleItem.html_url");
  if (st) st = json::ReadInt64(json::Member(obj, "indent"), it.Indent, "ModuleItem.indent");
  if (st) st = json::ReadBool(json::Member(obj, "published"), it.Published, "ModuleItem.published");
  return st;
}

// A JSON array of items; null reads as an empty list.
Status DecodeItems(const bj::value& v, std::vector<ModuleItem>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    // An empty field means the array is the whole response body, as in ModuleItems; only the
    // wording of the error changes.
    if (field.empty())
      return Fail(fmt::format("cannot unmarshal {} into value of type []ModuleItem", KindName(v)));
    return Fail(fmt::format("cannot unmarshal {} into field {} of type []ModuleItem", KindName(v), field));
  }
  for (const auto& e : v.get_array()) {
    ModuleItem it;
    // One bad element fails the whole page; elements before it are already appended to out.
    if (auto st = DecodeItem(e, it); !st) return st;
    out.push_back(std::move(it));
  }
  return {};
}

Status DecodeModule(const bj::value& v, Module& m) {
  auto o = json::AsObject(v, "Module");
  if (!o) return Fail(std::move(o.error()));
  if (*o == nullptr) return {};
  const bj::object& obj = **o;
  Status st = json::ReadInt64(json::Member(obj, "id"), m.ID, "Module.id");
  if (st) st = json::ReadString(json::Member(obj, "name"), m.Name, "Module.name");
  if (st) st = json::ReadBool(json::Member(obj, "published"), m.Published, "Module.published");
  if (!st) return st;
  // Absent or null items are told apart from an empty list: only they are
  // fetched separately.
  if (const bj::value* items = json::Member(obj, "items"); items && !items->is_null()) {
    std::vector<ModuleItem> list;
    if (st = DecodeItems(*items, list, "Module.items"); !st) return st;
    m.Items = std::move(list);
  }
  return {};
}

Status DecodeModules(const bj::value& v, std::vector<Module>& out) {
  // Appends to out rather than replacing it, which ReadList relies on to gather the pages.
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(fmt::format("cannot unmarshal {} into value of type []Module", KindName(v)));
  for (const auto& e : v.get_array()) {
    Module m;
    if (auto st = DecodeModule(e, m); !st) return st;
    out.push_back(std::move(m));
  }
  return {};
}

// Looks through the ;-separated parameters after a link target for a rel that names next, ignoring
// case: "; rel=\"prev next\"" gives true, "; title=next" gives false.
bool HasRelNext(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos || !EqualFold(Trim(p.substr(0, eq)), "rel")) continue;
    std::string_view rel = Trim(p.substr(eq + 1));
    // Quotes are stripped only when both ends carry one.
    if (rel.size() >= 2 && rel.front() == '"' && rel.back() == '"') rel = rel.substr(1, rel.size() - 2);
    // rel may name several relations, separated by blanks.
    while (!rel.empty()) {
      const size_t sp = rel.find(' ');
      if (EqualFold(rel.substr(0, sp), "next")) return true;
      rel = sp == std::string_view::npos ? std::string_view() : Trim(rel.substr(sp + 1));
    }
  }
  return false;
}

// The target of the first rel="next" link in the Link headers, as written.
std::optional<std::string> NextLinkTarget(const httpclient::Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (!EqualFold(name, "Link")) continue;
    std::string_view v = value;
    size_t i = 0;
    // Targets are taken from <...>. Their parameters run from after > up to the next comma outside
    // quotes, so a comma inside a quoted value does not split the link.
    while ((i = v.find('<', i)) != std::string_view::npos) {
      const size_t close = v.find('>', i);
      if (close == std::string_view::npos) break;
      size_t end = close + 1;
      for (bool quoted = false; end < v.size(); ++end) {
        if (v[end] == '"') quoted = !quoted;
        if (v[end] == ',' && !quoted) break;
      }
      if (HasRelNext(v.substr(close + 1, end - close - 1)))
        return std::string(v.substr(i + 1, close - i - 1));
      // The search resumes at that comma, that is at the next link in the same header.
      i = end;
    }
  }
  return std::nullopt;
}

uint16_t PortOf(const boost::urls::url_view& u) {
  // A missing port becomes the scheme's default, so under https an explicit :443 and no port
  // compare equal.
  if (u.has_port()) return u.port_number();
  return EqualFold(u.scheme(), "https") ? 443 : 80;
}

// The next page's address when Canvas names one on the same scheme, host and
// port as the configured base URL: the user's token goes nowhere else.
std::optional<std::string> NextPage(const httpclient::Response& r, const std::string& current,
                                    const std::string& baseurl) {
  auto target = NextLinkTarget(r);
  if (!target) return std::nullopt;
  auto ref = boost::urls::parse_uri_reference(*target);
  auto cur = boost::urls::parse_uri(current);
  auto base = boost::urls::parse_uri(baseurl);
  if (!ref || !cur || !base) return std::nullopt;
  boost::urls::url next;
  // A relative target resolves against the page just read, not against the base URL.
  if (!boost::urls::resolve(*cur, *ref, next)) return std::nullopt;
  if (!EqualFold(next.scheme(), base->scheme()) || !EqualFold(next.encoded_host(), base->encoded_host()) ||
      PortOf(next) != PortOf(*base)) {
    return std::nullopt;
  }
  // The fragment is dropped before the address is requested.
  next.remove_fragment();
  return std::string(next.buffer());
}

// Reads a list and its further pages; `op` prefixes the log line and the errors.
template <class T, class Decode>
Result<std::vector<T>> ReadList(const Client& c, std::string url, std::string_view op, Decode decode) {
  std::vector<T> out;
  // At most kMaxPages requests; reaching the cap returns what has been read so far, with no error.
  for (int page = 0; page < kMaxPages; ++page) {
    Logf("{}: {}", op, url);
    httpclient::Request req;
    req.url = url;
    auto resp = c.client->Do(req);
    if (!resp) return Fail(std::move(resp.error()));
    if (resp->status < 200 || resp->status > 299)
      return Fail(fmt::format("{}: Canvas said {}", op, resp->statusLine));
    auto v = json::ParseFirst(resp->body);
    if (!v) return Wrap(v.error(), op);
    // decode appends each page's entries to out.
    if (auto st = decode(*v, out); !st) return Wrap(st.error(), op);
    // No next link, or one that points elsewhere, ends the list normally.
    auto next = NextPage(*resp, url, c.baseurl);
    if (!next) break;
    url = std::move(*next);
  }
  return out;
}

}  // namespace

Result<std::vector<Module>> Client::Modules(int64_t courseID) const {
  auto modules = ReadList<Module>(
      *this, fmt::format("{}/courses/{}/modules?include=items&per_page=100", baseurl, courseID),
      "Canvas.Modules", DecodeModules);
  // Items are fetched for a module only when the list response left them out; an empty items array
  // is kept as it is, with no extra request.
  if (!modules) return modules;
  for (auto& m : *modules) {
    if (m.Items) continue;
    auto items = ModuleItems(courseID, m.ID);
    // One module's failure discards the whole list.
    if (!items) return Fail(std::move(items.error()));
    m.Items = std::move(*items);
  }
  return modules;
}

Result<std::vector<ModuleItem>> Client::ModuleItems(int64_t courseID, int64_t moduleID) const {
  // The response is a top-level array, so the empty field name gives the "into value" form of the
  // error.
  return ReadList<ModuleItem>(
      *this, fmt::format("{}/courses/{}/modules/{}/items?per_page=100", baseurl, courseID, moduleID),
      "Canvas.ModuleItems",
      [](const bj::value& v, std::vector<ModuleItem>& out) { return DecodeItems(v, out, ""); });
}

}  // namespace modulon::canvas
