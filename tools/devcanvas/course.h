#pragma once
// The demo course of the local Canvas: read from a JSON file at start, so that
// the course, its people and its modules can be changed without a build.
//
//   {
//     "course": {"id": 101, "code": "PLAN101", "name": "Planning 101",
//                "api_domain": "canvas.localhost"},
//     "page_size": 4,                        optional, 1..100 (default 10)
//     "users": [{"id": 201, "name": "Tove Teacher", "lti_user_id": "a3f...",
//                "roles": "Instructor", "locale": "sv"}],   locale optional ("en")
//     "modules": [{"id": 301, "name": "Week 1", "published": true,
//                  "items_inline": true,
//                  "items": [{"id": 401, "title": "Read me", "type": "Page",
//                             "indent": 0, "published": true}]}]
//   }
//
// Members marked optional may be left out; every other one is required.
// Unknown members are refused, so that a misspelt one does not go unnoticed.
// Ids are positive; user, module and item ids are each unique in the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace modulon::devcanvas {

struct User {
  int64_t id = 0;
  std::string name;
  std::string lti_user_id;  // the opaque LTI user_id of launches
  std::string roles;        // LTI roles text, e.g. "Instructor" or "Learner"
  std::string locale = "en";
};

struct Item {
  int64_t id = 0;
  std::string title;
  std::string type;  // one of ItemTypes()
  int64_t indent = 0;
  bool published = true;
};

struct Module {
  int64_t id = 0;
  std::string name;
  bool published = true;
  // false: the module list leaves the items out, as Canvas does for modules
  // with many items, and clients fetch them per module.
  bool items_inline = true;
  std::vector<Item> items;
};

struct Course {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string api_domain;  // custom_canvas_api_domain of launches
  int page_size = 10;      // the most elements one page of an API list holds
  std::vector<User> users;
  std::vector<Module> modules;

  const User* FindUser(int64_t id) const;
  // The item and its module, or nullptrs.
  std::pair<const Module*, const Item*> FindItem(int64_t id) const;
};

// The module item types that Canvas knows.
const std::vector<std::string_view>& ItemTypes();

// Errors name the place in the file: "modules[1].items[0].type: ...".
Result<Course> ParseCourse(std::string_view json);
Result<Course> ReadCourseFile(const std::string& path);

}  // namespace modulon::devcanvas
