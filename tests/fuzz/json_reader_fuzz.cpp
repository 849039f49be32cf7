// The JSON reader (json/reader.h): the first value of a text, written out
// and read again, is the same value; every member converts or fails cleanly,
// and texts come out as valid UTF-8.
#include <boost/json/serialize.hpp>
#include <cmath>
#include <string>

#include "check.h"
#include "common/text.h"
#include "json/reader.h"
#include "json/utf8.h"

using namespace modulon;

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = json::detail::ValidRuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void ReadMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = json::Member(o, name);
  if (v == nullptr) return;
  bool found = false;
  for (const auto& kv : o) found = found || (&kv.value() == v && EqualFold(kv.key(), name));
  FUZZ_CHECK(found);

  int64_t i = 0;
  bool b = false;
  std::string s;
  std::optional<std::string> os;
  std::optional<float> f;
  std::optional<Time> t;
  (void)json::ReadInt64(v, i, name);
  (void)json::ReadBool(v, b, name);
  if (json::ReadString(v, s, name)) FUZZ_CHECK(ValidUTF8(s));
  if (json::ReadOptString(v, os, name) && os) FUZZ_CHECK(ValidUTF8(*os));
  if (json::ReadFloat32(v, f, name) && f) FUZZ_CHECK(std::isfinite(*f));
  if (json::ReadTime(v, t, name) && t) {
    // A time that was read can be written, and reads back as itself.
    auto text = FormatRFC3339(*t);
    if (text) {
      auto back = ParseRFC3339(*text);
      FUZZ_CHECK(back && *back == *t);
    }
  }
  (void)json::AsObject(*v, name);
}

// Boost.JSON 1.81 reads numbers past the range of double as infinities and
// writes them as "Infinity", which is no JSON: such values are not written.
bool AllFinite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!AllFinite(e)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (!AllFinite(kv.value())) return false;
    }
  }
  return true;
}

// Equal values, but for numbers Boost.JSON 1.81 reads as doubles: it does not
// round decimal text correctly (the shortest text of -9.223373685477349E52
// reads back two units in the last place off), so doubles need only agree to
// within a relative 1e-14.
bool SameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-14;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!SameValue(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !SameValue(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::ParseFirst(fuzz::Bytes(data, size));
  if (!v) return 0;

  if (AllFinite(*v)) {
    const std::string written = boost::json::serialize(*v);
    auto again = json::ParseFirst(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(SameValue(*again, *v));
  }

  auto o = json::AsObject(*v, "object");
  FUZZ_CHECK(o.has_value() == (v->is_object() || v->is_null()));
  if (!o || *o == nullptr) return 0;
  for (const auto& kv : **o) {
    ReadMember(**o, kv.key());
    ReadMember(**o, ToLower(kv.key()));
  }
  return 0;
}
