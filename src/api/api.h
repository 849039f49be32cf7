#pragma once
// The REST API under /api/: the route table, the header and session
// middlewares, and the handlers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/coursecatalog.h"
#include "api/model.h"
#include "canvas/canvas.h"
#include "canvas/throttle.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "datastore/datastore.h"
#include "http/request.h"
#include "http/router.h"
#include "httpclient/httpclient.h"
#include "json/writer.h"
#include "oauth2/oauth2.h"
#include "session/memsession.h"
#include "tokenstorage/tokenstorage.h"

namespace modulon::api {

// What SessionMW hands every handler it lets through.
struct RequestContext {
  // Acts with the user's token, over the user's token storage; retries
  // throttled answers.
  canvas::Client canvasClient;
  int64_t courseID = 0;
  std::string courseCode;
  std::string courseName;
  int64_t userID = 0;
  std::string roles;
};

using ContextHandler = std::function<void(http::Request&, http::ResponseWriter&, const RequestContext&)>;

class API {
 public:
  API(std::shared_ptr<session::MemorySessionStore> sessionStore,
      std::shared_ptr<datastore::Datastore> dataStore, std::shared_ptr<const oauth2::Client> oauth2Conf,
      std::string canvasBaseURL, std::shared_ptr<httpclient::Doer> transport,
      std::shared_ptr<const Clock> clock = SystemClock(), canvas::Pacing pacing = canvas::Pacing::System());

  // Installs HeaderSetterMW on the router mounted at "/api/" and adds every
  // route behind SessionMW. The routes that call MySQL or Canvas block, for
  // the requests SessionMW lets through; the others answer inline. The API
  // must outlive the router.
  void RegisterRoutes(http::Router& r) const;

  // Sets the no-cache and CORS headers of every API answer.
  static http::Handler HeaderSetterMW(http::Handler next);
  // Authenticates the request by the session identifier in the Authorization
  // header ("KS <id>") and runs next with the session's course, user and a
  // Canvas client acting with the user's token, which retries the answers
  // with which Canvas throttles the user (paced by pacing).
  http::Handler SessionMW(ContextHandler next) const;
  // Whether SessionMW lets r through: false for the requests it refuses,
  // which it answers without waiting on anything.
  bool SessionValid(const http::Request& r) const;

  void LaunchInfo(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void Modules(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void Categories(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void Planning(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void PlanningActivePUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ModuleInstructionPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityVisiblePUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityStartStopPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityEstimatedPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityCategoriesPOST(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityCategoryDELETE(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void ActivityUserEstimatedPUT(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;
  void CalendarEventPOST(http::Request& r, http::ResponseWriter& w, const RequestContext& ctx) const;

  tokenstorage::TokenStoragePool& tokenStoragePool() const { return tokenStoragePool_; }
  CourseCatalog& courseCatalog() const { return courseCatalog_; }

 private:
  struct Authenticated {
    std::shared_ptr<session::MemorySession> session;
    std::shared_ptr<const session::Record> record;  // with a complete token
  };
  struct SessionRefusal {
    std::string log;
    std::string_view answer;  // the 401 answer's text
  };
  // The session that r's Authorization header names, or why r is refused.
  std::expected<Authenticated, SessionRefusal> Authenticate(const http::Request& r) const;
  // The user's storage from the pool, built and entered on the user's first request.
  // record is the session's, with a complete token.
  std::shared_ptr<tokenstorage::TokenStorage> TokenStorageFor(
      const std::shared_ptr<session::MemorySession>& s, const session::Record& record) const;
  // True when the session's course holds the module or module item of an
  // edit; otherwise answers 404 (500 when Canvas cannot be asked) and the
  // caller must stop. Comes after the checks of role and body, before any write.
  bool assertCourseHolds(http::ResponseWriter& w, std::string_view handler, const RequestContext& ctx,
                         CourseCatalog::Kind kind, int64_t id) const;
  // For a module item of the session's course: adds its activity when
  // missing, then runs save; logs and answers 500 with failText when either
  // fails, 204 otherwise.
  void SaveActivity(http::ResponseWriter& w, std::string_view handler, int64_t moduleItemID,
                    const RequestContext& ctx, const std::function<Status()>& save,
                    std::string_view failText) const;

  const std::shared_ptr<session::MemorySessionStore> sessionStore_;
  const std::shared_ptr<datastore::Datastore> dataStore_;
  const std::shared_ptr<const oauth2::Client> oauth2Conf_;
  const std::string canvasBaseURL_;
  const std::shared_ptr<httpclient::Doer> transport_;
  const std::shared_ptr<const Clock> clock_;
  const canvas::Pacing pacing_;
  mutable tokenstorage::TokenStoragePool tokenStoragePool_;  // guards itself
  mutable CourseCatalog courseCatalog_;                      // guards itself
};

// The token that a launch or the OAuth2 return wrote into the session.
Result<oauth2::Token> tokenFromSession(const session::Record& s);

// 400 "failed to decode payload: <why>", the answer to a body that does not decode.
void WriteDecodeError(http::ResponseWriter& w, const Error& e);

bool userIsInstructor(const RequestContext& ctx);
// True for an instructor; otherwise answers 401 and the caller must stop.
bool assertUserIsInstructor(http::ResponseWriter& w, const RequestContext& ctx);

// The single value of an edit that echoes what was stored, after the status
// the caller has sent: compact JSON and a line feed.
void writeEcho(http::ResponseWriter& w, json::Writer&& value);
// A time, or null when there is none.
void WriteOptTime(json::Writer& w, const std::optional<Time>& t);

// value as the 200 answer, indented by two blanks, Content-Type application/json;
// a value that cannot be written is answered 500 with the writer's error.
template <class T>
void writeJSON(http::ResponseWriter& w, const T& value) {
  json::Writer jw(json::Writer::Style::Indented);
  Write(jw, value);
  auto out = std::move(jw).Finish();
  if (!out) {
    http::WriteError(w, out.error().message, 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*out);
}

}  // namespace modulon::api
