/*
 * Wires the REST API together. RegisterRoutes puts every handler behind SessionMW, which looks up
 * the session named in the Authorization header. For each request that passes, it builds a Canvas
 * client over that user's pooled token storage and hands the course and user to the handler as a
 * RequestContext. TokenStorageFor builds each token user's storage once and keeps it in
 * tokenStoragePool_, so later requests share it and its refreshes. Handlers that edit a module or
 * item call assertCourseHolds, which asks courseCatalog_, before writing. The free helpers shape
 * the shared 400, 401 and JSON answers.
 */
#include "api/api.h"

#include <limits>

namespace modulon::api {

// tokenStoragePool_ and courseCatalog_ take clock_, the member, not the moved-from parameter. This
// works because the header declares them after clock_, and members are initialized in declaration
// order.
API::API(std::shared_ptr<session::MemorySessionStore> sessionStore,
         std::shared_ptr<datastore::Datastore> dataStore, std::shared_ptr<const oauth2::Client> oauth2Conf,
         std::string canvasBaseURL, std::shared_ptr<httpclient::Doer> transport,
         std::shared_ptr<const Clock> clock, canvas::Pacing pacing)
    : sessionStore_(std::move(sessionStore)),
      dataStore_(std::move(dataStore)),
      oauth2Conf_(std::move(oauth2Conf)),
      canvasBaseURL_(std::move(canvasBaseURL)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      pacing_(std::move(pacing)),
      tokenStoragePool_(clock_),
      courseCatalog_(clock_) {}

void API::RegisterRoutes(http::Router& r) const {
  // Installed once for the whole router; inside add, each route's handler is wrapped only in
  // SessionMW.
  r.Use(HeaderSetterMW);
  using Method = void (API::*)(http::Request&, http::ResponseWriter&, const RequestContext&) const;
  // json: the route takes a JSON body. blocks: the handler calls MySQL or
  // Canvas, so its requests run on the worker pool once SessionMW lets them
  // through; its refusals, like every answer of the other routes, come
  // straight from the I/O thread.
  const auto add = [&](std::string tmpl, std::string method, Method handler, bool json, bool blocks) {
    // Each route gets its own SessionMW around a lambda that calls the member handler through the
    // pointer-to-member on this. That capture of this is why the API must outlive the router.
    auto& route =
        r.Handle(std::move(tmpl),
                 SessionMW([this, handler](http::Request& req, http::ResponseWriter& w,
                                           const RequestContext& ctx) { (this->*handler)(req, w, ctx); }))
            .Methods({std::move(method)});
    if (json) route.Headers("Content-Type", "application/json");
    if (blocks) {
      // BlocksWhen runs Authenticate once through SessionValid. A request it rejects stays on the
      // I/O thread, where SessionMW's own Authenticate then answers it 401.
      route.BlocksWhen([this](const http::Request& req) { return SessionValid(req); });
    } else {
      route.Inline();
    }
  };
  constexpr bool kJSON = true, kNoBody = false;
  constexpr bool kBlocks = true, kInline = false;
  // Of all the routes, only /ltiinfo is registered inline, because LaunchInfo reads nothing but
  // the context.
  add("/categories", "GET", &API::Categories, kNoBody, kBlocks);
  add("/ltiinfo", "GET", &API::LaunchInfo, kNoBody, kInline);
  add("/modules", "GET", &API::Modules, kNoBody, kBlocks);
  add("/module/{id:[0-9]+}/instruction", "PUT", &API::ModuleInstructionPUT, kJSON, kBlocks);
  add("/planning", "GET", &API::Planning, kNoBody, kBlocks);
  add("/planning/active", "PUT", &API::PlanningActivePUT, kJSON, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activity/visible", "PUT", &API::ActivityVisiblePUT, kJSON, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activity/startstop", "PUT", &API::ActivityStartStopPUT, kJSON, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activity/estimated", "PUT", &API::ActivityEstimatedPUT, kJSON, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activity/categories", "POST", &API::ActivityCategoriesPOST, kJSON, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activity/category/{category_id:[0-9]+}", "DELETE",
      &API::ActivityCategoryDELETE, kNoBody, kBlocks);
  add("/moduleitem/{id:[0-9]+}/activityUser/estimated", "PUT", &API::ActivityUserEstimatedPUT, kJSON,
      kBlocks);
  add("/moduleitem/{id:[0-9]+}/calendarEvent", "POST", &API::CalendarEventPOST, kJSON, kBlocks);
}

// The headers are set before next runs, so they are already in place whatever status next writes,
// error answers included.
http::Handler API::HeaderSetterMW(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    auto& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    h.Set("Pragma", "no-cache");
    h.Set("Expires", "0");
    next(r, w);
  };
}

// Checks run in order: a missing header, a scheme other than KS, an unknown session, and a token
// missing its access token, refresh token or type. Example: "KS abc" looks up "abc", while "Bearer
// abc" or a bare "KS" with no blank is refused as the wrong type.
std::expected<API::Authenticated, API::SessionRefusal> API::Authenticate(const http::Request& r) const {
  const std::string_view auth = r.headers.Get("Authorization");
  if (auth.empty()) {
    return std::unexpected(
        SessionRefusal{"Missing Authorization header. Denying access.", "authorization failed"});
  }
  // The scheme is compared exactly, case included. Everything after the first blank, even further
  // blanks, is taken as the session identifier.
  const size_t blank = auth.find(' ');
  if (blank == std::string_view::npos || auth.substr(0, blank) != "KS") {
    return std::unexpected(SessionRefusal{"Authorization header is wrong type", "wrong authorization type"});
  }
  // Only a launch creates sessions: an identifier that none produced finds
  // nothing here and leaves nothing behind.
  auto session = sessionStore_->Find(std::string(auth.substr(blank + 1)));
  if (!session) return std::unexpected(SessionRefusal{"missing token data in session", "invalid session"});
  // One record read serves both the token check here and the context that SessionMW builds from
  // it.
  auto record = session->Get();
  if (auto token = tokenFromSession(*record); !token) {
    return std::unexpected(SessionRefusal{token.error().message, "invalid session"});
  }
  return Authenticated{std::move(session), std::move(record)};
}

// Runs the same Authenticate as SessionMW, so both judge a request by the same rules.
bool API::SessionValid(const http::Request& r) const { return Authenticate(r).has_value(); }

http::Handler API::SessionMW(ContextHandler next) const {
  return [this, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    auto found = Authenticate(r);
    if (!found) {
      // The detailed reason goes only to the log; the client gets the short answer text with 401.
      Log(found.error().log);
      http::WriteError(w, found.error().answer, 401);
      return;
    }
    const auto& session = found->session;
    const auto& record = found->record;
    // Looked up on each request, but the pool returns one object per tokenUserID, so concurrent
    // requests of one user share a token and its refreshes.
    auto storage = TokenStorageFor(session, *record);
    // Only the REST calls are retried: the token endpoint, which the storage
    // may call to renew the token, is no part of the user's request budget.
    auto httpClient = std::make_shared<canvas::ThrottleRetry>(
        std::make_shared<oauth2::AuthorizingClient>(std::move(storage), transport_, clock_), pacing_);

    // Course and user are copied out of the record. The Canvas client is new on each request and
    // wraps the throttling, authorizing HTTP client built above.
    RequestContext ctx{
        .canvasClient = canvas::Client{canvasBaseURL_, std::move(httpClient)},
        .courseID = record->courseID,
        .courseCode = record->courseCode,
        .courseName = record->courseName,
        .userID = record->userID,
        .roles = record->roles,
    };
    next(r, w, ctx);
  };
}

// Keyed by the record's tokenUserID, not by the session, so every session of one token user finds
// the same storage once it is entered.
std::shared_ptr<tokenstorage::TokenStorage> API::TokenStorageFor(
    const std::shared_ptr<session::MemorySession>& s, const session::Record& record) const {
  if (auto found = tokenStoragePool_.TokenStorageByTokenID(record.tokenUserID)) return found;

  // record.token is present here because Authenticate already passed the record through
  // tokenFromSession.
  auto refreshing = std::make_shared<oauth2::RefreshingTokenSource>(oauth2Conf_, *record.token);
  // Once Canvas refuses the refresh token, the stored token is useless: deleting
  // it makes the user's next launch ask for a new authorization instead of
  // loading the dead token again.
  auto source = std::make_shared<tokenstorage::RevokeOnInvalidGrant>(
      std::move(refreshing), [ds = dataStore_, tokenUserID = record.tokenUserID] {
        // The callback holds its own copies of the datastore pointer and tokenUserID, so it relies
        // on neither the session nor this API.
        if (auto st = ds->TokenDelete(tokenUserID); !st) {
          Logf("failed to delete a token that Canvas refused to renew: {}", st.error().message);
          return;
        }
        Log("Canvas refused to renew a token; the stored token was deleted");
      });
  // A refreshed token goes to the database, so that the next launch finds it,
  // and to the session that built the storage while that session lives: the
  // storage must not keep the session alive, or it would never expire.
  tokenstorage::NewTokenFunc saveToken = [weak = std::weak_ptr<session::MemorySession>(s), ds = dataStore_,
                                          tokenUserID = record.tokenUserID](const oauth2::Token& t) {
    // The database copy matters more than the session's: save it even when the
    // session refused the expiry.
    if (auto live = weak.lock()) {
      if (auto st = session::TokenToSession(*live, t); !st) Log(st.error().message);
    }
    // The datastore's status is what the storage gets back from the save.
    return ds->TokenSave(tokenUserID, t.AccessToken, t.RefreshToken, t.TokenType, t.Expiry);
  };
  auto storage = std::make_shared<tokenstorage::TokenStorage>(std::move(source), *record.token,
                                                              std::move(saveToken), clock_);
  // Entered only after it is fully built; later requests of this token user return early at the
  // top.
  tokenStoragePool_.AddTokenStorage(record.tokenUserID, storage);
  return storage;
}

// The module list is read only when the catalog does not yet know id. The read uses the requesting
// user's Canvas client and the session's course.
bool API::assertCourseHolds(http::ResponseWriter& w, std::string_view handler, const RequestContext& ctx,
                            CourseCatalog::Kind kind, int64_t id) const {
  const bool module = kind == CourseCatalog::Kind::Module;
  auto holds =
      courseCatalog_.Holds(ctx.courseID, kind, id, [&] { return ctx.canvasClient.Modules(ctx.courseID); });
  // A failed read answers 500 rather than 404, because the identifier may still belong to the
  // course.
  if (!holds) {
    Logf("API.{}: {}", handler, holds.error().message);
    http::WriteError(w, "failed to load modules", 500);
    return false;
  }
  if (*holds) return true;
  Logf("API.{}: {} {} is not in course {}", handler, module ? "module" : "module item", id, ctx.courseID);
  http::WriteError(w, module ? "module not found in this course" : "module item not found in this course",
                   404);
  return false;
}

// Each of access token, refresh token and token type must be non-empty; the expiry is not checked.
Result<oauth2::Token> tokenFromSession(const session::Record& s) {
  if (!s.token || s.token->AccessToken.empty() || s.token->RefreshToken.empty() ||
      s.token->TokenType.empty()) {
    return Fail("missing token data in session");
  }
  return *s.token;
}

void WriteDecodeError(http::ResponseWriter& w, const Error& e) {
  http::WriteError(w, "failed to decode payload: " + e.message, 400);
}

bool userIsInstructor(const RequestContext& ctx) { return ContainsFold(ctx.roles, "instructor"); }

bool assertUserIsInstructor(http::ResponseWriter& w, const RequestContext& ctx) {
  if (userIsInstructor(ctx)) return true;
  Logf("API.assertUserIsInstructor: user {} is not an instructor", ctx.userID);
  http::WriteError(w, "Unauthorized", 401);
  return false;
}

// Writes only the body, because the caller has already sent the status. An encoding failure can
// therefore only be logged, leaving that status with an empty body.
void writeEcho(http::ResponseWriter& w, json::Writer&& value) {
  auto out = std::move(value).Finish();
  if (!out) {
    Logf("failed to encode JSON response: {}", out.error().message);
    return;
  }
  *out += '\n';
  w.Write(*out);
}

void WriteOptTime(json::Writer& w, const std::optional<Time>& t) {
  if (t) {
    w.Timestamp(*t);
  } else {
    w.Null();
  }
}

// Answers from the context alone, which is why its route runs inline.
void API::LaunchInfo(http::Request&, http::ResponseWriter& w, const RequestContext& ctx) const {
  writeJSON(w, api::LaunchInfo{ctx.courseCode, ctx.courseName, userIsInstructor(ctx)});
}

}  // namespace modulon::api
