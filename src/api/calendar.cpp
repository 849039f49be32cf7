/*
 * Puts a module item's period into the requesting user's Canvas calendar. It decodes the body,
 * refuses periods over canvas::kMaxCalendarDays, checks that the item belongs to the session's
 * course and posts the event. It then records the import and echoes the stored import time.
 */
#include <fmt/format.h>

#include "api/api.h"

namespace modulon::api {

void API::CalendarEventPOST(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  // An id too large for int64 saturates rather than failing the request.
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeCalendarEvent(r.body);
  if (!body) {
    WriteDecodeError(w, body.error());
    return;
  }
  // Each day is a Canvas request: a longer period is refused before any.
  if (auto days = canvas::CalendarDays(body->StartDate, body->StopDate);
      days && *days > canvas::kMaxCalendarDays) {
    Logf("API.CalendarEventPOST: a period of {} days", *days);
    http::WriteError(w, fmt::format("the period is longer than {} days", canvas::kMaxCalendarDays), 400);
    return;
  }
  if (!assertCourseHolds(w, "CalendarEventPOST", ctx, CourseCatalog::Kind::ModuleItem, moduleItemID)) return;
  if (auto st = ctx.canvasClient.CalendarEventPost(ctx.userID, body->StartDate, body->StopDate, body->Title,
                                                   body->Description);
      !st) {
    Log(st.error().message);
    http::WriteError(w, "failed to update activity", 500);
    return;
  }
  // 200 is sent once the event is accepted, so later failures of the import log or the echo can
  // only be logged.
  w.WriteHeader(200);

  if (auto st = dataStore_->CalendarImportSave(moduleItemID, ctx.userID); !st) {
    Logf("failed to log calendar import: {}", st.error().message);
  }
  // Stays empty when the read fails, and the echo is then JSON null.
  std::optional<Time> imported;
  if (auto stored = dataStore_->ActivityUserByModuleItemID(moduleItemID, ctx.userID)) {
    imported = stored->Imported;
  } else {
    Logf("failed to create response: {}", stored.error().message);
  }
  json::Writer jw;
  WriteOptTime(jw, imported);
  writeEcho(w, std::move(jw));
}

}  // namespace modulon::api
