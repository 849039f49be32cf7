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
  courseCatalog_.Remember(ctx.courseID, *canvasModules);

  std::vector<Module> modules;
  for (const auto& cm : *canvasModules) {
    Module m;
    m.ID = cm.ID;
    m.Name = cm.Name;
    m.Published = cm.Published;
    auto instruction = dataStore_->InstructionByModuleID(cm.ID);
    if (Failed(instruction)) {
      Logf("API.Modules InstructionByModuleID: {}", instruction.error().message);
      http::WriteError(w, "failed to load instruction", 500);
      return;
    }
    if (instruction) m.Instruction = instruction->Instruction;

    if (cm.Items) {
      for (const auto& ci : *cm.Items) {
        ModuleItem item;
        item.ID = ci.ID;
        item.Title = ci.Title;
        item.Type = ci.Type;
        item.URL = ci.URL;
        item.Indent = ci.Indent;
        item.Published = ci.Published;
        auto activity = dataStore_->ActivityByModuleItemID(ci.ID);
        if (Failed(activity)) {
          Logf("API.Modules ActivityByModuleItemID : {}", activity.error().message);
          http::WriteError(w, "failed to load activities", 500);
          return;
        }
        if (activity) {
          item.Activity.StartDate = activity->StartDate;
          item.Activity.StopDate = activity->StopDate;
          item.Activity.Estimated = activity->Estimated;
          item.Activity.Updated = activity->Updated;
          item.Activity.Visible = activity->Visible;
          for (const auto& c : activity->Categories) item.Activity.Categories.push_back({c.ID, c.Name});
        }
        auto user = dataStore_->ActivityUserByModuleItemID(ci.ID, ctx.userID);
        if (Failed(user)) {
          Logf("API.Modules ActivityUserByModuleItemID : {}", user.error().message);
          http::WriteError(w, "failed to load activities for user", 500);
          return;
        }
        if (user) item.ActivityUser = {user->Estimated, user->Imported};

        if (instructor || item.Activity.Visible) m.Items.push_back(std::move(item));
      }
    }
    if (instructor || !m.Items.empty()) modules.push_back(std::move(m));
  }
  writeJSON(w, modules);
}

}  // namespace modulon::api
