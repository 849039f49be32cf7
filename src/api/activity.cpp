/*
 * Handlers for an instructor's edits to a module item's activity. Each edit checks that the user
 * is an instructor, reads the item id from the path, decodes the body and then hands a save
 * callback to SaveActivity. SaveActivity checks that the item belongs to the request's course and
 * makes sure the activity row exists. It then runs the callback, answering 204 on success or
 * logging the error and answering 500. Category removal and the per-user estimate do their own
 * checks and skip ActivityAdd.
 */
#include "api/api.h"

namespace modulon::api {

// failText becomes the client's 500 message when save fails; a failure of ActivityAdd always
// answers "failed to update activity" instead.
void API::SaveActivity(http::ResponseWriter& w, std::string_view handler, int64_t moduleItemID,
                       const RequestContext& ctx, const std::function<Status()>& save,
                       std::string_view failText) const {
  if (!assertCourseHolds(w, handler, ctx, CourseCatalog::Kind::ModuleItem, moduleItemID)) return;
  // ActivityAdd runs before every save, also for items whose row already exists, so the callback
  // always has a row to update. If the course check or ActivityAdd fails, save never runs.
  if (auto st = dataStore_->ActivityAdd(moduleItemID, ctx.courseID); !st) {
    Logf("API.{}: {}", handler, st.error().message);
    http::WriteError(w, "failed to update activity", 500);
    return;
  }
  if (auto st = save(); !st) {
    Logf("API.{}: {}", handler, st.error().message);
    http::WriteError(w, failText, 500);
    return;
  }
  w.WriteHeader(204);
}

void API::ActivityVisiblePUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  // The id parse saturates instead of failing, so a garbled id still yields a number; the course
  // check in SaveActivity stops any id that the course does not hold.
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto visible = DecodeBool(r.body);
  // A malformed body gets its decode error before the course is consulted or anything is written.
  if (!visible) return WriteDecodeError(w, visible.error());
  SaveActivity(
      w, "ActivityVisiblePUT", moduleItemID, ctx,
      [&] { return dataStore_->ActivityVisibleSave(moduleItemID, *visible); }, "failed to update activity");
}

void API::ActivityStartStopPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeStartStop(r.body);
  if (!body) return WriteDecodeError(w, body.error());
  SaveActivity(
      w, "ActivityStartStopPUT", moduleItemID, ctx,
      [&] { return dataStore_->ActivityStartStopSave(moduleItemID, body->Start, body->Stop); },
      "failed to update activity");
}

void API::ActivityEstimatedPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeFloatValue(r.body);
  if (!body) return WriteDecodeError(w, body.error());
  SaveActivity(
      w, "ActivityEstimatedPUT", moduleItemID, ctx,
      [&] { return dataStore_->ActivityEstimatedSave(moduleItemID, body->Value); },
      "failed to update activity");
}

void API::ActivityCategoriesPOST(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeCategory(r.body);
  if (!body) return WriteDecodeError(w, body.error());
  SaveActivity(
      w, "ActivityCategoriesPOST", moduleItemID, ctx,
      [&] { return dataStore_->ActivityCategoryAdd(moduleItemID, body->ID); }, "failed to add category");
}

void API::ActivityCategoryDELETE(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const {
  if (!assertUserIsInstructor(w, ctx)) return;
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  const int64_t categoryID = ParseIntSaturating(r.Var("category_id"));
  // Removal skips ActivityAdd, so deleting a category never creates an activity row.
  if (!assertCourseHolds(w, "ActivityCategoryDELETE", ctx, CourseCatalog::Kind::ModuleItem, moduleItemID))
    return;
  if (auto st = dataStore_->ActivityCategoryRemove(moduleItemID, categoryID); !st) {
    Logf("API.ActivityCategoryDELETE: {}", st.error().message);
    http::WriteError(w, "failed to remove category", 500);
    return;
  }
  w.WriteHeader(204);
}

// Has no instructor check: any user of the course may save an estimate, and it is stored under
// that user's own ctx.userID.
void API::ActivityUserEstimatedPUT(http::Request& r, http::ResponseWriter& w,
                                   const RequestContext& ctx) const {
  const int64_t moduleItemID = ParseIntSaturating(r.Var("id"));
  auto body = DecodeFloatValue(r.body);
  if (!body) return WriteDecodeError(w, body.error());
  if (!assertCourseHolds(w, "ActivityUserEstimatedPUT", ctx, CourseCatalog::Kind::ModuleItem, moduleItemID))
    return;
  if (auto st = dataStore_->ActivityUserEstimatedSave(moduleItemID, ctx.userID, body->Value); !st) {
    Logf("API.ActivityUserEstimatedPUT: {}", st.error().message);
    http::WriteError(w, "failed to update activity", 500);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace modulon::api
