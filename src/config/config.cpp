/*
 * Turns the configuration file's JSON text into a Config. ReadConfig reads the whole file through
 * POSIX calls and hands the text to ParseConfig, which parses one JSON value and copies the string
 * settings of each named group into Config's fields through ReadGroup. Groups are read in a fixed
 * order and the first failure ends the parse, so one error is reported at most. A null or absent
 * group or setting leaves the field's empty default; any other JSON kind in the wrong place fails
 * with a message naming the kind found and where it was wanted.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "json/reader.h"

namespace modulon::config {

namespace json = boost::json;

namespace {

// Lowercases just the first letter of the system's message so that it reads on after "open <path>:
// ".
std::string OSMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// All three numeric kinds read as "number" in messages; the return after the switch covers a kind
// value outside the listed enumerators.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// field points into the Config being filled, which must outlive the ReadGroup call that writes
// through it.
struct Setting {
  std::string_view key;
  std::string* field;
};

// Settings of the group already copied stay written when a later one fails; ParseConfig then
// discards the whole Config.
Status ReadGroup(const json::object& root, std::string_view group, std::initializer_list<Setting> settings) {
  const json::value* g = modulon::json::Member(root, group);
  if (!g || g->is_null()) return {};
  if (!g->is_object()) {
    return Fail(fmt::format("config: cannot use a JSON {} as {}, want an object", KindName(*g), group));
  }
  for (const Setting& s : settings) {
    const json::value* v = modulon::json::Member(g->get_object(), s.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return Fail(
          fmt::format("config: cannot use a JSON {} as {}.{}, want a string", KindName(*v), group, s.key));
    }
    *s.field = std::string(v->get_string());
  }
  return {};
}

}  // namespace

Result<Config> ReadConfig(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing into a child process started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + OSMessage(errno));
  std::string text;
  char buf[16 * 1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // errno is saved before close, which may overwrite it; it matters only when the loop ended on a
  // negative read.
  int readErrno = errno;
  ::close(fd);
  if (n < 0) return Fail("read " + path + ": " + OSMessage(readErrno));
  return ParseConfig(text);
}

Result<Config> ParseConfig(std::string_view text) {
  // One value from the start of the file; whatever follows it is not looked at.
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return Fail("config: unexpected end of input (empty file)");
  json::parser p;
  json::error_code ec;
  // write_some stops after the first complete value, so trailing text is never an error; used
  // counts from start, hence the sum in the reported offset.
  size_t used = p.write_some(text.substr(start), ec);
  if (ec) {
    if (ec == json::error::incomplete) return Fail("config: unexpected end of input");
    return Fail(fmt::format("config: invalid JSON at offset {}: {}", start + used, ec.message()));
  }
  json::value root = p.release();

  Config c;
  // A file holding only null yields the all-empty Config.
  if (root.is_null()) return c;
  if (!root.is_object()) {
    return Fail(
        fmt::format("config: cannot use a JSON {} as the configuration, want an object", KindName(root)));
  }
  const json::object& obj = root.get_object();
  Status st = ReadGroup(
      obj, "oauth", {{"consumer_key", &c.OAuth.ConsumerKey}, {"consumer_secret", &c.OAuth.ConsumerSecret}});
  if (st) st = ReadGroup(obj, "https", {{"cert_path", &c.HTTPS.CertPath}, {"key_path", &c.HTTPS.KeyPath}});
  if (st) {
    st = ReadGroup(obj, "canvas",
                   {{"base_url", &c.Canvas.BaseURL},
                    {"client_id", &c.Canvas.ClientID},
                    {"client_secret", &c.Canvas.ClientSecret},
                    {"auth_url", &c.Canvas.AuthURL},
                    {"token_url", &c.Canvas.TokenURL},
                    {"redirect_url", &c.Canvas.RedirectURL}});
  }
  if (st) st = ReadGroup(obj, "db", {{"urn", &c.DB.URN}, {"token_key", &c.DB.TokenKey}});
  if (st) st = ReadGroup(obj, "hostport", {{"port", &c.HOSTPORT.PORT}});
  if (st) st = ReadGroup(obj, "session", {{"salt", &c.Session.Salt}});
  if (st) st = ReadGroup(obj, "ops", {{"listen", &c.Ops.Listen}});
  if (!st) return std::unexpected(st.error());
  return c;
}

}  // namespace modulon::config
