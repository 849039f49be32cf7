#pragma once
// The datastore on MySQL/MariaDB: every statement the service runs.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "datastore/datastore.h"
#include "datastore/pool.h"

namespace modulon::datastore {

class MySQL : public Datastore {
 public:
  // tokenKey: when set, access and refresh tokens are stored encrypted.
  MySQL(std::unique_ptr<Pool> pool, std::optional<crypto::AESKey> tokenKey);

  // A round trip to the server on a pooled connection.
  Status Ping();
  // The pool's counts, and how many stored tokens were deleted (Canvas
  // refused to renew them).
  PoolStats Stats() const { return pool_->Stats(); }
  uint64_t TokensDeleted() const { return tokensDeleted_.load(std::memory_order_relaxed); }

  Result<oauth2::Token> Token(const std::string& userID) override;
  Status TokenSave(const std::string& userID, const std::string& accessToken, const std::string& refreshToken,
                   const std::string& tokenType, Time expiry) override;
  Status TokenDelete(const std::string& userID) override;

  Result<Activity> ActivityByModuleItemID(int64_t moduleItemID) override;
  Result<std::vector<Category>> CategoriesByActivityID(int64_t activityID) override;
  Status ActivityAdd(int64_t moduleItemID, int64_t courseID) override;
  Status ActivityVisibleSave(int64_t moduleItemID, bool visible) override;
  Status ActivityStartStopSave(int64_t moduleItemID, std::optional<Time> startdate,
                               std::optional<Time> stopdate) override;
  Status ActivityEstimatedSave(int64_t moduleItemID, std::optional<float> estimated) override;
  Status ActivityCategoryAdd(int64_t moduleItemID, int64_t categoryID) override;
  Status ActivityCategoryRemove(int64_t moduleItemID, int64_t categoryID) override;

  Result<datastore::Instruction> InstructionByModuleID(int64_t moduleID) override;
  Status InstructionSave(int64_t moduleID, std::optional<std::string> instruction) override;
  Result<ActivityUser> ActivityUserByModuleItemID(int64_t moduleItemID, int64_t userID) override;
  Status ActivityUserEstimatedSave(int64_t moduleItemID, int64_t userID,
                                   std::optional<float> estimated) override;
  Status CalendarImportSave(int64_t moduleItemID, int64_t userID) override;
  Result<Planning> PlanningByCourseID(int64_t courseID) override;
  Status PlanningActiveSave(int64_t courseID, bool active) override;
  Result<std::vector<Category>> Categories() override;

  Result<std::unordered_map<int64_t, datastore::Instruction>> InstructionsByModuleIDs(
      std::span<const int64_t> moduleIDs) override;
  Result<std::unordered_map<int64_t, Activity>> ActivitiesByModuleItemIDs(
      std::span<const int64_t> moduleItemIDs) override;
  Result<std::unordered_map<int64_t, ActivityUser>> ActivityUsersByModuleItemIDs(
      std::span<const int64_t> moduleItemIDs, int64_t userID) override;

 private:
  // Runs one of the two category transactions, again from its begin when the
  // database chose it as a deadlock victim (three attempts in all).
  template <class F>
  Status Transaction(F&& body);
  std::string Seal(const std::string& userID, const std::string& value) const;
  Result<std::string> Open(const std::string& userID, const std::string& value) const;

  std::unique_ptr<Pool> pool_;
  std::optional<crypto::AESKey> tokenKey_;
  std::atomic<uint64_t> tokensDeleted_{0};
};

// Opens the pool on data source name `urn` and pings the server once.
// An unusable name fails with "failed to open database: <cause>"; a failed ping
// with the connection's error as it is.
Result<std::unique_ptr<MySQL>> Open(const std::string& urn, std::optional<crypto::AESKey> tokenKey);

}  // namespace modulon::datastore
