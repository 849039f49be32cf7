/*
 * Implements the Datastore interface on MySQL or MariaDB. Every method hands a lambda to
 * pool_->Run, which supplies a connection; the lambda binds arguments to SQL text and names the
 * kind of each selected column through a Col array in SELECT order, and the rows are checked for
 * NULLs and turned into records by the ...Of helpers before errors are wrapped with the record and
 * identifier involved. Single-row reads with no row return ErrNoResult unwrapped, so callers can
 * test its kind. Tokens are sealed with AES-GCM when a key is set, category changes run in a
 * transaction retried on deadlock, and batch reads go through ListQuery's fixed-size IN lists.
 */
#include "datastore/mysql.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>

#include "datastore/dsn.h"

namespace modulon::datastore {
namespace {

// Stored token values that begin with this are sealed; any other stored value is returned as it
// is.
constexpr std::string_view kSealedPrefix = "v1:";

// Each array lists the kind of every selected column in its SELECT's order, and the position is
// the index the row helpers read: changing a query's columns means changing its array.
constexpr Col kTokenCols[] = {Col::Text, Col::Text, Col::Text, Col::Time};
// visible, at index 6, is read as an integer and turned into a bool by Bool.
constexpr Col kActivityCols[] = {Col::Int,   Col::Int,  Col::Time, Col::Time,
                                 Col::Float, Col::Time, Col::Int,  Col::Int};
constexpr Col kCategoryCols[] = {Col::Int, Col::Text};
constexpr Col kInstructionCols[] = {Col::Int, Col::Int, Col::Text};
constexpr Col kActivityUserCols[] = {Col::Int, Col::Int, Col::Int, Col::Float, Col::Time};
constexpr Col kPlanningCols[] = {Col::Int, Col::Int, Col::Time};
constexpr Col kIDCols[] = {Col::Int};

// The type named in scan error messages.
const char* KindName(Col k) {
  switch (k) {
    case Col::Int:
      return "int64";
    case Col::Float:
      return "float32";
    case Col::Time:
      return "time";
    case Col::Text:
      return "text";
  }
  return "?";
}

// Columns read into non-optional fields must not be NULL.
Status NotNull(const Row& r, std::span<const Col> kinds, std::initializer_list<size_t> required) {
  // Only the listed indices are checked; the others are nullable and are read through OptTime or
  // OptFloat.
  for (size_t i : required) {
    if (r[i].null) {
      return Fail(fmt::format("Scan error on column index {}: converting NULL to {} is unsupported", i,
                              KindName(kinds[i])));
    }
  }
  return {};
}

Result<bool> Bool(const Row& r, size_t i) {
  // Only 0 or 1 is a flag; a stored 2 fails rather than reading as true.
  if (r[i].i == 0 || r[i].i == 1) return r[i].i == 1;
  return Fail(fmt::format("Scan error on column index {}: converting {} to bool is unsupported", i, r[i].i));
}

std::optional<Time> OptTime(const Cell& c) { return c.null ? std::nullopt : std::optional<Time>(c.t); }
std::optional<float> OptFloat(const Cell& c) { return c.null ? std::nullopt : std::optional<float>(c.f); }

Result<std::vector<Category>> ReadCategories(const std::vector<Row>& rows) {
  std::vector<Category> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    if (auto st = NotNull(r, kCategoryCols, {0, 1}); !st) return std::unexpected(st.error());
    out.push_back(Category{r[0].i, r[1].s});
  }
  return out;
}

// Takes a connection rather than the pool so that ActivityByModuleItemID can read an activity and
// its categories on one connection.
Result<std::vector<Category>> CategoriesOn(Conn& c, int64_t activityID) {
  auto rows = c.Query(
      "SELECT c.id, c.name FROM category c JOIN activity_category ac ON c.id = ac.categoryid "
      "WHERE ac.activityid=?;",
      {activityID}, kCategoryCols);
  if (!rows) {
    // The wording follows c.ReadFailed(): "read" when it reports true, "fetch" otherwise; a bad
    // row after a good query always says "read".
    return Wrap(rows.error(), c.ReadFailed()
                                  ? fmt::format("failed to read categories for activity {}", activityID)
                                  : fmt::format("failed to fetch categories for activity {}", activityID));
  }
  auto list = ReadCategories(*rows);
  if (!list) return Wrap(list.error(), fmt::format("failed to read categories for activity {}", activityID));
  return list;
}

// Both statements of a category change read the activity row (a shared lock)
// and then update it (wanting it exclusively): concurrent changes of one item
// would all hold the shared lock and deadlock, round after round. Taking the
// row exclusively first makes them wait in turn instead.
Status LockActivity(Conn& c, int64_t moduleItemID) {
  // A missing activity row is no error here: the lock covers nothing, and the INSERT ... SELECT
  // that follows finds no activity and adds no link.
  auto r = c.Query("SELECT id FROM activity WHERE moduleitemid = ? FOR UPDATE;", {moduleItemID}, kIDCols, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A row of each record's columns as its record; a NULL in a required column
// or a visible flag other than 0 or 1 fails.
Result<Activity> ActivityOf(const Row& r) {
  if (auto st = NotNull(r, kActivityCols, {0, 1, 5, 6, 7}); !st) return std::unexpected(st.error());
  auto visible = Bool(r, 6);
  if (!visible) return std::unexpected(visible.error());
  // Categories start empty; the callers fill them with a second query.
  return Activity{r[0].i, r[1].i, OptTime(r[2]), OptTime(r[3]), OptFloat(r[4]), r[5].t, *visible, r[7].i, {}};
}

Result<Instruction> InstructionOf(const Row& r) {
  if (auto st = NotNull(r, kInstructionCols, {0, 1, 2}); !st) return std::unexpected(st.error());
  return Instruction{r[0].i, r[1].i, r[2].s};
}

Result<ActivityUser> ActivityUserOf(const Row& r) {
  if (auto st = NotNull(r, kActivityUserCols, {0, 1, 2}); !st) return std::unexpected(st.error());
  return ActivityUser{r[0].i, r[1].i, r[2].i, OptFloat(r[3]), OptTime(r[4])};
}

// A read keyed by a list of identifiers: "<head>?,?,…,?<tail>". The list is
// bound in one of a few fixed sizes, padded with its last identifier, so
// each size is one prepared statement per connection; a longer list is read
// in parts of the largest size. The largest stays below MariaDB's
// in_predicate_conversion_threshold (1000): a longer IN list becomes a
// subquery that scans the whole index.
class ListQuery {
 public:
  // Sizes in increasing order: Run takes the first that holds a part and relies on the last being
  // the largest.
  static constexpr size_t kSizes[] = {16, 128, 512};

  // For size 16 the text is head, "?", fifteen ",?" and tail; each size's text is built once,
  // here.
  ListQuery(std::string_view head, std::string_view tail) {
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      texts_[i] = std::string(head);
      for (size_t n = 0; n < kSizes[i]; ++n) texts_[i] += n == 0 ? "?" : ",?";
      texts_[i] += tail;
    }
  }

  // Runs the query for every part of the list (each identifier once), bound
  // after the leading arguments, and hands the rows of each part to take.
  template <class Take>
  Status Run(Conn& c, std::span<const Arg> leading, std::span<const int64_t> list, std::span<const Col> cols,
             Take&& take) const {
    // Sorting and removing duplicates binds each identifier once, and the same set given in any
    // order binds the same arguments.
    std::vector<int64_t> ids(list.begin(), list.end());
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    std::vector<Arg> args(leading.begin(), leading.end());
    for (size_t at = 0; at < ids.size();) {
      // Parts hold at most 512 identifiers: 600 identifiers run as a part of 512 and then one of
      // 88.
      const auto part =
          std::span<const int64_t>(ids).subspan(at, std::min(ids.size() - at, kSizes[std::size(kSizes) - 1]));
      // The smallest size that holds the part; one always does, since no part exceeds the largest.
      const size_t k = static_cast<size_t>(
          std::ranges::find_if(kSizes, [&](size_t n) { return n >= part.size(); }) - std::begin(kSizes));
      // The leading arguments stay in place; only the list after them is replaced for each part.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(leading.size()), args.end());
      args.insert(args.end(), part.begin(), part.end());
      // Padding repeats the last identifier, which an IN list matches just once, so the rows are
      // unchanged: the part of 88 gets 40 copies and uses the 128 text.
      args.resize(leading.size() + kSizes[k], Arg(part.back()));
      auto rows = c.Query(texts_[k], args, cols);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // take sees each part's rows in turn, and a failure there stops later parts from being
      // queried; an empty list runs no query and succeeds.
      if (auto st = take(*rows); !st) return st;
      at += part.size();
    }
    return {};
  }

 private:
  std::string texts_[std::size(kSizes)];
};

// Rows into out: each read by of and kept under its key.
template <class T, class Of, class Key>
auto KeepAll(std::unordered_map<int64_t, T>& out, Of of, Key key) {
  // The lambda holds out by reference, so the map must outlive the Run it is passed to.
  return [&out, of, key](const std::vector<Row>& rows) -> Status {
    for (const Row& r : rows) {
      auto v = of(r);
      if (!v) return std::unexpected(std::move(v.error()));
      // emplace keeps the first record under a key; a later row with the same key is dropped.
      out.emplace(key(*v), std::move(*v));
    }
    return {};
  };
}

// Statement texts key each connection's statement cache: these live as long
// as the program.
const ListQuery kInstructionsQuery("SELECT id, moduleid, instruction FROM instruction WHERE moduleid IN (",
                                   ");");
const ListQuery kActivitiesQuery(
    "SELECT id, moduleitemid, startdate, stopdate, estimated, updated, visible, courseid "
    "FROM activity WHERE moduleitemid IN (",
    ");");
const ListQuery kActivityCategoriesQuery(
    "SELECT ac.activityid, c.id, c.name FROM activity_category ac JOIN category c ON c.id = ac.categoryid "
    "WHERE ac.activityid IN (",
    ");");
const ListQuery kActivityUsersQuery(
    "SELECT id, moduleitemid, userid, estimated, imported FROM activity_user WHERE userid=? AND moduleitemid "
    "IN (",
    ");");
// Column kinds of the category rows read for many activities at once: activity ID, category ID,
// name.
constexpr Col kItemCategoryCols[] = {Col::Int, Col::Int, Col::Text};

}  // namespace

// The pool is owned from here on; an unset key means tokens are written in plain text.
MySQL::MySQL(std::unique_ptr<Pool> pool, std::optional<crypto::AESKey> tokenKey)
    : pool_(std::move(pool)), tokenKey_(tokenKey) {}

// The DSN is parsed before any pool exists, and the Ping makes a database that cannot be reached
// fail here rather than at the first request.
Result<std::unique_ptr<MySQL>> Open(const std::string& urn, std::optional<crypto::AESKey> tokenKey) {
  auto dsn = ParseDSN(urn);
  if (!dsn) return Wrap(dsn.error(), "failed to open database");
  auto db = std::make_unique<MySQL>(Pool::Open(std::move(*dsn)), tokenKey);
  if (auto st = db->Ping(); !st) return std::unexpected(std::move(st.error()));
  return db;
}

Status MySQL::Ping() {
  return pool_->Run([](Conn& c) { return c.Ping(); });
}

// ---- tokens ----

std::string MySQL::Seal(const std::string& userID, const std::string& value) const {
  // Without a key the value is stored as given and unprefixed, which Open hands back unchanged.
  if (!tokenKey_) return value;
  // The user identifier as associated data: a sealed value copied into
  // another user's row does not open.
  return std::string(kSealedPrefix) + crypto::Base64Encode(crypto::AESGCMSeal(*tokenKey_, value, userID));
}

Result<std::string> MySQL::Open(const std::string& userID, const std::string& value) const {
  // Values saved without a key read back as they are, even after a key has been set.
  if (!value.starts_with(kSealedPrefix)) return value;  // written before a key was set
  if (!tokenKey_) return Fail("the token is stored encrypted and no token key is set");
  auto sealed = crypto::Base64Decode(std::string_view(value).substr(kSealedPrefix.size()));
  if (!sealed) return Fail("the stored token is not valid base64");
  // The user identifier is the associated data again, so a value sealed for another user or under
  // another key fails here.
  auto plain = crypto::AESGCMOpen(*tokenKey_, *sealed, userID);
  if (!plain) return Fail("the stored token cannot be decrypted with the token key");
  return plain;
}

Result<oauth2::Token> MySQL::Token(const std::string& userID) {
  auto rows = pool_->Run([&](Conn& c) {
    return c.Query("SELECT access,refresh,tokentype,expiry FROM tokens WHERE userid=?;", {userID}, kTokenCols,
                   1);
  });
  constexpr std::string_view msg = "failed to fetch token";
  if (!rows) return Wrap(rows.error(), msg);
  // No row gives the plain no-result error, not wrapped, so callers can tell a missing token from
  // a failure.
  if (rows->empty()) return std::unexpected(ErrNoResult());
  const Row& r = rows->front();
  // All four columns are required; the type and expiry are never sealed.
  if (auto st = NotNull(r, kTokenCols, {0, 1, 2, 3}); !st) return Wrap(st.error(), msg);
  auto access = Open(userID, r[0].s);
  if (!access) return Wrap(access.error(), msg);
  auto refresh = Open(userID, r[1].s);
  if (!refresh) return Wrap(refresh.error(), msg);
  return oauth2::Token{.AccessToken = std::move(*access),
                       .TokenType = r[2].s,
                       .RefreshToken = std::move(*refresh),
                       .Expiry = r[3].t};
}

Status MySQL::TokenSave(const std::string& userID, const std::string& accessToken,
                        const std::string& refreshToken, const std::string& tokenType, Time expiry) {
  // Only the access and refresh tokens are sealed, each bound to this user's identifier.
  const std::string access = Seal(userID, accessToken), refresh = Seal(userID, refreshToken);
  auto st = pool_->Run([&](Conn& c) {
    // A row that exists for the user gets the new access token and expiry only; its stored refresh
    // token and type stay.
    return c.Exec(
        "INSERT INTO tokens (userid,access,refresh,tokentype,expiry) VALUES(?,?,?,?,?) "
        "ON DUPLICATE KEY UPDATE access=VALUES(access), expiry=VALUES(expiry)",
        {userID, access, refresh, tokenType, expiry});
  });
  if (!st) return Wrap(st.error(), "failed to save token in database");
  return {};
}

Status MySQL::TokenDelete(const std::string& userID) {
  auto st = pool_->Run([&](Conn& c) { return c.Exec("DELETE FROM tokens WHERE userid=?;", {userID}); });
  if (!st) return Wrap(st.error(), "failed to delete token from database");
  // Counted only after the DELETE succeeded; relaxed ordering is enough for a counter that orders
  // nothing else.
  tokensDeleted_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// ---- activities ----

Result<Activity> MySQL::ActivityByModuleItemID(int64_t moduleItemID) {
  // The activity and its categories are read inside one Run, on one connection.
  return pool_->Run([&](Conn& c) -> Result<Activity> {
    auto rows = c.Query(
        "SELECT id, moduleitemid, startdate, stopdate, estimated, updated, visible, courseid "
        "FROM activity WHERE moduleitemid=?;",
        {moduleItemID}, kActivityCols, 1);
    const std::string msg = fmt::format("failed to fetch activity for module item {}", moduleItemID);
    if (!rows) return Wrap(rows.error(), msg);
    // A missing activity is the unwrapped no-result error, and its categories are then not
    // queried.
    if (rows->empty()) return std::unexpected(ErrNoResult());
    auto a = ActivityOf(rows->front());
    if (!a) return Wrap(a.error(), msg);
    auto cats = CategoriesOn(c, a->ID);
    if (!cats)
      return Wrap(cats.error(), fmt::format("failed to fetch categories for module item {}", moduleItemID));
    a->Categories = std::move(*cats);
    return a;
  });
}

Result<std::vector<Category>> MySQL::CategoriesByActivityID(int64_t activityID) {
  return pool_->Run([&](Conn& c) { return CategoriesOn(c, activityID); });
}

Status MySQL::ActivityAdd(int64_t moduleItemID, int64_t courseID) {
  // A second add for the same module item keeps the row and only changes its course.
  auto st = pool_->Run([&](Conn& c) {
    return c.Exec(
        "INSERT INTO activity (moduleitemid, courseid) VALUES(?, ?) "
        "ON DUPLICATE KEY UPDATE courseid=VALUES(courseid);",
        {moduleItemID, courseID});
  });
  if (!st) return Wrap(st.error(), fmt::format("failed to set activity for moduleitem {}", moduleItemID));
  return {};
}

Status MySQL::ActivityVisibleSave(int64_t moduleItemID, bool visible) {
  auto st = pool_->Run([&](Conn& c) {
    // Unlike the other activity updates, this one leaves updated as it was.
    return c.Exec("UPDATE activity SET visible = ? WHERE moduleitemid = ?;", {visible, moduleItemID});
  });
  if (!st)
    return Wrap(st.error(), fmt::format("failed to set activity visible for moduleitem {}", moduleItemID));
  return {};
}

Status MySQL::ActivityStartStopSave(int64_t moduleItemID, std::optional<Time> startdate,
                                    std::optional<Time> stopdate) {
  auto st = pool_->Run([&](Conn& c) {
    // updated takes the database's clock, not a Time from this process.
    return c.Exec("UPDATE activity SET startdate = ?, stopdate = ?, updated = NOW() WHERE moduleitemid = ?;",
                  {startdate, stopdate, moduleItemID});
  });
  if (!st)
    return Wrap(st.error(), fmt::format("failed to set activity startstop for moduleitem {}", moduleItemID));
  return {};
}

Status MySQL::ActivityEstimatedSave(int64_t moduleItemID, std::optional<float> estimated) {
  auto st = pool_->Run([&](Conn& c) {
    return c.Exec("UPDATE activity SET estimated = ?, updated = NOW() WHERE moduleitemid = ?;",
                  {estimated, moduleItemID});
  });
  if (!st)
    return Wrap(st.error(), fmt::format("failed to set activity estimated for moduleitem {}", moduleItemID));
  return {};
}

// Runs body between Begin and Commit on one connection and rolls back when body fails. A deadlock
// reported by the body or by the commit starts everything again in a new Run, up to three attempts
// in all; any other failure, and the third deadlock, is returned as it is.
template <class F>
Status MySQL::Transaction(F&& body) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool deadlock = false;
    Status st = pool_->Run([&](Conn& c) -> Status {
      // Reset inside the lambda so that each run judges only its own statements.
      deadlock = false;
      if (auto b = c.Begin(); !b) return Wrap(b.error(), "failed to start transaction");
      Status done = body(c);
      if (!done) {
        // The error number is taken before Rollback runs another statement on the connection.
        deadlock = c.LastErrno() == ER_LOCK_DEADLOCK;
        // The rollback's own result is not looked at; body's error is what is returned.
        c.Rollback();
        return done;
      }
      done = c.Commit();
      deadlock = !done && c.LastErrno() == ER_LOCK_DEADLOCK;
      return done;
    });
    // A deadlock victim is no failure of the user's: try again from the begin.
    if (st || !deadlock || attempt == kAttempts) return st;
  }
}

Status MySQL::ActivityCategoryAdd(int64_t moduleItemID, int64_t categoryID) {
  return Transaction([&](Conn& c) -> Status {
    // Locking first makes concurrent changes to one item wait for each other instead of
    // deadlocking (see LockActivity).
    if (auto s = LockActivity(c, moduleItemID); !s) {
      return Wrap(s.error(), fmt::format("failed to add category {} to activity for moduleitem {}",
                                         categoryID, moduleItemID));
    }
    // A link that exists already stays as it is: one link per category.
    if (auto s =
            c.Exec("INSERT INTO activity_category (activityid, categoryid) SELECT id, ? FROM activity "
                   "WHERE moduleitemid = ? "
                   "ON DUPLICATE KEY UPDATE activity_category.categoryid = activity_category.categoryid;",
                   {categoryID, moduleItemID});
        !s) {
      return Wrap(s.error(), fmt::format("failed to add category {} to activity for moduleitem {}",
                                         categoryID, moduleItemID));
    }
    // Marks the activity changed even when the link already existed.
    if (auto s = c.Exec("UPDATE activity SET updated = NOW() WHERE moduleitemid = ?;", {moduleItemID}); !s) {
      return Wrap(s.error(),
                  fmt::format("failed to set updated on add category {} to activity for moduleitem {}",
                              categoryID, moduleItemID));
    }
    return {};
  });
}

Status MySQL::ActivityCategoryRemove(int64_t moduleItemID, int64_t categoryID) {
  return Transaction([&](Conn& c) -> Status {
    if (auto s = LockActivity(c, moduleItemID); !s) {
      return Wrap(s.error(), fmt::format("failed to remove category {} for activity for moduleitem {}",
                                         categoryID, moduleItemID));
    }
    // The join finds the link by module item, so no separate lookup of the activity ID is needed.
    if (auto s = c.Exec("DELETE ac FROM activity_category ac JOIN activity a ON ac.activityid = a.id "
                        "WHERE a.moduleitemid = ? AND ac.categoryid = ?;",
                        {moduleItemID, categoryID});
        !s) {
      return Wrap(s.error(), fmt::format("failed to remove category {} for activity for moduleitem {}",
                                         categoryID, moduleItemID));
    }
    if (auto s = c.Exec("UPDATE activity SET updated = NOW() WHERE moduleitemid = ?;", {moduleItemID}); !s) {
      return Wrap(s.error(),
                  fmt::format("failed to set updated on remove category {} for activity for moduleitem {}",
                              categoryID, moduleItemID));
    }
    return {};
  });
}

// ---- instructions, per-user records, planning, categories ----

Result<datastore::Instruction> MySQL::InstructionByModuleID(int64_t moduleID) {
  auto rows = pool_->Run([&](Conn& c) {
    return c.Query("SELECT id, moduleid, instruction FROM instruction WHERE moduleid=?;", {moduleID},
                   kInstructionCols, 1);
  });
  // The message is built only when a read fails.
  const auto msg = [&] { return fmt::format("failed to fetch instruction for module {}", moduleID); };
  if (!rows) return Wrap(rows.error(), msg());
  if (rows->empty()) return std::unexpected(ErrNoResult());
  auto i = InstructionOf(rows->front());
  if (!i) return Wrap(i.error(), msg());
  return i;
}

Status MySQL::InstructionSave(int64_t moduleID, std::optional<std::string> instruction) {
  auto st = pool_->Run([&](Conn& c) {
    // On a duplicate key the existing row is kept and gets the new instruction.
    return c.Exec(
        "INSERT INTO instruction (moduleid, instruction) VALUES(?, ?) "
        "ON DUPLICATE KEY UPDATE instruction=VALUES(instruction);",
        {moduleID, instruction});
  });
  if (!st) return Wrap(st.error(), fmt::format("failed to save instruction for module {}", moduleID));
  return {};
}

Result<ActivityUser> MySQL::ActivityUserByModuleItemID(int64_t moduleItemID, int64_t userID) {
  auto rows = pool_->Run([&](Conn& c) {
    return c.Query(
        "SELECT id, moduleitemid, userid, estimated, imported FROM activity_user "
        "WHERE moduleitemid=? AND userid=?;",
        {moduleItemID, userID}, kActivityUserCols, 1);
  });
  const auto msg = [&] {
    return fmt::format("failed to fetch activity for module item {} user id {}", moduleItemID, userID);
  };
  if (!rows) return Wrap(rows.error(), msg());
  if (rows->empty()) return std::unexpected(ErrNoResult());
  auto u = ActivityUserOf(rows->front());
  if (!u) return Wrap(u.error(), msg());
  return u;
}

Status MySQL::ActivityUserEstimatedSave(int64_t moduleItemID, int64_t userID,
                                        std::optional<float> estimated) {
  auto st = pool_->Run([&](Conn& c) {
    // An existing row keeps its imported time; only estimated changes.
    return c.Exec(
        "INSERT INTO activity_user (moduleitemid, userid, estimated) VALUES(?,?,?) "
        "ON DUPLICATE KEY UPDATE estimated=VALUES(estimated);",
        {moduleItemID, userID, estimated});
  });
  if (!st) {
    return Wrap(st.error(),
                fmt::format("failed to set activity for moduleitem {} user {}", moduleItemID, userID));
  }
  return {};
}

Status MySQL::CalendarImportSave(int64_t moduleItemID, int64_t userID) {
  auto st = pool_->Run([&](Conn& c) {
    // The import time is the database's NOW(); an existing row keeps its estimate.
    return c.Exec(
        "INSERT INTO activity_user (moduleitemid, userid, imported) VALUES(?,?, NOW()) "
        "ON DUPLICATE KEY UPDATE imported=VALUES(imported);",
        {moduleItemID, userID});
  });
  if (!st) {
    return Wrap(st.error(), fmt::format("failed to save calendar import for moduleitem {} user {}",
                                        moduleItemID, userID));
  }
  return {};
}

Result<Planning> MySQL::PlanningByCourseID(int64_t courseID) {
  auto rows = pool_->Run([&](Conn& c) {
    return c.Query("SELECT id, courseid, activated FROM planning WHERE courseid=?;", {courseID},
                   kPlanningCols, 1);
  });
  const auto msg = [&] { return fmt::format("failed to fetch planning for course {}", courseID); };
  if (!rows) return Wrap(rows.error(), msg());
  if (rows->empty()) return std::unexpected(ErrNoResult());
  const Row& r = rows->front();
  // activated may be NULL, for a course whose planning is not active.
  if (auto st = NotNull(r, kPlanningCols, {0, 1}); !st) return Wrap(st.error(), msg());
  return Planning{r[0].i, r[1].i, OptTime(r[2])};
}

Status MySQL::PlanningActiveSave(int64_t courseID, bool active) {
  auto st = pool_->Run([&](Conn& c) {
    // The bound bool picks the value in SQL: true stores NOW(), false NULL, and an existing row
    // for the course takes the same value.
    return c.Exec(
        "INSERT INTO planning (courseid, activated) VALUES(?, CASE WHEN ? THEN NOW() ELSE NULL END) "
        "ON DUPLICATE KEY UPDATE activated=VALUES(activated);",
        {courseID, active});
  });
  if (!st) return Wrap(st.error(), fmt::format("failed to set planning activated for course {}", courseID));
  return {};
}

// ---- the records of a whole module list ----

Result<std::unordered_map<int64_t, Instruction>> MySQL::InstructionsByModuleIDs(
    std::span<const int64_t> moduleIDs) {
  std::unordered_map<int64_t, Instruction> out;
  auto st = pool_->Run([&](Conn& c) {
    // Cleared inside the lambda so that a repeated run does not keep rows from an earlier one.
    out.clear();
    // Records are keyed by module ID, so identifiers without a row are simply absent.
    return kInstructionsQuery.Run(
        c, {}, moduleIDs, kInstructionCols,
        KeepAll(out, InstructionOf, [](const Instruction& i) { return i.ModuleID; }));
  });
  if (!st)
    return Wrap(st.error(), fmt::format("failed to fetch instructions for {} modules", moduleIDs.size()));
  return out;
}

Result<std::unordered_map<int64_t, Activity>> MySQL::ActivitiesByModuleItemIDs(
    std::span<const int64_t> moduleItemIDs) {
  std::unordered_map<int64_t, Activity> out;
  auto st = pool_->Run([&](Conn& c) -> Status {
    out.clear();
    auto st =
        kActivitiesQuery.Run(c, {}, moduleItemIDs, kActivityCols,
                             KeepAll(out, ActivityOf, [](const Activity& a) { return a.ModuleItemID; }));
    if (!st) return st;
    // These pointers stay valid because out gets no new elements after this point.
    std::unordered_map<int64_t, Activity*> byID;
    std::vector<int64_t> activityIDs;
    for (auto& [item, a] : out) {
      byID.emplace(a.ID, &a);
      activityIDs.push_back(a.ID);
    }
    // The categories of all activities are read by lists of activity IDs, a second step on the
    // same connection.
    st = kActivityCategoriesQuery.Run(c, {}, activityIDs, kItemCategoryCols,
                                      [&](const std::vector<Row>& rows) -> Status {
                                        for (const Row& r : rows) {
                                          if (auto nn = NotNull(r, kItemCategoryCols, {0, 1, 2}); !nn)
                                            return nn;
                                          // A row for an activity not in byID is ignored.
                                          if (auto a = byID.find(r[0].i); a != byID.end())
                                            a->second->Categories.push_back(Category{r[1].i, r[2].s});
                                        }
                                        return {};
                                      });
    // In the order the single activity's read gives: by category.
    for (auto& [item, a] : out) {
      std::ranges::sort(a.Categories, {}, &Category::ID);
    }
    // The sort runs even after a failed category read; the error is still returned and out is then
    // discarded.
    return st;
  });
  if (!st) {
    return Wrap(st.error(),
                fmt::format("failed to fetch activities for {} module items", moduleItemIDs.size()));
  }
  return out;
}

Result<std::unordered_map<int64_t, ActivityUser>> MySQL::ActivityUsersByModuleItemIDs(
    std::span<const int64_t> moduleItemIDs, int64_t userID) {
  std::unordered_map<int64_t, ActivityUser> out;
  // userID binds before the list, matching the single "userid=?" that precedes "IN (".
  const Arg user[] = {userID};
  auto st = pool_->Run([&](Conn& c) {
    out.clear();
    return kActivityUsersQuery.Run(
        c, user, moduleItemIDs, kActivityUserCols,
        KeepAll(out, ActivityUserOf, [](const ActivityUser& u) { return u.ModuleItemID; }));
  });
  if (!st) {
    return Wrap(st.error(), fmt::format("failed to fetch activities for {} module items user id {}",
                                        moduleItemIDs.size(), userID));
  }
  return out;
}

Result<std::vector<Category>> MySQL::Categories() {
  bool readFailed = false;
  auto rows = pool_->Run([&](Conn& c) {
    auto r = c.Query("SELECT id, name FROM category;", {}, kCategoryCols);
    // Taken while the connection is still at hand, to choose the message below.
    readFailed = c.ReadFailed();
    return r;
  });
  if (!rows)
    return Wrap(rows.error(), readFailed ? "failed to read categories" : "failed to fetch categories");
  // Rows that came back can still fail here on a NULL, hence "read" rather than "fetch".
  auto list = ReadCategories(*rows);
  if (!list) return Wrap(list.error(), "failed to read categories");
  return list;
}

}  // namespace modulon::datastore
