/*
 * Decodes JSON text into boost::json values and reads single members into typed fields under fixed
 * rules. ParseFirst reads one value and ignores the rest, Member finds a member by
 * case-insensitive name, and the Read functions convert it while leaving the target unchanged for
 * null or absent input. Type mismatches become errors with a uniform "cannot unmarshal ... into
 * field ..." message built by Mismatch. Strings with invalid UTF-8 are mended rather than
 * rejected, because the parser is told to accept them.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <boost/json/parser.hpp>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "json/utf8.h"

namespace modulon::json {

namespace {

// Every numeric kind reads as "number", so messages do not expose how the parser stored it.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string NumberText(const boost::json::value& v) {
  if (v.is_int64()) return fmt::format("{}", v.get_int64());
  if (v.is_uint64()) return fmt::format("{}", v.get_uint64());
  return fmt::format("{}", v.get_double());
}

// A value of the wrong JSON type for its field; `what` is the JSON side
// ("string", "number 1.5").
Error Mismatch(std::string_view what, std::string_view field, std::string_view type) {
  // Without a field name the message names only the type: "cannot unmarshal string into value of
  // type int64"; with one, "cannot unmarshal number 1.5 into field score of type int64".
  if (field.empty()) return Error(fmt::format("cannot unmarshal {} into value of type {}", what, type));
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", what, field, type));
}

// Exactly the four whitespace characters JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Request texts are stored as sent; invalid UTF-8 would be refused by the
// database, so each byte that begins no valid sequence becomes U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A cut-off sequence is replaced byte by byte: "\xE2\x82" at the end gives two U+FFFD, since
  // neither byte begins a complete sequence.
  for (size_t i = 0; i < s.size();) {
    const size_t n = detail::ValidRuneLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = detail::ValidRuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<boost::json::value> ParseFirst(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  if (start == text.size()) return Fail("EOF");

  boost::json::parse_options opts;
  // Deep nesting is legal JSON; the body size limit of the server bounds it.
  opts.max_depth = 10000;
  // Strings are mended by ReadString instead of refusing the whole body.
  opts.allow_invalid_utf8 = true;
  boost::json::parser p({}, opts);
  boost::system::error_code ec;
  // write_some stops after the first complete value, so trailing bytes such as a second value are
  // never parsed; n is the count of bytes it consumed.
  const size_t n = p.write_some(text.data() + start, text.size() - start, ec);
  // Input that stops inside a value, such as "{\"a\":", lands here.
  if (ec == boost::json::error::incomplete) return Fail("unexpected EOF");
  if (ec) return Fail(fmt::format("invalid JSON at offset {}: {}", start + n, ec.message()));
  return p.release();
}

const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o) {
    // The loop does not stop at the first match, so the last case-insensitive match wins: in
    // {"Name":1,"name":2}, Member(o, "name") yields 2 and so does Member(o, "NAME").
    if (EqualFold(kv.key(), name)) found = &kv.value();
  }
  return found;
}

Status ReadInt64(const boost::json::value* v, int64_t& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // Only numbers the parser stored as int64 are accepted; "2.0" and "1e3" are parsed as doubles
  // and are rejected, as is any value above the int64 range.
  if (v->is_uint64() || v->is_double()) {
    return Fail(Mismatch(fmt::format("number {}", NumberText(*v)), field, "int64"));
  }
  return Fail(Mismatch(KindName(*v), field, "int64"));
}

Status ReadBool(const boost::json::value* v, bool& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Fail(Mismatch(KindName(*v), field, "bool"));
  out = v->get_bool();
  return {};
}

Status ReadString(const boost::json::value* v, std::string& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Mismatch(KindName(*v), field, "string"));
  const std::string_view s = v->get_string();
  // The validity check comes first so that the common case is a single copy with no per-byte
  // rebuild.
  out = IsValidUTF8(s) ? std::string(s) : ValidUTF8(s);
  return {};
}

Status ReadOptString(const boost::json::value* v, std::optional<std::string>& out, std::string_view field) {
  // A null leaves an already set optional as it was; it does not reset it to empty.
  if (v == nullptr || v->is_null()) return {};
  std::string s;
  if (auto st = ReadString(v, s, field); !st) return st;
  out = std::move(s);
  return {};
}

Status ReadFloat32(const boost::json::value* v, std::optional<float>& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(Mismatch(KindName(*v), field, "float32"));
  const double d = v->is_int64()    ? static_cast<double>(v->get_int64())
                   : v->is_uint64() ? static_cast<double>(v->get_uint64())
                                    : v->get_double();
  // A number that rounds past the largest float is out of range; tiny ones
  // become zero, as a float reader would give them.
  const float f = static_cast<float>(d);
  if (std::isinf(f) || std::isnan(f)) {
    return Fail(Mismatch(fmt::format("number {}", NumberText(*v)), field, "float32"));
  }
  out = f;
  return {};
}

Status ReadTime(const boost::json::value* v, std::optional<Time>& out, std::string_view field) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Mismatch(KindName(*v), field, "time"));
  auto t = ParseRFC3339(v->get_string());
  // The parse error is returned as is, without the field name.
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view type) {
  // Success with a null pointer: callers must check the pointer before using it.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return Fail(Mismatch(KindName(v), "", type));
  return &v.get_object();
}

}  // namespace modulon::json
