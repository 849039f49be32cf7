/*
 * Parses the demo course JSON into a Course, checking every member and naming the failing place in
 * the text or the file. ParseCourse first parses the text with a boost stream parser and refuses
 * anything but white space after the single value. It then walks the document with one Members
 * reader per object, and each reader records the keys it was asked for so that Finish can refuse
 * the rest. All readers write into one Status and return early once it holds an error, so the
 * first error found is the one returned. Id sets shared across the whole file keep user, module
 * and item ids, and LTI user ids, unique.
 */
#include "course.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace modulon::devcanvas {

namespace {

namespace json = boost::json;

// Reads the members of one object, remembering which were taken, so that
// whatever is left over can be named as unknown.
class Members {
 public:
  // Holds a reference to the object, so the document must outlive the reader. where is the dotted
  // path that prefixes every message; it is empty at the top level.
  Members(const json::object& o, std::string where) : o_(o), where_(std::move(where)) {}

  // Builds a member's path: at the top level the key "users" stays "users", and under "modules[1]"
  // the key "items" gives "modules[1].items".
  std::string Where(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  // Marks the key as asked for even when it is absent, so an optional member that was left out is
  // not later called unknown. A null value counts as absent. A missing required member sets the
  // error only if none is set yet, which keeps the first error.
  const json::value* Get(std::string_view key, bool required, Status& st) {
    seen_.insert(std::string(key));
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) {
      if (required && st) st = Fail(Where(key) + ": missing");
      return nullptr;
    }
    return &it->value();
  }

  void Int(std::string_view key, int64_t& out, bool required, int64_t min, int64_t max, Status& st) {
    const json::value* v = Get(key, required, st);
    // Returns without touching out when the member is absent, so out keeps its default, or when an
    // earlier error is pending.
    if (!v || !st) return;
    if (!v->is_int64() && !v->is_uint64()) {
      st = Fail(Where(key) + ": not a whole number");
      return;
    }
    // Unsigned values beyond INT64_MAX are clamped to INT64_MAX so they cannot wrap to a negative
    // number. A range that ends lower, such as page_size's 1..100, then refuses them.
    const int64_t n =
        v->is_int64() ? v->get_int64() : static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
    // Both bounds are inclusive.
    if (n < min || n > max) {
      st = Fail(fmt::format("{}: {} is outside {}..{}", Where(key), n, min, max));
      return;
    }
    out = n;
  }

  void Text(std::string_view key, std::string& out, bool required, Status& st) {
    const json::value* v = Get(key, required, st);
    if (!v || !st) return;
    if (!v->is_string()) {
      st = Fail(Where(key) + ": not a string");
      return;
    }
    // An empty string is refused even for an optional member, so "locale": "" fails instead of
    // clearing the default.
    if (v->get_string().empty()) {
      st = Fail(Where(key) + ": empty");
      return;
    }
    out = std::string(v->get_string());
  }

  // Always optional: when the member is absent, out keeps its default.
  void Bool(std::string_view key, bool& out, Status& st) {
    const json::value* v = Get(key, false, st);
    if (!v || !st) return;
    if (!v->is_bool()) {
      st = Fail(Where(key) + ": not true or false");
      return;
    }
    out = v->get_bool();
  }

  // Calls each(element, where) for every element of an array member.
  void Array(std::string_view key, bool required, Status& st,
             const std::function<void(const json::value&, const std::string&, Status&)>& each) {
    const json::value* v = Get(key, required, st);
    if (!v || !st) return;
    if (!v->is_array()) {
      st = Fail(Where(key) + ": not an array");
      return;
    }
    size_t i = 0;
    for (const auto& e : v->get_array()) {
      // Each element gets its own path, such as "users[2]", and the loop stops at the first
      // element that sets an error.
      each(e, fmt::format("{}[{}]", Where(key), i++), st);
      if (!st) return;
    }
  }

  // After every Get: refuses members nobody asked for.
  void Finish(Status& st) const {
    // Does nothing once an error is set; otherwise it reports only the first unasked key, in the
    // object's own order.
    if (!st) return;
    for (const auto& kv : o_) {
      if (!seen_.contains(std::string(kv.key()))) {
        st = Fail(Where(kv.key()) + ": unknown member");
        return;
      }
    }
  }

 private:
  const json::object& o_;
  std::string where_;
  std::set<std::string> seen_;
};

// The empty path stands for the whole document, so a top-level array is reported as "the file: not
// an object".
const json::object* ObjectAt(const json::value& v, const std::string& where, Status& st) {
  if (!v.is_object()) {
    st = Fail((where.empty() ? std::string("the file") : where) + ": not an object");
    return nullptr;
  }
  return &v.get_object();
}

// "line 3, column 7" of a byte offset.
std::string Position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t nl = before.rfind('\n');
  const size_t col = offset - (nl == std::string_view::npos ? 0 : nl + 1) + 1;
  return fmt::format("line {}, column {}", line, col);
}

}  // namespace

// Built once on first call and kept for the life of the program, so the string_views stay valid;
// the error text in ParseCourse repeats this list.
const std::vector<std::string_view>& ItemTypes() {
  static const std::vector<std::string_view> types = {
      "Assignment", "Quiz", "Page", "Discussion", "File", "ExternalUrl", "ExternalTool", "SubHeader"};
  return types;
}

// Linear search by id. The pointer points into users and stays valid only while that vector is not
// changed.
const User* Course::FindUser(int64_t uid) const {
  for (const auto& u : users) {
    if (u.id == uid) return &u;
  }
  return nullptr;
}

// Searches every module's items in order. ParseCourse keeps item ids unique across modules, so a
// parsed course has at most one match.
std::pair<const Module*, const Item*> Course::FindItem(int64_t iid) const {
  for (const auto& m : modules) {
    for (const auto& it : m.items) {
      if (it.id == iid) return {&m, &it};
    }
  }
  return {nullptr, nullptr};
}

Result<Course> ParseCourse(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after one complete value and returns how many bytes it used, so used marks
  // where any trailing text would begin.
  const size_t used = parser.write_some(text.data(), text.size(), ec);
  // Only white space may follow the one value.
  if (!ec && parser.done() && text.find_first_not_of(" \t\r\n", used) != std::string_view::npos) {
    // The reported position is that of the first character after the value that is not white
    // space.
    return Fail(fmt::format("not JSON at {}: text after the value",
                            Position(text, text.find_first_not_of(" \t\r\n", used))));
  }
  // finish reports a document that ended too early, such as one with an unclosed brace.
  if (!ec) parser.finish(ec);
  if (ec) return Fail(fmt::format("not JSON at {}: {}", Position(text, used), ec.message()));
  const json::value doc = parser.release();

  Status st;
  Course c;
  const json::object* top = ObjectAt(doc, "", st);
  if (!top) return Fail(st.error());
  Members m(*top, "");

  if (const json::value* cv = m.Get("course", true, st)) {
    if (const json::object* co = ObjectAt(*cv, "course", st)) {
      Members cm(*co, "course");
      cm.Int("id", c.id, true, 1, INT64_MAX, st);
      cm.Text("code", c.code, true, st);
      cm.Text("name", c.name, true, st);
      cm.Text("api_domain", c.api_domain, true, st);
      cm.Finish(st);
    }
  }
  // Starts from the default so that an absent page_size leaves 10; the 1..100 range makes the
  // narrowing to int lossless.
  int64_t page = c.page_size;
  m.Int("page_size", page, false, 1, 100, st);
  c.page_size = static_cast<int>(page);

  std::set<int64_t> userIDs, moduleIDs, itemIDs;
  std::set<std::string> ltiIDs;
  // Adds the id to its set and fails on a repeat, unless an error is already pending. The sets
  // span the whole file, so two modules that reuse one item id are refused.
  auto unique = [&st](std::set<int64_t>& seen, int64_t id, const std::string& where, std::string_view what) {
    if (st && !seen.insert(id).second)
      st = Fail(fmt::format("{}.id: {} id {} occurs twice", where, what, id));
  };

  m.Array("users", true, st, [&](const json::value& v, const std::string& where, Status& s) {
    const json::object* o = ObjectAt(v, where, s);
    if (!o) return;
    Members um(*o, where);
    User u;
    um.Int("id", u.id, true, 1, INT64_MAX, s);
    um.Text("name", u.name, true, s);
    um.Text("lti_user_id", u.lti_user_id, true, s);
    um.Text("roles", u.roles, true, s);
    um.Text("locale", u.locale, false, s);
    um.Finish(s);
    unique(userIDs, u.id, where, "user");
    // LTI user ids must also be distinct, compared as exact strings.
    if (s && !ltiIDs.insert(u.lti_user_id).second) s = Fail(where + ".lti_user_id: occurs twice");
    // The user is appended even when its checks failed; ParseCourse then returns the error, not
    // the course.
    c.users.push_back(std::move(u));
  });
  // Array accepts an empty array, so an empty user list is refused here.
  if (st && c.users.empty()) st = Fail("users: empty; the course needs at least one user");

  m.Array("modules", true, st, [&](const json::value& v, const std::string& where, Status& s) {
    const json::object* o = ObjectAt(v, where, s);
    if (!o) return;
    Members mm(*o, where);
    Module mod;
    mm.Int("id", mod.id, true, 1, INT64_MAX, s);
    mm.Text("name", mod.name, true, s);
    mm.Bool("published", mod.published, s);
    mm.Bool("items_inline", mod.items_inline, s);
    unique(moduleIDs, mod.id, where, "module");
    // Items are read before mm.Finish, so an unknown member of a module is reported only after all
    // of its items have passed.
    mm.Array("items", true, s, [&](const json::value& iv, const std::string& iwhere, Status& is) {
      const json::object* io = ObjectAt(iv, iwhere, is);
      if (!io) return;
      Members im(*io, iwhere);
      Item it;
      im.Int("id", it.id, true, 1, INT64_MAX, is);
      im.Text("title", it.title, true, is);
      im.Text("type", it.type, true, is);
      im.Int("indent", it.indent, false, 0, 10, is);
      im.Bool("published", it.published, is);
      im.Finish(is);
      // The type must match one entry of ItemTypes exactly, including case.
      if (is && std::find(ItemTypes().begin(), ItemTypes().end(), it.type) == ItemTypes().end()) {
        is =
            Fail(fmt::format("{}.type: \"{}\" is not a module item type (Assignment, Quiz, Page, Discussion, "
                             "File, ExternalUrl, ExternalTool, SubHeader)",
                             iwhere, it.type));
      }
      unique(itemIDs, it.id, iwhere, "item");
      mod.items.push_back(std::move(it));
    });
    mm.Finish(s);
    c.modules.push_back(std::move(mod));
  });
  // Refuses top-level members other than course, page_size, users and modules.
  m.Finish(st);
  if (!st) return Fail(st.error());
  return c;
}

Result<Course> ReadCourseFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, so the line and column counts in parse errors
  // match the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  auto c = ParseCourse(text.str());
  // A parse error is wrapped with the path, so the message names the file as well as the place in
  // it.
  if (!c) return Wrap(c.error(), path);
  return c;
}

}  // namespace modulon::devcanvas
