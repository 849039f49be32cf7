/*
 * Lets a test script each answer of the datastore interface and of the HTTP client's Doer with
 * gMock's EXPECT_CALL or ON_CALL, and check the arguments of each call. Each MOCK_METHOD overrides
 * the interface's virtual method with the same signature. A test can therefore make a call fail or
 * return odd data whenever it wants.
 */
#pragma once
// A datastore whose answers a test scripts, for failures a real database
// will not produce on demand.
#include <gmock/gmock.h>

#include "datastore/datastore.h"
#include "httpclient/httpclient.h"

namespace modulon::testing {

// Because it is a Datastore, it can be passed wherever the code under test takes one. Matchers
// must follow each method's argument order exactly as declared.
class MockDatastore : public datastore::Datastore {
 public:
  MOCK_METHOD(Result<oauth2::Token>, Token, (const std::string&), (override));
  // The four strings and the Time arrive in the interface's order, so a matcher for one argument
  // needs placeholders such as testing::_ for the rest.
  MOCK_METHOD(Status, TokenSave,
              (const std::string&, const std::string&, const std::string&, const std::string&, Time),
              (override));
  MOCK_METHOD(Status, TokenDelete, (const std::string&), (override));
  MOCK_METHOD(Result<datastore::Activity>, ActivityByModuleItemID, (int64_t), (override));
  MOCK_METHOD(Result<std::vector<datastore::Category>>, CategoriesByActivityID, (int64_t), (override));
  MOCK_METHOD(Status, ActivityAdd, (int64_t, int64_t), (override));
  MOCK_METHOD(Status, ActivityVisibleSave, (int64_t, bool), (override));
  // Start and stop are optional, so expecting a cleared time means matching std::nullopt.
  MOCK_METHOD(Status, ActivityStartStopSave, (int64_t, std::optional<Time>, std::optional<Time>), (override));
  MOCK_METHOD(Status, ActivityEstimatedSave, (int64_t, std::optional<float>), (override));
  MOCK_METHOD(Status, ActivityCategoryAdd, (int64_t, int64_t), (override));
  MOCK_METHOD(Status, ActivityCategoryRemove, (int64_t, int64_t), (override));
  MOCK_METHOD(Result<datastore::Instruction>, InstructionByModuleID, (int64_t), (override));
  MOCK_METHOD(Status, InstructionSave, (int64_t, std::optional<std::string>), (override));
  MOCK_METHOD(Result<datastore::ActivityUser>, ActivityUserByModuleItemID, (int64_t, int64_t), (override));
  MOCK_METHOD(Status, ActivityUserEstimatedSave, (int64_t, int64_t, std::optional<float>), (override));
  MOCK_METHOD(Status, CalendarImportSave, (int64_t, int64_t), (override));
  MOCK_METHOD(Result<datastore::Planning>, PlanningByCourseID, (int64_t), (override));
  MOCK_METHOD(Status, PlanningActiveSave, (int64_t, bool), (override));
  MOCK_METHOD(Result<std::vector<datastore::Category>>, Categories, (), (override));
};

// An HTTP client whose answers a test scripts.
class MockDoer : public httpclient::Doer {
 public:
  // Every outgoing request passes through Do. A scripted Response or error Result is returned here
  // in place of a network exchange.
  MOCK_METHOD(Result<httpclient::Response>, Do, (const httpclient::Request&), (override));
};

}  // namespace modulon::testing
