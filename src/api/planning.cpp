/*
 * HTTP handlers for a course's planning: listing categories, reading whether planning is
 * activated, and two instructor-only writes. Each write saves a value and then echoes back what
 * the datastore holds afterwards. A missing planning or instruction row is read as empty, never as
 * an error.
 */
#include "api/api.h"

namespace modulon::api {

void API::Categories(http::Request&, http::ResponseWriter& w, const RequestContext&) const {
  auto stored = dataStore_->Categories();
  if (!stored) {
    Logf("API.Categories: {}", stored.error().message);
    http::WriteError(w, "failed to load categories", 500);
    return;
  }
  // No categories at all is written null, not [].
  std::optional<std::vector<Category>> list;
  for (const auto& c : *stored) {
    // The list is created on the first category, so a single category gives a one-element array.
    if (!list) list.emplace();
    list->push_back({c.ID, c.Name});
  }
  writeJSON(w, list);
}

void API::Planning(http::Request&, http::ResponseWriter& w, const RequestContext& ctx) const {
  auto stored = dataStore_->PlanningByCourseID(ctx.courseID);
  // NoResult means the course has no planning row yet. The answer is then Activated null rather
  // than a 500.
  if (!stored && !stored.error().is(ErrorKind::NoResult)) {
    Logf("API.Planning: {}", stored.error().message);
    http::WriteError(w, "failed to load planning for course", 500);
    return;
  }
  writeJSON(w, api::Planning{stored ? stored->Activated : std::nullopt});
}

void API::PlanningActivePUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  auto active = DecodeBool(r.body);
  if (!active) {
    WriteDecodeError(w, active.error());
    return;
  }
  if (auto st = dataStore_->PlanningActiveSave(ctx.courseID, *active); !st) {
    Logf("API.PlanningActivePUT: {}", st.error().message);
    http::WriteError(w, "failed to update planning", 500);
    return;
  }
  // The 200 goes out before the read-back, so a failure there can only be logged; the echo then
  // carries an empty time.
  w.WriteHeader(200);

  std::optional<Time> activated;
  if (auto stored = dataStore_->PlanningByCourseID(ctx.courseID)) {
    activated = stored->Activated;
  } else if (!stored.error().is(ErrorKind::NoResult)) {
    Logf("failed to create response: {}", stored.error().message);
  }
  json::Writer jw;
  WriteOptTime(jw, activated);
  writeEcho(w, std::move(jw));
}

void API::ModuleInstructionPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  // The id comes from the path and is not refused here; the course check below decides whether it
  // may be written.
  const int64_t moduleID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeStringValue(r.body);
  if (!body) {
    WriteDecodeError(w, body.error());
    return;
  }
  // Checked after decoding, so a malformed body is answered as a decode error even for a module
  // outside the course.
  if (!assertCourseHolds(w, "ModuleInstructionPUT", ctx, CourseCatalog::Kind::Module, moduleID)) return;
  // A body without text passes none: the datastore refuses to store that.
  if (auto st = dataStore_->InstructionSave(moduleID, body->Value); !st) {
    Logf("API.ModuleInstructionPUT: {}", st.error().message);
    http::WriteError(w, "failed to update module instruction", 500);
    return;
  }
  w.WriteHeader(200);

  std::string text;
  // If the row cannot be read back, text stays empty and the echo is an empty JSON string.
  if (auto stored = dataStore_->InstructionByModuleID(moduleID)) {
    text = stored->Instruction;
  } else if (!stored.error().is(ErrorKind::NoResult)) {
    Logf("failed to create response: {}", stored.error().message);
  }
  json::Writer jw;
  jw.String(text);
  writeEcho(w, std::move(jw));
}

}  // namespace modulon::api
