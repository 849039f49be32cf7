// The local Canvas's course file: the shipped demo course, a small file read
// field by field, and files it must refuse with a message naming the place.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "course.h"

namespace modulon::devcanvas {
namespace {

// The demo depends on these: both roles, every item type, unpublished items,
// indents, and lists long enough to be paged.
TEST(DevCanvasCourse, ShippedCourseShowsWhatModulonReads) {
  // MODULON_SOURCE_DIR joins the adjacent literal at compile time, so the test reads the course
  // file in the source tree.
  auto c = ReadCourseFile(MODULON_SOURCE_DIR "/tools/devcanvas/course.json");
  ASSERT_TRUE(c) << c.error().message;

  // roles is free text; a user counts as a teacher or a student when the role name appears
  // anywhere in it, so one user may count as both.
  const auto teachers = std::count_if(c->users.begin(), c->users.end(), [](const User& u) {
    return u.roles.find("Instructor") != std::string::npos;
  });
  const auto students = std::count_if(c->users.begin(), c->users.end(), [](const User& u) {
    return u.roles.find("Learner") != std::string::npos;
  });
  EXPECT_GE(teachers, 1);
  EXPECT_GE(students, 2);

  std::set<std::string> types;
  // Each flag records whether any module shows that feature. The features are items fetched apart
  // from the module list, more such items than fit on one page, anything unpublished, and any
  // indented item.
  bool unpublished = false, indented = false, fetchedPerModule = false, pagedItems = false;
  for (const auto& m : c->modules) {
    fetchedPerModule |= !m.items_inline;
    // Only modules with items_inline false count toward paged items. The cast keeps the comparison
    // between two signed ints.
    pagedItems |= !m.items_inline && static_cast<int>(m.items.size()) > c->page_size;
    unpublished |= !m.published;
    for (const auto& it : m.items) {
      types.insert(it.type);
      unpublished |= !it.published;
      indented |= it.indent > 0;
    }
  }
  // The types used must equal ItemTypes() exactly, so the file uses every known type and no other.
  EXPECT_EQ(types, std::set<std::string>(ItemTypes().begin(), ItemTypes().end()));
  EXPECT_TRUE(unpublished);
  EXPECT_TRUE(indented);
  EXPECT_TRUE(fetchedPerModule);
  EXPECT_TRUE(pagedItems) << "a module fetched on its own has more items than one page";
  // More modules than page_size means the module list spans at least two pages.
  EXPECT_GT(static_cast<int>(c->modules.size()), c->page_size) << "the module list itself is paged";
}

TEST(DevCanvasCourse, ReadsEveryFieldAndFillsDefaults) {
  // Omitted members take defaults: page_size 10, locale "en", published true, items_inline true
  // and indent 0, as the checks below show.
  auto c = ParseCourse(R"({
    "course": {"id": 7, "code": "C7", "name": "Seven", "api_domain": "canvas.test"},
    "users": [{"id": 1, "name": "Ann Lee", "lti_user_id": "u-1", "roles": "Instructor", "locale": "sv"},
              {"id": 2, "name": "Bo", "lti_user_id": "u-2", "roles": "Learner"}],
    "modules": [{"id": 10, "name": "M", "published": false, "items_inline": false,
                 "items": [{"id": 100, "title": "T", "type": "Quiz", "indent": 2, "published": false},
                           {"id": 101, "title": "U", "type": "SubHeader"}]},
                {"id": 11, "name": "N", "items": []}]
  })");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->code, "C7");
  EXPECT_EQ(c->name, "Seven");
  EXPECT_EQ(c->api_domain, "canvas.test");
  EXPECT_EQ(c->page_size, 10);
  ASSERT_EQ(c->users.size(), 2u);
  EXPECT_EQ(c->users[0].name, "Ann Lee");
  EXPECT_EQ(c->users[0].lti_user_id, "u-1");
  EXPECT_EQ(c->users[0].roles, "Instructor");
  EXPECT_EQ(c->users[0].locale, "sv");
  EXPECT_EQ(c->users[1].locale, "en");
  ASSERT_EQ(c->modules.size(), 2u);
  EXPECT_FALSE(c->modules[0].published);
  EXPECT_FALSE(c->modules[0].items_inline);
  EXPECT_TRUE(c->modules[1].published);
  EXPECT_TRUE(c->modules[1].items_inline);
  ASSERT_EQ(c->modules[0].items.size(), 2u);
  const Item& t = c->modules[0].items[0];
  EXPECT_EQ(t.id, 100);
  EXPECT_EQ(t.title, "T");
  EXPECT_EQ(t.type, "Quiz");
  EXPECT_EQ(t.indent, 2);
  EXPECT_FALSE(t.published);
  EXPECT_EQ(c->modules[0].items[1].indent, 0);
  EXPECT_TRUE(c->modules[0].items[1].published);
  // FindUser gives a pointer into users, or null for an unknown id.
  EXPECT_EQ(c->FindUser(2), &c->users[1]);
  EXPECT_EQ(c->FindUser(3), nullptr);
  // FindItem searches the items of every module and returns the owning module as first and the
  // item as second.
  EXPECT_EQ(c->FindItem(101).second, &c->modules[0].items[1]);
  EXPECT_EQ(c->FindItem(101).first, &c->modules[0]);
}

// A valid file with one piece replaced: {{USERS}}, {{MODULES}} or {{EXTRA}}.
std::string With(std::string users, std::string modules, std::string extra = "") {
  // An empty argument falls back to a one-user or one-module default, so each case supplies only
  // the piece it breaks. extra is appended after the modules and must start with its own comma.
  if (users.empty()) users = R"("users": [{"id": 1, "name": "A", "lti_user_id": "a", "roles": "Learner"}])";
  if (modules.empty())
    modules = R"("modules": [{"id": 5, "name": "M", "items": [{"id": 50, "title": "T", "type": "Page"}]}])";
  return R"({"course": {"id": 7, "code": "C", "name": "N", "api_domain": "d"}, )" + users + ", " + modules +
         extra + "}";
}

TEST(DevCanvasCourse, RefusesBadFilesNamingThePlace) {
  // These are valid entries, reused to build the duplicate-id cases.
  const std::string user = R"({"id": 1, "name": "A", "lti_user_id": "a", "roles": "Learner"})";
  const std::string item = R"({"id": 50, "title": "T", "type": "Page"})";
  struct Case {
    std::string name, json, error;
  } cases[] = {
      {"not JSON", "{\n  \"course\": {,\n}", "not JSON at line 2, column 14"},
      {"text after the value", With("", "") + " {}", "text after the value"},
      {"an array", "[]", "the file: not an object"},
      {"no course", R"({"users": [], "modules": []})", "course: missing"},
      {"course id zero", R"({"course": {"id": 0, "code": "C", "name": "N", "api_domain": "d"}})",
       "course.id: 0 is outside 1.."},
      {"course id a string", R"({"course": {"id": "7", "code": "C", "name": "N", "api_domain": "d"}})",
       "course.id: not a whole number"},
      {"course id a fraction", R"({"course": {"id": 7.5, "code": "C", "name": "N", "api_domain": "d"}})",
       "course.id: not a whole number"},
      {"no api domain", R"({"course": {"id": 7, "code": "C", "name": "N"}})", "course.api_domain: missing"},
      {"empty name", R"({"course": {"id": 7, "code": "C", "name": "", "api_domain": "d"}})",
       "course.name: empty"},
      {"page size zero", With("", "", R"(, "page_size": 0)"), "page_size: 0 is outside 1..100"},
      {"page size too big", With("", "", R"(, "page_size": 101)"), "page_size: 101 is outside 1..100"},
      {"no users", With(R"("people": [])", ""), "users: missing"},
      {"no user at all", With(R"("users": [])", ""), "users: empty"},
      {"user without roles", With(R"("users": [{"id": 1, "name": "A", "lti_user_id": "a"}])", ""),
       "users[0].roles: missing"},
      {"user id twice",
       With(R"("users": [)" + user + R"(, {"id": 1, "name": "B", "lti_user_id": "b", "roles": "Learner"}])",
            ""),
       "users[1].id: user id 1 occurs twice"},
      {"LTI user id twice",
       With(R"("users": [)" + user + R"(, {"id": 2, "name": "B", "lti_user_id": "a", "roles": "Learner"}])",
            ""),
       "users[1].lti_user_id: occurs twice"},
      {"modules not an array", With("", R"("modules": {})"), "modules: not an array"},
      {"module without items", With("", R"("modules": [{"id": 5, "name": "M"}])"),
       "modules[0].items: missing"},
      {"unknown item type",
       With("",
            R"("modules": [{"id": 5, "name": "M", "items": [{"id": 50, "title": "T", "type": "Video"}]}])"),
       "modules[0].items[0].type: \"Video\" is not a module item type"},
      {"item id twice across modules",
       With("", R"("modules": [{"id": 5, "name": "M", "items": [)" + item +
                    R"(]}, {"id": 6, "name": "N", "items": [)" + item + "]}]"),
       "modules[1].items[0].id: item id 50 occurs twice"},
      {"module id twice",
       With("", R"("modules": [{"id": 5, "name": "M", "items": []}, {"id": 5, "name": "N", "items": []}])"),
       "modules[1].id: module id 5 occurs twice"},
      {"negative indent",
       With(
           "",
           R"("modules": [{"id": 5, "name": "M", "items": [{"id": 50, "title": "T", "type": "Page", "indent": -1}]}])"),
       "modules[0].items[0].indent: -1 is outside 0..10"},
      {"published as text",
       With("", R"("modules": [{"id": 5, "name": "M", "published": "yes", "items": []}])"),
       "modules[0].published: not true or false"},
      {"misspelt member",
       With("",
            R"("modules": [{"id": 5, "name": "M", "items": [{"id": 50, "titel": "T", "type": "Page"}]}])"),
       "modules[0].items[0].title: missing"},
      {"unknown member",
       With(
           "",
           R"("modules": [{"id": 5, "name": "M", "items": [{"id": 50, "title": "T", "type": "Page", "url": "x"}]}])"),
       "modules[0].items[0].url: unknown member"},
      {"unknown top-level member", With("", "", R"(, "sections": [])"), "sections: unknown member"},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses when it should not.
  for (const auto& c : cases) {
    auto got = ParseCourse(c.json);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos)
        << c.name << ": got \"" << got.error().message << "\", expected it to contain \"" << c.error << "\"";
  }
  // The same valid file reads, so each case fails for its one change.
  EXPECT_TRUE(ParseCourse(With("", ""))) << ParseCourse(With("", "")).error().message;
}

TEST(DevCanvasCourse, MissingFileNamesThePath) {
  // The path lies under a directory that does not exist. Unlike the configuration reader, this
  // message keeps the system text capitalised.
  auto c = ReadCourseFile("/nonexistent/devcanvas/course.json");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "cannot read /nonexistent/devcanvas/course.json: No such file or directory");
}

}  // namespace
}  // namespace modulon::devcanvas
