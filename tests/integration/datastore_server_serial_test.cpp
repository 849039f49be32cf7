// Tests that change the shared test server itself (a restart, its global time
// zone). ctest runs the tests of *_serial_test programs alone.
#include <gtest/gtest.h>

#include "datastore/mysql.h"
#include "mariadb/fixture.h"

namespace modulon::datastore {
namespace {

using testing::ExecSQL;
using testing::QuerySQL;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = testing::TestDatabaseName("dsrv");
    dsn_ = testing::FreshDatabase(name_);
    ASSERT_FALSE(dsn_.empty());
    auto db = Open(dsn_, std::nullopt);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  std::string name_, dsn_;
  std::unique_ptr<MySQL> db_;
};

TEST_F(ServerTest, WorksAgainAfterServerRestart) {
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture')");
  ASSERT_TRUE(db_->TokenSave("u", "a", "r", "Bearer", Time{}));
  ASSERT_TRUE(db_->ActivityAdd(5, 1));
  auto a = db_->ActivityByModuleItemID(5);  // the pool now holds an idle connection
  ASSERT_TRUE(a) << a.error().message;

  testing::RestartMariaDB();

  auto t = db_->Token("u");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->AccessToken, "a");
  auto st = db_->ActivityCategoryAdd(5, 1);  // a transaction
  EXPECT_TRUE(st) << st.error().message;

  testing::RestartMariaDB();

  st = db_->ActivityCategoryRemove(5, 1);
  EXPECT_TRUE(st) << st.error().message;
  auto after = db_->ActivityByModuleItemID(5);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->Categories.empty());
}

// A server whose time zone is not UTC: times the database sets with NOW() or
// CURRENT_TIMESTAMP still read back as the current UTC time.
TEST_F(ServerTest, NowIsUTCWhateverTheServerTimeZone) {
  const std::string saved = QuerySQL(name_, "SELECT @@global.time_zone").at(0)[0].value_or("SYSTEM");
  ExecSQL(name_, "SET GLOBAL time_zone = '+05:00'");
  struct Restore {
    std::string name, zone;
    ~Restore() { ExecSQL(name, "SET GLOBAL time_zone = '" + zone + "'"); }
  } restore{name_, saved};
  // New connections now start in +05:00 (the helper's own connection shows it).
  ASSERT_EQ(QuerySQL(name_, "SELECT @@session.time_zone").at(0)[0], "+05:00");

  auto db = Open(dsn_, std::nullopt);
  ASSERT_TRUE(db) << db.error().message;
  MySQL& d = **db;
  const Time before = Time::FromUnix(Time::Now().unix - 1);
  ASSERT_TRUE(d.ActivityAdd(1, 1));  // updated by the column default
  ASSERT_TRUE(d.ActivityAdd(2, 1));
  ASSERT_TRUE(d.ActivityEstimatedSave(2, 1.0f));  // updated = NOW()
  ASSERT_TRUE(d.CalendarImportSave(3, 4));
  ASSERT_TRUE(d.PlanningActiveSave(5, true));
  const Time after = Time::FromUnix(Time::Now().unix + 1);

  auto a1 = d.ActivityByModuleItemID(1);
  auto a2 = d.ActivityByModuleItemID(2);
  auto u = d.ActivityUserByModuleItemID(3, 4);
  auto p = d.PlanningByCourseID(5);
  ASSERT_TRUE(a1 && a2 && u && p);
  ASSERT_TRUE(u->Imported && p->Activated);
  const std::pair<const char*, Time> times[] = {
      {"updated by default", a1->Updated},
      {"updated by NOW()", a2->Updated},
      {"imported", *u->Imported},
      {"activated", *p->Activated},
  };
  for (const auto& [what, t] : times) {
    EXPECT_GE(t, before) << what;
    EXPECT_LE(t, after) << what;
  }
}

}  // namespace
}  // namespace modulon::datastore
