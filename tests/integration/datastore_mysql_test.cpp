/*
 * Integration tests for the MySQL datastore, run against a new MariaDB database for each test.
 * SetUp gets a database name and DSN from the fixture and opens a store on it. Each test drives
 * the store through its public methods, then checks the result two ways: through the store's own
 * read methods, and through raw SQL by database name with QuerySQL, ExecSQL and the Scalar helper.
 * Raw SQL is also used to backdate timestamps so that later writes can be told apart, and to break
 * tables with triggers, ALTERs or DROPs so that calls fail. The concurrency tests hold threads at
 * a std::barrier so their calls race on the same keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <thread>

#include "common/crypto.h"
#include "datastore/mysql.h"
#include "mariadb/fixture.h"

namespace modulon::datastore {
namespace {

using testing::ExecSQL;
using testing::QuerySQL;

// Fixed 32-byte key for stores that seal tokens. Tests that need a different key copy it and flip
// one bit (see otherKey).
constexpr crypto::AESKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Same instant as the literal '2001-02-03 04:05:06' that tests write through ExecSQL. When a
// column reads back equal to kPast, the store call in between did not touch it.
const Time kPast = FromCivilUTC(2001, 2, 3, 4, 5, 6);

class MySQLTest : public ::testing::Test {
 protected:
  // The name must come first, because FreshDatabase and the raw SQL helpers both address the
  // database by name. An empty DSN means no database was made, and ASSERT stops the test before
  // Open is tried. db_ has no key, so tokens it saves are stored as plain text.
  void SetUp() override {
    name_ = testing::TestDatabaseName("ds");
    dsn_ = testing::FreshDatabase(name_);
    ASSERT_FALSE(dsn_.empty());
    db_ = Open(std::nullopt);
    ASSERT_NE(db_, nullptr);
  }

  // Opens another store on the same DSN, with or without a key. On failure it records a non-fatal
  // expectation carrying the error message and returns nullptr, so callers follow it with
  // ASSERT_NE.
  std::unique_ptr<MySQL> Open(std::optional<crypto::AESKey> key) {
    auto db = datastore::Open(dsn_, key);
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : nullptr;
  }

  std::string Scalar(const std::string& sql) {
    auto rows = QuerySQL(name_, sql);
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) return "<none>";
    return *rows[0][0];
  }

  // A time the database wrote with NOW() lies between these two instants.
  static Time Before() { return Time::FromUnix(Time::Now().unix - 1); }
  // Both read the clock when called, so take Before() before the write and After() after the read
  // for the bound to hold.
  static Time After() { return Time::FromUnix(Time::Now().unix + 1); }

  // name_ addresses the database for QuerySQL and ExecSQL; dsn_ is only used by Open.
  std::string name_, dsn_;
  std::unique_ptr<MySQL> db_;
};

// ---- tokens ----

TEST_F(MySQLTest, TokenWithoutRowIsNoResult) {
  // A well-formed user id with no saved row must report NoResult, not a generic error.
  auto t = db_->Token("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrorKind::NoResult));
}

TEST_F(MySQLTest, TokenSaves) {
  struct Save {
    std::string access, refresh, type;
    Time expiry;
  };
  // t1 is a plain UTC instant shared by several cases.
  const Time t1 = FromCivilUTC(2030, 1, 2, 3, 4, 5);
  // 2030-06-01T12:00:00.75+02:00 is 10:00:00 UTC; the column keeps whole seconds.
  Time zoned = FromCivilUTC(2030, 6, 1, 10, 0, 0, 750'000'000);
  // An offset of 7200 seconds is +02:00. The instant stays 10:00:00.75 UTC, so the expected read
  // is 10:00:00 with offset 0 once the fraction is dropped.
  zoned.offset = 7200;
  struct Case {
    const char* name;
    std::vector<Save> saves;
    Save want;
  } cases[] = {
      {"first save stores all values", {{"a1", "r1", "Bearer", t1}}, {"a1", "r1", "Bearer", t1}},
      {"second save replaces access and expiry only",
       {{"a1", "r1", "Bearer", t1}, {"a2", "r2", "Other", t1.AddSeconds(3600)}},
       {"a2", "r1", "Bearer", t1.AddSeconds(3600)}},
      {"expiry in another zone reads back as the UTC instant",
       {{"a", "r", "Bearer", zoned}},
       {"a", "r", "Bearer", FromCivilUTC(2030, 6, 1, 10, 0, 0)}},
      {"zero expiry", {{"a", "r", "Bearer", Time{}}}, {"a", "r", "Bearer", Time{}}},
      {"texts kept byte for byte",
       {{"1~a'b\"c\\d%_", "", "bearer", t1}},
       {"1~a'b\"c\\d%_", "", "bearer", t1}},
  };
  // n gives each case its own user (user0, user1, …), so one case's saves never meet another
  // case's row.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "user" + std::to_string(n++);
    for (const auto& s : c.saves) {
      // Saves run in order, so in the two-save case the second call meets an existing row.
      auto st = db_->TokenSave(user, s.access, s.refresh, s.type, s.expiry);
      ASSERT_TRUE(st) << st.error().message;
    }
    auto got = db_->Token(user);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->AccessToken, c.want.access);
    EXPECT_EQ(got->RefreshToken, c.want.refresh);
    EXPECT_EQ(got->TokenType, c.want.type);
    // The zoned case expects the read value to equal FromCivilUTC(…10,0,0), which is the same
    // instant as the saved one.
    EXPECT_EQ(got->Expiry, c.want.expiry);
    // Reads always come back in UTC, whatever offset the value was saved with.
    EXPECT_EQ(got->Expiry.offset, 0);
  }
}

TEST_F(MySQLTest, TokenDelete) {
  ASSERT_TRUE(db_->TokenSave("u1", "a", "r", "Bearer", kPast));
  ASSERT_TRUE(db_->TokenSave("u2", "a", "r", "Bearer", kPast));
  // Deleting u1 must leave u2 readable.
  ASSERT_TRUE(db_->TokenDelete("u1"));
  auto gone = db_->Token("u1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NoResult));
  EXPECT_TRUE(db_->Token("u2"));
  // Deleting a user that never had a row still succeeds.
  EXPECT_TRUE(db_->TokenDelete("never-saved"));
}

TEST_F(MySQLTest, TokensEncryptedAtRest) {
  // A store opened with the key seals the token texts it writes.
  auto sealed = Open(kKey);
  ASSERT_NE(sealed, nullptr);
  const std::string user = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(sealed->TokenSave(user, "access-secret", "refresh-secret", "Bearer", kPast));

  // Reads the stored columns directly, bypassing the store, to see what is actually at rest.
  auto raw = QuerySQL(name_, "SELECT access, refresh FROM tokens WHERE userid='" + user + "'");
  ASSERT_EQ(raw.size(), 1u);
  for (const auto& v : raw[0]) {
    ASSERT_TRUE(v);
    // Each sealed value carries the "v1:" prefix and does not contain the plain text.
    EXPECT_TRUE(v->starts_with("v1:")) << *v;
    EXPECT_EQ(v->find("secret"), std::string::npos) << *v;
  }
  // Access and refresh are different texts, so their sealed forms must differ too.
  EXPECT_NE(raw[0][0], raw[0][1]);

  auto got = sealed->Token(user);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->AccessToken, "access-secret");
  EXPECT_EQ(got->RefreshToken, "refresh-secret");

  // A second save seals the new access token too; the refresh token stays.
  ASSERT_TRUE(sealed->TokenSave(user, "access-2", "ignored", "Bearer", kPast));
  // LIKE yields 1 when true, so "1" means the replaced access value is sealed as well.
  EXPECT_EQ(Scalar("SELECT access LIKE 'v1:%' FROM tokens WHERE userid='" + user + "'"), "1");
  got = sealed->Token(user);
  ASSERT_TRUE(got) << got.error().message;
  // The refresh passed as "ignored" is not stored; the first refresh survives.
  EXPECT_EQ(got->AccessToken, "access-2");
  EXPECT_EQ(got->RefreshToken, "refresh-secret");

  // Each value gets its own nonce: the same token seals differently.
  ASSERT_TRUE(sealed->TokenSave("other", "access-2", "r", "Bearer", kPast));
  // Both rows hold the same access text, so differing sealed values show a fresh nonce per save.
  EXPECT_NE(Scalar("SELECT access FROM tokens WHERE userid='other'"),
            Scalar("SELECT access FROM tokens WHERE userid='" + user + "'"));
}

TEST_F(MySQLTest, TokensWrittenWithoutKeyStillRead) {
  ASSERT_TRUE(db_->TokenSave("plain", "a-plain", "r-plain", "Bearer", kPast));
  // With no key the column holds the text as given.
  EXPECT_EQ(Scalar("SELECT access FROM tokens WHERE userid='plain'"), "a-plain");
  auto sealed = Open(kKey);
  ASSERT_NE(sealed, nullptr);
  // A store with a key still reads a value without the prefix as plain text.
  auto got = sealed->Token("plain");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->AccessToken, "a-plain");
  EXPECT_EQ(got->RefreshToken, "r-plain");
}

// Every case must fail as ErrorKind::Other with the fetch-token prefix, never as NoResult and
// never by returning text.
TEST_F(MySQLTest, SealedTokensThatDoNotOpen) {
  auto sealed = Open(kKey);
  ASSERT_NE(sealed, nullptr);
  ASSERT_TRUE(sealed->TokenSave("alice", "a", "r", "Bearer", kPast));
  ASSERT_TRUE(sealed->TokenSave("bob", "b", "r", "Bearer", kPast));
  crypto::AESKey otherKey = kKey;
  // Flipping one bit gives a key that differs from kKey in exactly one place.
  otherKey[0] ^= 1;
  auto wrongKey = Open(otherKey);
  ASSERT_NE(wrongKey, nullptr);

  struct Case {
    const char* name;
    std::string setup;
    MySQL* db;
    std::string user;
  } cases[] = {
      {"wrong key", "", wrongKey.get(), "alice"},
      {"no key", "", db_.get(), "alice"},
      {"sealed for another user",
       "UPDATE tokens SET access=(SELECT access FROM (SELECT * FROM tokens) t "
       "WHERE userid='bob') WHERE userid='alice'",
       sealed.get(), "alice"},
      {"damaged text", "UPDATE tokens SET refresh='v1:***' WHERE userid='bob'", sealed.get(), "bob"},
  };
  // Cases share the rows saved above and run in order. The first two only read alice. The third
  // overwrites alice's access with bob's sealed access; the nested derived table lets MySQL read
  // tokens inside an UPDATE of tokens. The fourth damages bob's refresh. Failing on the copied
  // value shows a sealed value is bound to the user it was sealed for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases that change stored rows carry setup SQL.
    if (!c.setup.empty()) ExecSQL(name_, c.setup);
    auto got = c.db->Token(c.user);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrorKind::Other));
    EXPECT_TRUE(got.error().message.starts_with("failed to fetch token: ")) << got.error().message;
  }
}

// ---- activities ----

TEST_F(MySQLTest, ActivityWithoutRowIsNoResult) {
  // No activity row for the module item gives NoResult.
  auto a = db_->ActivityByModuleItemID(404);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrorKind::NoResult));
}

TEST_F(MySQLTest, ActivityAddMakesRowWithDefaults) {
  // Taken before the add, so the default updated time can be bounded.
  const Time before = Before();
  ASSERT_TRUE(db_->ActivityAdd(11, 500));
  auto a = db_->ActivityByModuleItemID(11);
  ASSERT_TRUE(a) << a.error().message;
  // The row gets a positive generated id. The optional fields start empty and visible starts
  // false.
  EXPECT_GT(a->ID, 0);
  EXPECT_EQ(a->ModuleItemID, 11);
  EXPECT_EQ(a->CourseID, 500);
  EXPECT_FALSE(a->StartDate);
  EXPECT_FALSE(a->StopDate);
  EXPECT_FALSE(a->Estimated);
  EXPECT_FALSE(a->Visible);
  EXPECT_TRUE(a->Categories.empty());
  EXPECT_GE(a->Updated, before);  // the default is the current time, in UTC
  EXPECT_LE(a->Updated, After());
}

// A second ActivityAdd for the same module item changes only the course. The id, dates, estimate,
// visibility and updated time all stay.
TEST_F(MySQLTest, ActivityAddAgainChangesCourseOnly) {
  const Time start = FromCivilUTC(2024, 9, 1), stop = FromCivilUTC(2024, 9, 8);
  ASSERT_TRUE(db_->ActivityAdd(12, 500));
  ASSERT_TRUE(db_->ActivityVisibleSave(12, true));
  ASSERT_TRUE(db_->ActivityStartStopSave(12, start, stop));
  ASSERT_TRUE(db_->ActivityEstimatedSave(12, 1.25f));
  // Backdating updated to kPast lets the check against kPast show that the second add leaves
  // updated alone.
  ExecSQL(name_, "UPDATE activity SET updated='2001-02-03 04:05:06' WHERE moduleitemid=12");
  auto before = db_->ActivityByModuleItemID(12);
  ASSERT_TRUE(before);

  ASSERT_TRUE(db_->ActivityAdd(12, 501));
  auto a = db_->ActivityByModuleItemID(12);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->CourseID, 501);
  EXPECT_EQ(a->ID, before->ID);
  EXPECT_EQ(a->StartDate, start);
  EXPECT_EQ(a->StopDate, stop);
  EXPECT_EQ(a->Estimated, 1.25f);
  EXPECT_TRUE(a->Visible);
  EXPECT_EQ(a->Updated, kPast);
  // Still one row for the item: the second add changed the row rather than adding one.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity WHERE moduleitemid=12"), "1");
}

// Each case calls one save on a fresh, backdated row and checks whether updated moved to now. Add
// and visibility saves leave it alone. Date, estimate and category saves move it, even a removal
// of a category that was never linked.
TEST_F(MySQLTest, WhichSavesMoveUpdated) {
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture')");
  struct Case {
    const char* name;
    std::function<Status(MySQL&, int64_t)> save;
    bool moves;
  } cases[] = {
      {"ActivityAdd", [](MySQL& d, int64_t id) { return d.ActivityAdd(id, 1); }, false},
      {"ActivityVisibleSave", [](MySQL& d, int64_t id) { return d.ActivityVisibleSave(id, true); }, false},
      {"ActivityStartStopSave",
       [](MySQL& d, int64_t id) { return d.ActivityStartStopSave(id, std::nullopt, std::nullopt); }, true},
      {"ActivityEstimatedSave", [](MySQL& d, int64_t id) { return d.ActivityEstimatedSave(id, 3.0f); }, true},
      {"ActivityCategoryAdd", [](MySQL& d, int64_t id) { return d.ActivityCategoryAdd(id, 1); }, true},
      {"ActivityCategoryRemove of an unlinked category",
       [](MySQL& d, int64_t id) { return d.ActivityCategoryRemove(id, 1); }, true},
  };
  // item starts at 100 and is incremented before use, so the cases use rows 101 to 106, one each.
  int64_t item = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++item;
    ASSERT_TRUE(db_->ActivityAdd(item, 1));
    // Backdate after the add, so only the save under test can move updated.
    ExecSQL(name_,
            "UPDATE activity SET updated='2001-02-03 04:05:06' WHERE moduleitemid=" + std::to_string(item));
    // Taken after the backdate and before the save, bounding the new updated time from below.
    const Time before = Before();
    auto st = c.save(*db_, item);
    ASSERT_TRUE(st) << st.error().message;
    auto a = db_->ActivityByModuleItemID(item);
    ASSERT_TRUE(a) << a.error().message;
    if (c.moves) {
      EXPECT_GE(a->Updated, before);
      EXPECT_LE(a->Updated, After());
    } else {
      // kPast here shows this save did not write updated.
      EXPECT_EQ(a->Updated, kPast);
    }
  }
}

TEST_F(MySQLTest, ActivityValuesRoundTrip) {
  // 2024-01-31T23:30:00-05:00
  Time zonedStart = FromCivilUTC(2024, 2, 1, 4, 30);
  // −5 hours is −18000 seconds. 23:30 on 31 January at −05:00 is 04:30 on 1 February UTC.
  zonedStart.offset = -5 * 3600;
  const Time stop = FromCivilUTC(2024, 2, 29, 12);
  struct Case {
    const char* name;
    std::optional<Time> start, stop;
    std::optional<float> estimated;
    bool visible;
  } cases[] = {
      {"both dates, estimate, visible", zonedStart, stop, 2.5f, true},
      {"dates and estimate cleared", std::nullopt, std::nullopt, std::nullopt, false},
      {"start only, odd estimate", stop, std::nullopt, 0.1f, true},
      {"stop only", std::nullopt, stop, 1e-3f, false},
  };
  // One row is reused: each case overwrites all four values of the case before it. The cleared
  // case therefore also checks that std::nullopt writes empty values over set ones.
  ASSERT_TRUE(db_->ActivityAdd(20, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->ActivityStartStopSave(20, c.start, c.stop));
    ASSERT_TRUE(db_->ActivityEstimatedSave(20, c.estimated));
    ASSERT_TRUE(db_->ActivityVisibleSave(20, c.visible));
    auto a = db_->ActivityByModuleItemID(20);
    ASSERT_TRUE(a) << a.error().message;
    // The zoned start compares equal to the value read back, the same instant in UTC.
    EXPECT_EQ(a->StartDate, c.start);
    EXPECT_EQ(a->StopDate, c.stop);
    EXPECT_EQ(a->Estimated, c.estimated);  // a 32-bit float reads back exactly
    EXPECT_EQ(a->Visible, c.visible);
  }
  // Stored in UTC: the zoned start is 2024-02-01 04:30 in the column.
  ASSERT_TRUE(db_->ActivityStartStopSave(20, zonedStart, std::nullopt));
  // The column text shows the UTC wall time, not the −05:00 one.
  EXPECT_EQ(Scalar("SELECT startdate FROM activity WHERE moduleitemid=20"), "2024-02-01 04:30:00");
}

// Each save for module item 30, which has no activity row, reports success but creates nothing.
// The category add does not create a link row either.
TEST_F(MySQLTest, SavesWithoutActivityRowStoreNothing) {
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture')");
  EXPECT_TRUE(db_->ActivityVisibleSave(30, true));
  EXPECT_TRUE(db_->ActivityStartStopSave(30, kPast, kPast));
  EXPECT_TRUE(db_->ActivityEstimatedSave(30, 1.0f));
  EXPECT_TRUE(db_->ActivityCategoryAdd(30, 1));
  EXPECT_TRUE(db_->ActivityCategoryRemove(30, 1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity_category"), "0");
}

TEST_F(MySQLTest, CategoryLinks) {
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture'), (2, 'Lab'), (3, 'Exam')");
  ASSERT_TRUE(db_->ActivityAdd(40, 1));
  auto a = db_->ActivityByModuleItemID(40);
  ASSERT_TRUE(a);
  const int64_t id = a->ID;

  // Sorted so the checks do not depend on the order the store lists categories in.
  auto ids = [&] {
    std::vector<int64_t> out;
    auto cats = db_->CategoriesByActivityID(id);
    EXPECT_TRUE(cats) << cats.error().message;
    if (cats) {
      for (const auto& c : *cats) out.push_back(c.ID);
      std::sort(out.begin(), out.end());
    }
    return out;
  };
  // A new activity lists no categories.
  EXPECT_EQ(ids(), std::vector<int64_t>{});

  ASSERT_TRUE(db_->ActivityCategoryAdd(40, 1));
  ASSERT_TRUE(db_->ActivityCategoryAdd(40, 3));
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 3}));
  // Attaching an attached category succeeds and leaves one link.
  ASSERT_TRUE(db_->ActivityCategoryAdd(40, 1));
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity_category WHERE categoryid=1"), "1");
  // A link to a category that is not in the list is stored but not listed.
  ASSERT_TRUE(db_->ActivityCategoryAdd(40, 99));
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 3}));
  // Three link rows: 1, 3 and 99. The 99 link exists in the table even though the listing leaves
  // it out.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity_category"), "3");

  ASSERT_TRUE(db_->ActivityCategoryRemove(40, 3));
  ASSERT_TRUE(db_->ActivityCategoryRemove(40, 2));  // not linked
  EXPECT_EQ(ids(), std::vector<int64_t>{1});

  // The full activity read carries its categories with their names, not just ids.
  auto full = db_->ActivityByModuleItemID(40);
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->Categories.size(), 1u);
  EXPECT_EQ(full->Categories[0].ID, 1);
  EXPECT_EQ(full->Categories[0].Name, "Lecture");
}

// A failing statement inside a category transaction undoes the whole of it.
TEST_F(MySQLTest, CategoryTransactionFailures) {
  // Each case installs one trigger that raises a SQLSTATE 45000 error with the text 'refused'. The
  // message check pins both the operation's wording and the database error passed through after
  // it.
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture'), (2, 'Lab')");
  struct Case {
    const char* name;
    const char* trigger;
    bool add;
    const char* message;
  } cases[] = {
      {"link insert fails", "BEFORE INSERT ON activity_category", true,
       "failed to add category 2 to activity for moduleitem 50: Error 1644 (45000): refused"},
      {"updated fails after the insert", "BEFORE UPDATE ON activity", true,
       "failed to set updated on add category 2 to activity for moduleitem 50: Error 1644 (45000): refused"},
      {"link delete fails", "BEFORE DELETE ON activity_category", false,
       "failed to remove category 1 for activity for moduleitem 50: Error 1644 (45000): refused"},
      {"updated fails after the delete", "BEFORE UPDATE ON activity", false,
       "failed to set updated on remove category 1 for activity for moduleitem 50: Error 1644 (45000): "
       "refused"},
  };
  // Start state shared by all cases: category 1 is linked and updated is backdated. Each case
  // checks that both are unchanged afterwards.
  ASSERT_TRUE(db_->ActivityAdd(50, 1));
  ASSERT_TRUE(db_->ActivityCategoryAdd(50, 1));
  ExecSQL(name_, "UPDATE activity SET updated='2001-02-03 04:05:06' WHERE moduleitemid=50");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "updated fails" cases hit a BEFORE UPDATE trigger on activity, which fires only after
    // the link insert or delete has run. The rollback must undo that earlier step too.
    ExecSQL(name_, std::string("CREATE TRIGGER refuse ") + c.trigger +
                       " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    // Add uses category 2, which is not linked, and remove uses category 1, which is. Either way
    // the statement touches a row and fires its trigger.
    auto st = c.add ? db_->ActivityCategoryAdd(50, 2) : db_->ActivityCategoryRemove(50, 1);
    // Dropped before any assertion, so a failing case cannot leave the trigger behind for the next
    // one.
    ExecSQL(name_, "DROP TRIGGER refuse");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    // Neither the link change nor the time of change is stored.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(categoryid ORDER BY categoryid) FROM activity_category"), "1");
    EXPECT_EQ(Scalar("SELECT updated FROM activity WHERE moduleitemid=50"), "2001-02-03 04:05:06");
  }
  // The connections are fine afterwards.
  EXPECT_TRUE(db_->ActivityCategoryAdd(50, 2));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(categoryid ORDER BY categoryid) FROM activity_category"), "1,2");
}

// ---- instructions ----

TEST_F(MySQLTest, Instructions) {
  // No row for module 7 gives NoResult.
  auto none = db_->InstructionByModuleID(7);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NoResult));

  // Steps run in order on module 7's one row. The last step expects "again" because the failed
  // save must keep the text stored by the step before it.
  struct Step {
    const char* name;
    std::optional<std::string> save;
    bool ok;
    const char* want;
  } steps[] = {
      {"first save", "Read chapter 1", true, "Read chapter 1"},
      {"second save replaces", "Read chapter 2 \xc3\xa5\xc3\xa4\xc3\xb6", true,
       "Read chapter 2 \xc3\xa5\xc3\xa4\xc3\xb6"},
      {"empty text is a text", "", true, ""},
      {"back to a text", "again", true, "again"},
      {"absent text fails and keeps the stored one", std::nullopt, false, "again"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto st = db_->InstructionSave(7, s.save);
    // Every step reads back afterwards, so a failed save must still leave a readable row.
    EXPECT_EQ(bool(st), s.ok);
    if (!st) {
      // An absent text is refused by the database, and the error is reported with the module id.
      EXPECT_TRUE(st.error().message.starts_with("failed to save instruction for module 7: Error 1048 "))
          << st.error().message;
    }
    auto got = db_->InstructionByModuleID(7);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_GT(got->ID, 0);
    EXPECT_EQ(got->ModuleID, 7);
    EXPECT_EQ(got->Instruction, s.want);
  }
  // A 60000-byte text must round-trip unchanged.
  const std::string longText(60000, 'x');
  ASSERT_TRUE(db_->InstructionSave(8, longText));
  auto got = db_->InstructionByModuleID(8);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Instruction, longText);
}

// ---- per-user records ----

TEST_F(MySQLTest, ActivityUserRecords) {
  // No per-user row for item 60 and user 9 gives NoResult.
  auto none = db_->ActivityUserByModuleItemID(60, 9);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NoResult));

  struct Case {
    const char* name;
    std::vector<std::function<Status(MySQL&)>> steps;
    std::optional<float> estimated;
    bool imported;
  };
  // est builds a step that saves an estimate for item 60 and user 9; imp records a calendar import
  // for the same pair. Steps of either kind must share one row.
  auto est = [](std::optional<float> e) {
    return [e](MySQL& d) { return d.ActivityUserEstimatedSave(60, 9, e); };
  };
  auto imp = [](MySQL& d) { return d.CalendarImportSave(60, 9); };
  Case cases[] = {
      {"estimate only", {est(4.5f)}, 4.5f, false},
      {"import only", {imp}, std::nullopt, true},
      {"estimate then import", {est(4.5f), imp}, 4.5f, true},
      {"import then estimate", {imp, est(4.5f)}, 4.5f, true},
      {"absent estimate clears it and keeps the import",
       {est(4.5f), imp, est(std::nullopt)},
       std::nullopt,
       true},
      {"second estimate replaces the first", {est(1.0f), est(2.0f)}, 2.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case, so each one starts with no row. The count of 1 at the end then
    // shows that mixed steps did not create two rows.
    ExecSQL(name_, "DELETE FROM activity_user");
    // Taken before the steps, as the lower bound for the import time.
    const Time before = Before();
    for (const auto& step : c.steps) {
      auto st = step(*db_);
      ASSERT_TRUE(st) << st.error().message;
    }
    auto got = db_->ActivityUserByModuleItemID(60, 9);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ModuleItemID, 60);
    EXPECT_EQ(got->UserID, 9);
    EXPECT_EQ(got->Estimated, c.estimated);
    // An estimate save alone must not set an import time, and clearing the estimate must not clear
    // it.
    ASSERT_EQ(got->Imported.has_value(), c.imported);
    if (c.imported) {
      EXPECT_GE(*got->Imported, before);
      EXPECT_LE(*got->Imported, After());
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity_user"), "1");
  }
  // Another user's record is another row.
  auto other = db_->ActivityUserByModuleItemID(60, 10);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrorKind::NoResult));
}

TEST_F(MySQLTest, CalendarImportAgainMovesImported) {
  ASSERT_TRUE(db_->CalendarImportSave(61, 9));
  // Backdate the import, so the second import must move it forward.
  ExecSQL(name_, "UPDATE activity_user SET imported='2001-02-03 04:05:06'");
  const Time before = Before();
  ASSERT_TRUE(db_->CalendarImportSave(61, 9));
  auto got = db_->ActivityUserByModuleItemID(61, 9);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Imported);
  EXPECT_GE(*got->Imported, before);
}

// ---- planning ----

TEST_F(MySQLTest, Planning) {
  auto none = db_->PlanningByCourseID(70);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NoResult));

  // Switched off before ever on: a row without an activation time, no error.
  ASSERT_TRUE(db_->PlanningActiveSave(70, false));
  auto off = db_->PlanningByCourseID(70);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->CourseID, 70);
  EXPECT_FALSE(off->Activated);

  ASSERT_TRUE(db_->PlanningActiveSave(70, true));
  // Backdated, so the next "on" can be seen to move the time.
  ExecSQL(name_, "UPDATE planning SET activated='2001-02-03 04:05:06'");
  const Time before = Before();
  ASSERT_TRUE(db_->PlanningActiveSave(70, true));  // on again: the time moves to now
  auto on = db_->PlanningByCourseID(70);
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->Activated);
  EXPECT_GE(*on->Activated, before);
  EXPECT_LE(*on->Activated, After());
  // Toggling keeps the same row: the id from the first switch-off is unchanged.
  EXPECT_EQ(on->ID, off->ID);

  // Switching off clears the activation time.
  ASSERT_TRUE(db_->PlanningActiveSave(70, false));
  off = db_->PlanningByCourseID(70);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Activated);
}

// ---- the category list ----

TEST_F(MySQLTest, CategoryList) {
  // An empty category table gives an empty list, not NoResult.
  auto empty = db_->Categories();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // Inserted out of id order; comparing through a map checks contents and not order.
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (2, 'Lab'), (1, 'Lecture')");
  auto cats = db_->Categories();
  ASSERT_TRUE(cats) << cats.error().message;
  ASSERT_EQ(cats->size(), 2u);
  std::map<int64_t, std::string> byID;
  for (const auto& c : *cats) byID[c.ID] = c.Name;
  EXPECT_EQ(byID, (std::map<int64_t, std::string>{{1, "Lecture"}, {2, "Lab"}}));
}

// Rows are corrupted underneath the store so that scanning fails: a category with a NULL name
// linked to activity 80, and visible changed to an INT holding 7.
TEST_F(MySQLTest, RowsThatCannotBeRead) {
  ASSERT_TRUE(db_->ActivityAdd(80, 1));
  auto a = db_->ActivityByModuleItemID(80);
  ASSERT_TRUE(a);
  ExecSQL(name_,
          "ALTER TABLE category MODIFY name VARCHAR(255) NULL; INSERT INTO category VALUES (5, NULL); "
          "INSERT INTO activity_category VALUES (" +
              std::to_string(a->ID) +
              ", 5); "
              "ALTER TABLE activity MODIFY visible INT NOT NULL; UPDATE activity SET visible = 7");
  // The NULL name breaks both the full list and the per-activity list, each with its own prefix.
  auto cats = db_->Categories();
  ASSERT_FALSE(cats);
  EXPECT_TRUE(cats.error().message.starts_with("failed to read categories: ")) << cats.error().message;
  auto linked = db_->CategoriesByActivityID(a->ID);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("failed to read categories for activity " +
                                                 std::to_string(a->ID) + ": "))
      << linked.error().message;
  auto bad = db_->ActivityByModuleItemID(80);
  ASSERT_FALSE(bad);
  // The scan of the activity row fails on the visible value 7, which cannot become a bool.
  EXPECT_EQ(
      bad.error().message,
      "failed to fetch activity for module item 80: Scan error on column index 6: converting 7 to bool is "
      "unsupported");
  // Item 81 has no row. The count in the message is the number of ids asked for, 2.
  const int64_t items[] = {80, 81};
  auto list = db_->ActivitiesByModuleItemIDs(items);
  ASSERT_FALSE(list);
  EXPECT_EQ(
      list.error().message,
      "failed to fetch activities for 2 module items: Scan error on column index 6: converting 7 to bool "
      "is unsupported");
  // A readable activity with an unreadable category fails the list as well.
  ExecSQL(name_, "UPDATE activity SET visible = 1");
  list = db_->ActivitiesByModuleItemIDs(items);
  ASSERT_FALSE(list);
  EXPECT_EQ(
      list.error().message,
      "failed to fetch activities for 2 module items: Scan error on column index 2: converting NULL to text "
      "is unsupported");
}

// Every operation names itself and its ids when the database refuses it.
TEST_F(MySQLTest, FailureMessages) {
  // Removing every table makes each call fail with MySQL error 1146 (table does not exist), so the
  // message prefix can be checked for every operation.
  ExecSQL(name_,
          "DROP TABLE tokens, activity, activity_category, activity_user, category, instruction, planning");
  struct Case {
    std::function<Status(MySQL&)> op;
    std::string prefix;
  };
  // Turns a value-or-error result into a Status, so read methods fit the same Case type as the
  // saves.
  auto s = [](auto r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {[&](MySQL& d) { return s(d.Token("u")); }, "failed to fetch token: "},
      {[](MySQL& d) { return d.TokenSave("u", "a", "r", "t", Time{}); },
       "failed to save token in database: "},
      {[](MySQL& d) { return d.TokenDelete("u"); }, "failed to delete token from database: "},
      {[&](MySQL& d) { return s(d.ActivityByModuleItemID(3)); },
       "failed to fetch activity for module item 3: "},
      {[&](MySQL& d) { return s(d.CategoriesByActivityID(4)); },
       "failed to fetch categories for activity 4: "},
      {[](MySQL& d) { return d.ActivityAdd(3, 9); }, "failed to set activity for moduleitem 3: "},
      {[](MySQL& d) { return d.ActivityVisibleSave(3, true); },
       "failed to set activity visible for moduleitem 3: "},
      {[](MySQL& d) { return d.ActivityStartStopSave(3, std::nullopt, std::nullopt); },
       "failed to set activity startstop for moduleitem 3: "},
      {[](MySQL& d) { return d.ActivityEstimatedSave(3, 1.0f); },
       "failed to set activity estimated for moduleitem 3: "},
      {[](MySQL& d) { return d.ActivityCategoryAdd(3, 6); },
       "failed to add category 6 to activity for moduleitem 3: "},
      {[](MySQL& d) { return d.ActivityCategoryRemove(3, 6); },
       "failed to remove category 6 for activity for moduleitem 3: "},
      {[&](MySQL& d) { return s(d.InstructionByModuleID(5)); }, "failed to fetch instruction for module 5: "},
      {[](MySQL& d) { return d.InstructionSave(5, "x"); }, "failed to save instruction for module 5: "},
      {[&](MySQL& d) { return s(d.ActivityUserByModuleItemID(3, 8)); },
       "failed to fetch activity for module item 3 user id 8: "},
      {[](MySQL& d) { return d.ActivityUserEstimatedSave(3, 8, 1.0f); },
       "failed to set activity for moduleitem 3 user 8: "},
      {[](MySQL& d) { return d.CalendarImportSave(3, 8); },
       "failed to save calendar import for moduleitem 3 user 8: "},
      {[&](MySQL& d) { return s(d.PlanningByCourseID(9)); }, "failed to fetch planning for course 9: "},
      {[](MySQL& d) { return d.PlanningActiveSave(9, true); },
       "failed to set planning activated for course 9: "},
      {[&](MySQL& d) { return s(d.Categories()); }, "failed to fetch categories: "},
      {[&](MySQL& d) {
         // The module count in the message is the number of ids passed, 2.
         return s(d.InstructionsByModuleIDs(std::vector<int64_t>{5, 6}));
       },
       "failed to fetch instructions for 2 modules: "},
      {[&](MySQL& d) { return s(d.ActivitiesByModuleItemIDs(std::vector<int64_t>{3})); },
       "failed to fetch activities for 1 module items: "},
      {[&](MySQL& d) { return s(d.ActivityUsersByModuleItemIDs(std::vector<int64_t>{3}, 8)); },
       "failed to fetch activities for 1 module items user id 8: "},
  };
  for (const auto& c : cases) {
    auto st = c.op(*db_);
    // The prefix is printed on failure to show which operation it was.
    ASSERT_FALSE(st) << c.prefix;
    EXPECT_TRUE(st.error().is(ErrorKind::Other));
    // The database error follows the operation's own prefix directly.
    EXPECT_TRUE(st.error().message.starts_with(c.prefix + "Error 1146 (42S02): ")) << st.error().message;
  }
}

// ---- concurrency ----

TEST_F(MySQLTest, ConcurrentFirstSavesForOneKey) {
  // Eight threads make the first saves for the same keys at once. Every call must succeed, and
  // each key must end with one row.
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // One error list per thread, so threads never write to shared storage.
  std::vector<std::string> errors[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The braced list runs all six calls left to right before the loop only inspects their
      // results, so one failure does not skip the later calls.
      for (Status st : {db_->ActivityAdd(90, 1000 + t), db_->ActivityUserEstimatedSave(90, 5, float(t)),
                        db_->CalendarImportSave(91, 5), db_->InstructionSave(90, "text " + std::to_string(t)),
                        db_->PlanningActiveSave(90, t % 2 == 0),
                        db_->TokenSave("same-user", "a" + std::to_string(t), "r", "Bearer", kPast)}) {
        if (!st) errors[t].push_back(st.error().message);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(errors[t].empty()) << errors[t].front();
  // One row each, whichever thread won; later writers updated it rather than inserting.
  for (const char* table : {"activity", "instruction", "planning", "tokens"}) {
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + table), "1") << table;
  }
  // Two per-user rows: (90, 5) from the estimates and (91, 5) from the imports.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM activity_user"), "2");
}

// Attaching and detaching one category of one item from many requests at
// once deadlocks in InnoDB; the transactions are retried and all succeed.
TEST_F(MySQLTest, ConcurrentAttachAndDetach) {
  // One activity and one category are shared by both cases; only the links are reset between
  // cases.
  ExecSQL(name_, "INSERT INTO category (id, name) VALUES (1, 'Lecture')");
  ASSERT_TRUE(db_->ActivityAdd(95, 1));
  struct Case {
    const char* name;
    // Decides, by thread index, whether that thread attaches or detaches.
    std::function<bool(int)> attaches;  // per thread
    const char* links;
  } cases[] = {
      {"attach only", [](int) { return true; }, "1"},
      {"attach and detach", [](int t) { return t % 2 == 0; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no link.
    ExecSQL(name_, "DELETE FROM activity_category");
    // Sixteen threads raise the chance of colliding transactions over the one link.
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::string errors[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // All threads act on the same item and category at the same moment.
        auto st = c.attaches(t) ? db_->ActivityCategoryAdd(95, 1) : db_->ActivityCategoryRemove(95, 1);
        if (!st) errors[t] = st.error().message;
      });
    }
    for (auto& th : threads) th.join();
    // Every thread must succeed, including those whose transaction was picked as a deadlock
    // victim.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
    const std::string links = Scalar("SELECT COUNT(*) FROM activity_category");
    // Attaching only must end with exactly one link. When attaches and detaches mix, the result
    // depends on which commits last, so either 0 or 1 is accepted.
    if (c.links) {
      EXPECT_EQ(links, c.links);
    } else {
      EXPECT_TRUE(links == "0" || links == "1") << links;
    }
    auto a = db_->ActivityByModuleItemID(95);
    ASSERT_TRUE(a);
    // The activity read never lists the one category more than once.
    EXPECT_LE(a->Categories.size(), 1u);
  }
}

}  // namespace
}  // namespace modulon::datastore
