/*
 * Turns the API's model structs into JSON, and request bodies back into them. Each Write emits an
 * object and skips optional members that are zero, empty or unset. The Decode functions share
 * DecodeObject, which parses the first JSON value and accepts an object or null. A per-type lambda
 * then fills the members, stopping at the first that fails.
 */
#include "api/model.h"

#include "json/reader.h"

namespace modulon::api {

void Write(json::Writer& w, const Category& c) {
  w.BeginObject();
  // An id of 0 and an empty name are both left out, so a default Category writes {}.
  if (c.ID != 0) w.Key("id").Int(c.ID);
  if (!c.Name.empty()) w.Key("name").String(c.Name);
  w.EndObject();
}

void Write(json::Writer& w, const Activity& a) {
  w.BeginObject();
  if (a.StartDate) w.Key("startdate").Timestamp(*a.StartDate);
  if (a.StopDate) w.Key("stopdate").Timestamp(*a.StopDate);
  if (a.Estimated) w.Key("estimated").Float32(*a.Estimated);
  // updated is written even when it is the zero time of an item with no stored activity.
  w.Key("updated").Timestamp(a.Updated);
  // A false visible is left out rather than written, so a missing visible means false.
  if (a.Visible) w.Key("visible").Bool(true);
  if (!a.Categories.empty()) {
    w.Key("categories");
    Write(w, a.Categories);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ActivityUser& u) {
  w.BeginObject();
  if (u.Estimated) w.Key("estimated").Float32(*u.Estimated);
  if (u.Imported) w.Key("imported").Timestamp(*u.Imported);
  w.EndObject();
}

void Write(json::Writer& w, const ModuleItem& i) {
  w.BeginObject();
  if (i.ID != 0) w.Key("id").Int(i.ID);
  if (!i.Title.empty()) w.Key("title").String(i.Title);
  if (!i.Type.empty()) w.Key("type").String(i.Type);
  if (!i.URL.empty()) w.Key("url").String(i.URL);
  if (i.Indent != 0) w.Key("indent").Int(i.Indent);
  if (i.Published) w.Key("published").Bool(true);
  // activity and activity_user are written as objects even when both are empty.
  w.Key("activity");
  Write(w, i.Activity);
  w.Key("activity_user");
  Write(w, i.ActivityUser);
  w.EndObject();
}

void Write(json::Writer& w, const Module& m) {
  w.BeginObject();
  if (m.ID != 0) w.Key("id").Int(m.ID);
  if (!m.Name.empty()) w.Key("name").String(m.Name);
  // An empty item list is left out rather than written as [].
  if (!m.Items.empty()) {
    w.Key("items");
    Write(w, m.Items);
  }
  if (m.Published) w.Key("published").Bool(true);
  if (!m.Instruction.empty()) w.Key("instruction").String(m.Instruction);
  w.EndObject();
}

void Write(json::Writer& w, const LaunchInfo& l) {
  w.BeginObject();
  // All three members are written, even when empty or false.
  w.Key("course_code").String(l.CourseCode);
  w.Key("course_name").String(l.CourseName);
  w.Key("is_instructor").Bool(l.IsInstructor);
  w.EndObject();
}

void Write(json::Writer& w, const Planning& p) {
  w.BeginObject();
  if (p.Activated) w.Key("activated").Timestamp(*p.Activated);
  w.EndObject();
}

namespace {

// Parses the body and hands its object (nullptr for a JSON null) to read.
template <class T, class Fn>
Result<T> DecodeObject(std::string_view body, std::string_view type, Fn read) {
  // Only the first JSON value of the body is read.
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  auto o = json::AsObject(*v, type);
  if (!o) return Fail(o.error());
  T out;
  // A null body yields a default-constructed T; for StartStop, both times stay unset.
  if (*o != nullptr) {
    if (auto st = read(**o, out); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace

// Expects a bare JSON boolean, not an object; the label passed to ReadBool is empty.
Result<bool> DecodeBool(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  bool out = false;
  if (auto st = json::ReadBool(&*v, out, ""); !st) return Fail(st.error());
  return out;
}

Result<StartStop> DecodeStartStop(std::string_view body) {
  return DecodeObject<StartStop>(
      body, "StartStop", [](const boost::json::object& o, StartStop& out) -> Status {
        // start is read first, and a bad start returns without reading stop.
        if (auto st = json::ReadTime(json::Member(o, "start"), out.Start, "StartStop.start"); !st) return st;
        return json::ReadTime(json::Member(o, "stop"), out.Stop, "StartStop.stop");
      });
}

Result<FloatValue> DecodeFloatValue(std::string_view body) {
  return DecodeObject<FloatValue>(body, "FloatValue", [](const boost::json::object& o, FloatValue& out) {
    return json::ReadFloat32(json::Member(o, "value"), out.Value, "FloatValue.value");
  });
}

Result<StringValue> DecodeStringValue(std::string_view body) {
  return DecodeObject<StringValue>(body, "StringValue", [](const boost::json::object& o, StringValue& out) {
    // A missing or null value leaves Value unset, which differs from an empty string.
    return json::ReadOptString(json::Member(o, "value"), out.Value, "StringValue.value");
  });
}

Result<Category> DecodeCategory(std::string_view body) {
  return DecodeObject<Category>(body, "Category", [](const boost::json::object& o, Category& out) -> Status {
    if (auto st = json::ReadInt64(json::Member(o, "id"), out.ID, "Category.id"); !st) return st;
    return json::ReadString(json::Member(o, "name"), out.Name, "Category.name");
  });
}

Result<CalendarEvent> DecodeCalendarEvent(std::string_view body) {
  return DecodeObject<CalendarEvent>(
      body, "CalendarEvent", [](const boost::json::object& o, CalendarEvent& out) -> Status {
        // This table of name, target field and error label lets one loop read all four strings in
        // order. The dates stay strings here and are counted by the caller.
        const struct {
          std::string_view name;
          std::string* field;
          std::string_view label;
        } members[] = {
            {"title", &out.Title, "CalendarEvent.title"},
            {"description", &out.Description, "CalendarEvent.description"},
            {"startdate", &out.StartDate, "CalendarEvent.startdate"},
            {"stopdate", &out.StopDate, "CalendarEvent.stopdate"},
        };
        for (const auto& m : members) {
          if (auto st = json::ReadString(json::Member(o, m.name), *m.field, m.label); !st) return st;
        }
        return {};
      });
}

}  // namespace modulon::api
