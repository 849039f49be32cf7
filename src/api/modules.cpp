/*
 * Builds the module list a course page shows: the course's modules and items read from Canvas,
 * joined with each module's stored instruction, each item's activity and the current user's own
 * figures for that item. Non-instructors get an empty list until planning is activated. After that
 * they see only items whose activity is visible, inside modules that keep at least one such item.
 * Any failed Canvas or datastore read ends the request with a 500, except a failed planning read
 * for an instructor.
 */
#include "api/api.h"

namespace modulon::api {

namespace {

// A failed lookup other than "no row", which reads as an empty record.
template <class T>
bool Failed(const Result<T>& r) {
  return !r && !r.error().is(ErrorKind::NoResult);
}

}  // namespace

void API::Modules(http::Request&, http::ResponseWriter& w, const RequestContext& ctx) const {
  const bool instructor = userIsInstructor(ctx);

  // An instructor sees the modules whatever the state of planning, so a
  // failed planning lookup matters only to the others.
  auto planning = dataStore_->PlanningByCourseID(ctx.courseID);
  if (Failed(planning) && !instructor) {
    Logf("API.Modules PlanningByCourseID: {}", planning.error().message);
    http::WriteError(w, "Internal Server Error", 500);
    return;
  }
  // Reached by a non-instructor only when planning was read or has no row (NoResult). No row, or a
  // row without an Activated time, answers an empty array rather than an error.
  if (!instructor && !(planning && planning->Activated)) {
    writeJSON(w, std::vector<Module>{});
    return;
  }

  auto canvasModules = ctx.canvasClient.Modules(ctx.courseID);
  if (!canvasModules) {
    Logf("API.Modules Modules: {}", canvasModules.error().message);
    http::WriteError(w, "Internal Server Error", 500);
    return;
  }
  // Remembered before the datastore reads, so the course's module list is recorded even when one
  // of those reads fails below.
  courseCatalog_.Remember(ctx.courseID, *canvasModules);

  // The planning data of the whole list in a few reads, keyed by the
  // identifiers Canvas gave.
  std::vector<int64_t> moduleIDs, itemIDs;
  // Items of every module go into one flat id list; a module whose Items is absent adds no ids.
  for (const auto& cm : *canvasModules) {
    moduleIDs.push_back(cm.ID);
    if (cm.Items) {
      for (const auto& ci : *cm.Items) itemIDs.push_back(ci.ID);
    }
  }
  auto instructions = dataStore_->InstructionsByModuleIDs(moduleIDs);
  if (!instructions) {
    Logf("API.Modules InstructionsByModuleIDs: {}", instructions.error().message);
    http::WriteError(w, "failed to load instruction", 500);
    return;
  }
  auto activities = dataStore_->ActivitiesByModuleItemIDs(itemIDs);
  if (!activities) {
    Logf("API.Modules ActivitiesByModuleItemIDs: {}", activities.error().message);
    http::WriteError(w, "failed to load activities", 500);
    return;
  }
  // Scoped to ctx.userID, so the map holds only this user's estimate and imported flag per item.
  auto users = dataStore_->ActivityUsersByModuleItemIDs(itemIDs, ctx.userID);
  if (!users) {
    Logf("API.Modules ActivityUsersByModuleItemIDs: {}", users.error().message);
    http::WriteError(w, "failed to load activities for user", 500);
    return;
  }

  std::vector<Module> modules;
  modules.reserve(canvasModules->size());
  for (const auto& cm : *canvasModules) {
    Module m;
    m.ID = cm.ID;
    m.Name = cm.Name;
    m.Published = cm.Published;
    // A module with no stored instruction keeps the default Instruction of Module.
    if (auto i = instructions->find(cm.ID); i != instructions->end()) m.Instruction = i->second.Instruction;

    if (cm.Items) {
      for (const auto& ci : *cm.Items) {
        ModuleItem item;
        item.ID = ci.ID;
        item.Title = ci.Title;
        item.Type = ci.Type;
        item.URL = ci.URL;
        item.Indent = ci.Indent;
        item.Published = ci.Published;
        if (auto a = activities->find(ci.ID); a != activities->end()) {
          const datastore::Activity& activity = a->second;
          item.Activity.StartDate = activity.StartDate;
          item.Activity.StopDate = activity.StopDate;
          item.Activity.Estimated = activity.Estimated;
          item.Activity.Updated = activity.Updated;
          item.Activity.Visible = activity.Visible;
          for (const auto& c : activity.Categories) item.Activity.Categories.push_back({c.ID, c.Name});
        }
        if (auto u = users->find(ci.ID); u != users->end()) {
          item.ActivityUser = {u->second.Estimated, u->second.Imported};
        }

        // The item is built in full before filtering, so instructors and students get the same
        // fields. A student gets only items whose activity has Visible set.
        if (instructor || item.Activity.Visible) m.Items.push_back(std::move(item));
      }
    }
    // A student never receives a module with no items, even one that is empty in Canvas. An
    // instructor receives every module Canvas returned, in Canvas's order.
    if (instructor || !m.Items.empty()) modules.push_back(std::move(m));
  }
  writeJSON(w, modules);
}

}  // namespace modulon::api
