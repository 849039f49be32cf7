#pragma once
// The datastore's records and its interface. MySQL (mysql.h) is the real one;
// tests may implement the interface to inject failures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "oauth2/token.h"

namespace modulon::datastore {

struct Category {
  int64_t ID = 0;
  std::string Name;
};

struct Activity {
  int64_t ID = 0;
  int64_t ModuleItemID = 0;
  std::optional<Time> StartDate;
  std::optional<Time> StopDate;
  std::optional<float> Estimated;
  Time Updated;
  bool Visible = false;
  int64_t CourseID = 0;
  std::vector<Category> Categories;
};

struct Instruction {
  int64_t ID = 0;
  int64_t ModuleID = 0;
  std::string Instruction;
};

struct Planning {
  int64_t ID = 0;
  int64_t CourseID = 0;
  std::optional<Time> Activated;
};

struct ActivityUser {
  int64_t ID = 0;
  int64_t ModuleItemID = 0;
  int64_t UserID = 0;
  std::optional<float> Estimated;
  std::optional<Time> Imported;
};

// Every operation runs on the calling thread. Single-row reads without a row
// return an error of kind ErrorKind::NoResult ("no result found").
class Datastore {
 public:
  virtual ~Datastore() = default;

  virtual Result<oauth2::Token> Token(const std::string& userID) = 0;
  virtual Status TokenSave(const std::string& userID, const std::string& accessToken,
                           const std::string& refreshToken, const std::string& tokenType, Time expiry) = 0;
  virtual Status TokenDelete(const std::string& userID) = 0;

  virtual Result<Activity> ActivityByModuleItemID(int64_t moduleItemID) = 0;
  virtual Result<std::vector<Category>> CategoriesByActivityID(int64_t activityID) = 0;
  virtual Status ActivityAdd(int64_t moduleItemID, int64_t courseID) = 0;
  virtual Status ActivityVisibleSave(int64_t moduleItemID, bool visible) = 0;
  virtual Status ActivityStartStopSave(int64_t moduleItemID, std::optional<Time> startdate,
                                       std::optional<Time> stopdate) = 0;
  virtual Status ActivityEstimatedSave(int64_t moduleItemID, std::optional<float> estimated) = 0;
  virtual Status ActivityCategoryAdd(int64_t moduleItemID, int64_t categoryID) = 0;
  virtual Status ActivityCategoryRemove(int64_t moduleItemID, int64_t categoryID) = 0;

  virtual Result<datastore::Instruction> InstructionByModuleID(int64_t moduleID) = 0;
  virtual Status InstructionSave(int64_t moduleID, std::optional<std::string> instruction) = 0;
  virtual Result<ActivityUser> ActivityUserByModuleItemID(int64_t moduleItemID, int64_t userID) = 0;
  virtual Status ActivityUserEstimatedSave(int64_t moduleItemID, int64_t userID,
                                           std::optional<float> estimated) = 0;
  virtual Status CalendarImportSave(int64_t moduleItemID, int64_t userID) = 0;
  virtual Result<Planning> PlanningByCourseID(int64_t courseID) = 0;
  virtual Status PlanningActiveSave(int64_t courseID, bool active) = 0;
  virtual Result<std::vector<Category>> Categories() = 0;

  // The records of many modules or module items at once, by module or module
  // item identifier; identifiers without a record are left out, and a failure
  // to read any one fails the whole. These versions read one identifier at a
  // time through the single-row reads; MySQL reads each list in a statement
  // or a few.
  virtual Result<std::unordered_map<int64_t, datastore::Instruction>> InstructionsByModuleIDs(
      std::span<const int64_t> moduleIDs);
  virtual Result<std::unordered_map<int64_t, Activity>> ActivitiesByModuleItemIDs(
      std::span<const int64_t> moduleItemIDs);
  virtual Result<std::unordered_map<int64_t, ActivityUser>> ActivityUsersByModuleItemIDs(
      std::span<const int64_t> moduleItemIDs, int64_t userID);
};

}  // namespace modulon::datastore
