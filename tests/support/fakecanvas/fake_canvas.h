#pragma once
// A stand-in for Canvas: a real HTTP/1.1 server on 127.0.0.1 (a free port),
// playing the OAuth2 token endpoint, the module and module item lists and the
// calendar events resource. It records every request it receives and can be
// told to answer otherwise or late.
//
// Usage:
//   modulon::testing::FakeCanvas canvas;            // listening once constructed
//   canvas.SetModules(7, {FakeModule(1, "Week 1", {FakeItem(11, "Intro")})});
//   canvas.AddAccessToken("tok");                   // bearer tokens the API accepts
//   ... point the client at canvas.base_url(), canvas.token_url() ...
//   canvas.Script("GET", "/api/v1/courses/7/modules", Answer(500));   // the next one fails
//   EXPECT_EQ(canvas.Requests("GET", "/api/v1/courses/7/modules").size(), 2u);
//
// Token endpoint (POST /login/oauth2/token): client credentials by HTTP Basic
// (each part form-escaped, as OAuth2 clients send them) or as the form fields
// client_id and client_secret; RefuseBasicAuth(true) answers 401
// invalid_client to Basic. grant_type=authorization_code takes a code from
// IssueCode() or AddCode() once and answers access token, token type "Bearer",
// refresh token and expires_in; grant_type=refresh_token takes a known refresh
// token and answers a new access token WITHOUT a refresh token, as Canvas
// does. Unknown codes or refresh tokens get 400 invalid_grant. Issued access
// tokens are accepted by the API at once. GET /api/v1/users/self answers the
// token's user.
//
// API (/api/v1/...): every request needs "Authorization: Bearer <token>" with
// a token from AddAccessToken or the token endpoint, otherwise 401. Lists are
// paged like Canvas pages them: per_page (default 10) capped by SetPageSize
// (default 50), with a Link header holding rel="current", "next" (while more
// follow), "prev", "first" and "last" as absolute URLs on origin().
//
// The local Canvas of the development stack (tools/devcanvas) runs on this
// server too: it listens where told, serves its own pages through a fallback
// handler and sees every answer through an observer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modulon::testing {

struct FakeItem {
  FakeItem(int64_t id, std::string title) : id(id), title(std::move(title)) {}

  int64_t id;
  std::string title;
  std::string type = "Page";
  std::string html_url;  // when empty, a Canvas-like address of the item
  int64_t indent = 0;
  bool published = true;
};

struct FakeModule {
  // How the module list shows the items when asked to include them: Canvas
  // leaves them out of modules with many items.
  enum class Shown { Inline, Absent, Null };

  FakeModule(int64_t id, std::string name, std::vector<FakeItem> items = {}, Shown shown = Shown::Inline)
      : id(id), name(std::move(name)), items(std::move(items)), shown(shown) {}

  int64_t id;
  std::string name;
  bool published = true;
  std::vector<FakeItem> items;
  Shown shown;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent in the request line, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t connection = 0;  // numbers the server's connections from 1, in order of acceptance

  // The first value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
  // The decoded query fields in the order sent.
  std::vector<std::pair<std::string, std::string>> QueryFields() const;
  // The decoded form fields of the body ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> FormFields() const;
};

// A scripted answer. Status 0 answers as usual, after the delay.
struct ScriptedReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};
// This status, body and headers instead of the usual answer.
ScriptedReply Answer(int status, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {});
// The usual answer (or `status` when not 0), sent only after d.
ScriptedReply Late(std::chrono::milliseconds d, int status = 0);

struct FakeCanvasOptions {
  std::string address = "127.0.0.1";  // a literal IP address
  uint16_t port = 0;                  // 0: a free port
  // Requests are kept for Requests(); a long-running server does without.
  bool record = true;
  // A connection idle this long between requests is closed (0: never), so that
  // browsers holding connections open cannot use up every connection slot.
  std::chrono::seconds idleTimeout{0};
  // Put before every code and token issued, so that a server that keeps its
  // tokens across runs never issues a kept one again.
  std::string token_prefix;
};

class FakeCanvas {
 public:
  FakeCanvas() : FakeCanvas(FakeCanvasOptions{}) {}
  // Listening once constructed; throws when the address cannot be bound.
  explicit FakeCanvas(FakeCanvasOptions opts);
  ~FakeCanvas();
  FakeCanvas(const FakeCanvas&) = delete;
  FakeCanvas& operator=(const FakeCanvas&) = delete;

  std::string origin() const;     // http://127.0.0.1:PORT
  std::string base_url() const;   // origin() + "/api/v1"
  std::string auth_url() const;   // origin() + "/login/oauth2/auth"
  std::string token_url() const;  // origin() + "/login/oauth2/token"

  // The OAuth2 client that the token endpoint knows ("client-id", "client-secret").
  void SetClient(std::string id, std::string secret);
  // When set, the code grant must carry this redirect_uri.
  void SetRedirectURL(std::string url);
  void RefuseBasicAuth(bool refuse);
  // The lifetime sent with issued tokens (3600 by default; none leaves expires_in out).
  void SetExpiresIn(std::optional<int64_t> seconds);
  // A fresh authorization code of a Canvas user, good for one exchange;
  // AddCode takes a chosen one. Tokens issued for it belong to that user.
  std::string IssueCode(int64_t userID = 1);
  void AddCode(std::string code, int64_t userID = 1);
  // Token answers carry "user": {"id", "name"} as Canvas's do, unless told not to.
  void SetTokenAnswerUser(bool send);
  // The name that token answers and users/self give the user ("User <id>" by default).
  void SetUserName(int64_t userID, std::string name);
  void AddAccessToken(std::string token, int64_t userID = 1);
  void RevokeAccessToken(const std::string& token);
  void AddRefreshToken(std::string token, int64_t userID = 1);
  void RevokeRefreshToken(const std::string& token);

  void SetModules(int64_t courseID, std::vector<FakeModule> modules);
  void SetPageSize(int n);

  // The next request to this method and path (no query) gets `reply`; several
  // scripts for one path are used in the order given.
  void Script(std::string method, std::string path, ScriptedReply reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  // The decoded query fields of every calendar event created, in order.
  std::vector<std::map<std::string, std::string>> CalendarEvents() const;
  // Those created with an access token of the user, in order.
  std::vector<std::map<std::string, std::string>> CalendarEventsBy(int64_t userID) const;
  void ClearRequests();

  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Answers one request; used by the connection threads.
  Reply Handle(const RecordedRequest& req);

  // Requests that nothing of the fake serves go to this handler instead of
  // being answered 404. Set it before the first request arrives.
  using Fallback = std::function<Reply(const RecordedRequest&)>;
  void SetFallback(Fallback fallback);
  // Called by Handle with every request and its answer once the answer is
  // decided. Set it before the first request arrives.
  using Observer = std::function<void(const RecordedRequest&, const Reply&)>;
  void SetObserver(Observer observer);

 private:
  Reply Respond(const RecordedRequest& req);
  Reply TokenEndpoint(const RecordedRequest& req);
  std::string UserName(int64_t userID) const;  // mu_ held
  Reply Api(const RecordedRequest& req);
  Reply Page(const RecordedRequest& req, const std::string& path, const std::vector<std::string>& elems);
  // Waits for d or until the server stops.
  void Sleep(std::chrono::milliseconds d);

  struct Server;
  std::unique_ptr<Server> server_;
  FakeCanvasOptions opts_;
  uint16_t port_ = 0;
  Fallback fallback_;
  Observer observer_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::string client_id_ = "client-id";
  std::string client_secret_ = "client-secret";
  std::string redirect_url_;
  bool refuse_basic_ = false;
  std::optional<int64_t> expires_in_ = 3600;
  bool answer_user_ = true;
  // Codes and tokens, each with the Canvas user it belongs to.
  std::map<std::string, int64_t> codes_;
  std::map<std::string, int64_t> access_tokens_;
  std::map<std::string, int64_t> refresh_tokens_;
  std::map<int64_t, std::string> user_names_;
  int64_t counter_ = 0;
  std::map<int64_t, std::vector<FakeModule>> courses_;
  int page_size_ = 50;
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::map<std::string, std::string>> events_;
  std::vector<int64_t> event_makers_;  // the Canvas user of each of events_
};

}  // namespace modulon::testing
