#pragma once
// The JSON bodies that the REST API exchanges with the front end. Optional
// members are left out of the answers when empty; the writers below keep the
// member order the front end reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/writer.h"

namespace modulon::api {

struct Category {
  int64_t ID = 0;
  std::string Name;
};

struct Activity {
  std::optional<Time> StartDate;
  std::optional<Time> StopDate;
  std::optional<float> Estimated;
  Time Updated;  // the zero time for an item without a stored activity
  bool Visible = false;
  std::vector<Category> Categories;
};

struct ActivityUser {
  std::optional<float> Estimated;
  std::optional<Time> Imported;
};

struct ModuleItem {
  int64_t ID = 0;
  std::string Title;
  std::string Type;
  std::string URL;
  int64_t Indent = 0;
  bool Published = false;
  api::Activity Activity;
  api::ActivityUser ActivityUser;
};

struct Module {
  int64_t ID = 0;
  std::string Name;
  std::vector<ModuleItem> Items;
  bool Published = false;
  std::string Instruction;
};

struct LaunchInfo {
  std::string CourseCode;
  std::string CourseName;
  bool IsInstructor = false;
};

struct Planning {
  std::optional<Time> Activated;
};

// Request bodies.
struct StartStop {
  std::optional<Time> Start;
  std::optional<Time> Stop;
};

struct FloatValue {
  std::optional<float> Value;
};

struct StringValue {
  std::optional<std::string> Value;
};

struct CalendarEvent {
  std::string Title;
  std::string Description;
  std::string StartDate;
  std::string StopDate;
};

void Write(json::Writer& w, const Category& c);
void Write(json::Writer& w, const Activity& a);
void Write(json::Writer& w, const ActivityUser& u);
void Write(json::Writer& w, const ModuleItem& i);
void Write(json::Writer& w, const Module& m);
void Write(json::Writer& w, const LaunchInfo& l);
void Write(json::Writer& w, const Planning& p);

template <class T>
void Write(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) Write(w, e);
  w.EndArray();
}

// A list that may be absent altogether, written null.
template <class T>
void Write(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (list) {
    Write(w, *list);
  } else {
    w.Null();
  }
}

// Request bodies by the reading rules: the first JSON value only, members
// matched exactly and then without regard to case, null or missing members
// leaving defaults, a type mismatch an error.
Result<bool> DecodeBool(std::string_view body);
Result<StartStop> DecodeStartStop(std::string_view body);
Result<FloatValue> DecodeFloatValue(std::string_view body);
Result<StringValue> DecodeStringValue(std::string_view body);
Result<Category> DecodeCategory(std::string_view body);
Result<CalendarEvent> DecodeCalendarEvent(std::string_view body);

}  // namespace modulon::api
