/*
 * Serves the LTI 1.0 launch and the OAuth2 return from Canvas. Launch checks the posted form,
 * verifies its OAuth signature, derives a token-user identifier and a session identifier from the
 * salt, and fills the session. It then either reuses a stored Canvas token or redirects to Canvas
 * with a fresh state from AuthStates. CheckOAuth2 takes that state back to find the launch's
 * session and exchanges the code. It checks that the token belongs to the launching Canvas user,
 * then saves the token in the datastore and the session before redirecting to the application.
 */
#include "lti/handler.h"

#include <string_view>
#include <utility>

#include "canvas/canvas.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "http/form.h"

namespace modulon::lti {

namespace {

constexpr std::string_view kVerifyFailedPage =
    "<!DOCTYPE html><html><body><h1>Failed to launch app</h1><p>We could not validate oAuth "
    ":/</p></body></html>";
constexpr std::string_view kAccessDeniedText =
    "Ledsen, men vi behöver ditt tillstånd för att kunna tala med Canvas.";

// 303 makes the browser follow with a GET, so a POSTed launch form is not sent again.
void SeeOther(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

void Answer200(http::ResponseWriter& w, std::string_view contentType, std::string_view body) {
  w.Header().Set("Content-Type", contentType);
  w.WriteHeader(200);
  w.Write(body);
}

// Writes a stored or freshly exchanged token into the session; on failure
// logs and answers, and the caller stops.
bool StoreInSession(http::ResponseWriter& w, session::MemorySession& s, const oauth2::Token& token) {
  if (auto ok = session::TokenToSession(s, token); !ok) {
    Log(ok.error().message);
    http::WriteError(w, "error while reading access information", 500);
    return false;
  }
  return true;
}
}  // namespace

Handler::Handler(std::shared_ptr<session::MemorySessionStore> sessionStore, std::string oauthConsumerKey,
                 std::string oauthConsumerSecret, std::string salt,
                 std::shared_ptr<const oauth2::Client> oauth2Conf,
                 std::shared_ptr<datastore::Datastore> datastore, std::string canvasBaseURL,
                 std::shared_ptr<httpclient::Doer> transport, std::shared_ptr<oauth::NonceStore> nonces,
                 std::shared_ptr<AuthStates> states, canvas::Pacing pacing)
    : sessionStore_(std::move(sessionStore)),
      oauthConsumerKey_(std::move(oauthConsumerKey)),
      oauthConsumerSecret_(std::move(oauthConsumerSecret)),
      salt_(std::move(salt)),
      oauth2Conf_(std::move(oauth2Conf)),
      datastore_(std::move(datastore)),
      canvasBaseURL_(std::move(canvasBaseURL)),
      transport_(std::move(transport)),
      nonces_(std::move(nonces)),
      states_(std::move(states)),
      pacing_(std::move(pacing)) {}

void Handler::RegisterRoutes(http::Router& r) const {
  r.Handle("/launch", [this](http::Request& req, http::ResponseWriter& w) {
     Launch(req, w);
   }).Methods({"POST"});
  r.Handle("/checkOAuth2", [this](http::Request& req, http::ResponseWriter& w) { CheckOAuth2(req, w); });
}

void Handler::Launch(http::Request& r, http::ResponseWriter& w) const {
  // The server has read the whole body (within its cap) before the handler runs,
  // so nothing of it is left to drain here.
  auto form = http::ParseForm(r);
  if (!form) {
    Logf("could not parse form: {}", form.error().message);
    http::WriteError(w, "could not parse form", 400);
    return;
  }

  // These checks come before verification so that they do not use up the nonce.
  std::string_view consumerKey = form->Get("oauth_consumer_key");
  if (consumerKey != oauthConsumerKey_) {
    Logf("invalid OAuth Consumer Key: {}", consumerKey);
    http::WriteError(w, "invalid OAuth consumer key", 400);
    return;
  }
  std::string_view messageType = form->Get("lti_message_type");
  if (messageType != "basic-lti-launch-request") {
    Logf("this is not a launch: {}", messageType);
    http::WriteError(w, "failed to launch LTI app", 400);
    return;
  }
  std::string_view version = form->Get("lti_version");
  if (version != "LTI-1p0") {
    Logf("wrong LTI version: LTI-1p0 != {}", version);
    http::WriteError(w, "wrong LTI version received", 400);
    return;
  }

  if (auto ok = oauth::Verify(r, *form, oauthConsumerSecret_, "", *nonces_); !ok) {
    Logf("error verifying OAuth: {}", ok.error().message);
    // A failed signature gets an HTML page for the user's browser with status 200 rather than a
    // plain error.
    Answer200(w, "text/html; charset=utf-8", kVerifyFailedPage);
    return;
  }

  static constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
      {"custom_canvas_user_id", "missing POST variable custom_canvas_user_id (needed for session ID)"},
      {"custom_canvas_course_id", "missing POST variable custom_canvas_course_id (needed for session ID)"},
      {"custom_canvas_api_domain", "missing POST variable custom_canvas_api_domain (needed for session ID)"},
      {"user_id", "missing POST variable user_id (needed for session ID)"},
      {"roles", "missing POST variable roles"},
  };
  // Each missing or empty field logs its own line, but the client always gets the same 400 text;
  // only the first missing field in this order is reported.
  for (auto [name, logLine] : kRequired) {
    if (form->Get(name).empty()) {
      Log(logLine);
      http::WriteError(w, "missing required information from LMS", 400);
      return;
    }
  }

  const std::string userID(form->Get("custom_canvas_user_id"));
  const std::string courseID(form->Get("custom_canvas_course_id"));
  const std::string apiDomain(form->Get("custom_canvas_api_domain"));
  const std::string ltiUserID(form->Get("user_id"));

  // The token identifier leaves out the course, so one stored Canvas token serves a user in every
  // course on the same API domain. The session identifier adds the course, so each course launch
  // has its own session.
  const std::string tokenUserID = crypto::MD5Hex(salt_ + ":" + apiDomain + ":" + ltiUserID);
  const std::string sessionID = crypto::MD5Hex(salt_ + ":" + apiDomain + ":" + ltiUserID + ":" + courseID);

  // Session gets or creates the record, unlike the Find used by CheckOAuth2; a repeated launch by
  // the same user in the same course refreshes the same record.
  auto sess = sessionStore_->Session(sessionID);
  sess->Update([&](session::Record& rec) {
    rec.tokenUserID = tokenUserID;
    rec.userID = ParseIntSaturating(userID);
    rec.courseID = ParseIntSaturating(courseID);
    rec.roles = form->Get("roles");
    rec.courseCode = form->Get("context_label");
    rec.courseName = form->Get("context_title");
  });

  auto token = datastore_->Token(tokenUserID);
  if (!token) {
    // NoResult means no token is stored for this user yet, so the browser goes to Canvas to
    // authorize; any other datastore error ends in a 500 without that detour.
    if (token.error().is(ErrorKind::NoResult)) {
      SeeOther(w, oauth2Conf_->AuthCodeURL(states_->Issue(sessionID)));
      return;
    }
    Logf("could not load token from datastore: {}", token.error().message);
    http::WriteError(w, "could not load token", 500);
    return;
  }
  if (!StoreInSession(w, *sess, *token)) return;
  SeeOther(w, "/?session=" + sessionID);
}

void Handler::CheckOAuth2(http::Request& r, http::ResponseWriter& w) const {
  Logf("{} request from {}", r.method, r.remoteAddr);
  const http::Values query = http::ParseQueryLenient(r.rawQuery);

  // A refusal wins even when a code came along.
  if (query.Has("error")) {
    Log("Access denied");
    Answer200(w, "text/plain; charset=utf-8", kAccessDeniedText);
    return;
  }
  if (!query.Has("code")) {
    Log("No code parameter found :/");
    http::WriteError(w, "no code parameter found", 400);
    return;
  }
  if (!query.Has("state")) {
    Log("No state parameter found :/");
    http::WriteError(w, "no state parameter found", 400);
    return;
  }
  Log("State parameter found.");
  const std::string_view state = query.Get("state");

  // The state names the session of the launch that asked, once. Only a launch
  // creates sessions; an unknown state must leave nothing behind.
  const std::optional<std::string> sessionID = states_->Take(state);
  // Take runs before the code is used, so the state is spent even when the exchange below fails,
  // and the user must launch again. Find gives null when the session no longer exists.
  auto sess = sessionID ? sessionStore_->Find(*sessionID) : nullptr;
  const auto launched = sess ? sess->Get() : nullptr;
  // Launch always writes a non-empty tokenUserID, so this refuses sessions that Launch did not
  // fill.
  if (!launched || launched->tokenUserID.empty()) {
    Logf("Session {} lacks key tokenUserID.", state);  // a used-up state, no credential
    http::WriteError(w, "no session found", 400);
    return;
  }

  auto token = oauth2Conf_->Exchange(std::string(query.Get("code")));
  if (!token) {
    Logf("error exchanging oauth2 token: {}", token.error().message);
    http::WriteError(w, "failed to exchange oauth2 token", 500);
    return;
  }
  // Whoever approves the authorization request gives their own permission:
  // take it only from the user who launched, or another user's Canvas
  // account would act for this one.
  auto owner = TokenUserID(*token);
  if (!owner) {
    Logf("could not tell whom the new token belongs to: {}", owner.error().message);
    http::WriteError(w, "could not check the Canvas permission", 500);
    return;
  }
  // Compared with custom_canvas_user_id from the launch form, not the LTI user_id.
  if (*owner != launched->userID) {
    Logf("Canvas permission given by user {} for a launch by user {}: refused", *owner, launched->userID);
    http::WriteError(w, "the permission was given by another Canvas user than the one who opened modulon",
                     400);
    return;
  }
  // Saved under the launch's token identifier, so later launches by this user in any course find
  // it; if the save fails, the session is left without the token.
  if (auto ok = datastore_->TokenSave(launched->tokenUserID, token->AccessToken, token->RefreshToken,
                                      token->TokenType, token->Expiry);
      !ok) {
    Logf("Error persisting token: {}", ok.error().message);
    http::WriteError(w, "error saving permission", 500);
    return;
  }
  if (!StoreInSession(w, *sess, *token)) return;
  // value_or keeps the log line when the expiry cannot be formatted.
  Logf("Token received: type {}, expiry {}", token->TokenType, FormatRFC3339(token->Expiry).value_or(""));
  Log("Redirecting to application.");
  SeeOther(w, "/?session=" + *sessionID);
}

Result<int64_t> Handler::TokenUserID(const oauth2::Token& token) const {
  // When the token answer names the user, no Canvas request is made.
  if (token.UserID) return *token.UserID;
  // Otherwise the new token itself asks Canvas users/self: the source can refresh it, and the
  // authorizing client attaches it to each request over the shared transport.
  auto source = std::make_shared<oauth2::RefreshingTokenSource>(oauth2Conf_, token);
  // users/self counts against the user's request budget like any REST call:
  // a throttled answer is retried rather than failing the authorization.
  auto authorizing = std::make_shared<oauth2::AuthorizingClient>(source, transport_, oauth2Conf_->clock());
  return canvas::Client{canvasBaseURL_,
                        std::make_shared<canvas::ThrottleRetry>(std::move(authorizing), pacing_)}
      .SelfUserID();
}

}  // namespace modulon::lti
