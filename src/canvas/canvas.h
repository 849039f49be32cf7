#pragma once
// The Canvas REST client of one API request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "httpclient/httpclient.h"

namespace modulon::canvas {

struct ModuleItem {
  int64_t ID = 0;
  std::string Title;
  std::string Type;
  std::string URL;  // html_url
  int64_t Indent = 0;
  bool Published = false;
};

struct Module {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::vector<ModuleItem>> Items;  // absent vs empty matters
  bool Published = false;
};

struct Client {
  std::string baseurl;
  std::shared_ptr<httpclient::Doer> client;

  Result<std::vector<Module>> Modules(int64_t courseID) const;
  Result<std::vector<ModuleItem>> ModuleItems(int64_t courseID, int64_t moduleID) const;
  // The id of the user the client's token acts for (GET /users/self).
  Result<int64_t> SelfUserID() const;
  Status CalendarEventPost(int64_t userID, const std::string& start, const std::string& stop,
                           const std::string& title, const std::string& description) const;
};

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Calendar days from the earlier to the later of a and b; 0 on the same date.
int64_t daysBetween(const CivilDate& a, const CivilDate& b);

// The most days one copy into the calendar may span: one request makes one
// Canvas request per day.
inline constexpr int64_t kMaxCalendarDays = 366;
// The days a copy from start to stop makes events for (the dates in their
// first ten characters, both days counted); an error when either is no date.
Result<int64_t> CalendarDays(std::string_view start, std::string_view stop);

}  // namespace modulon::canvas
