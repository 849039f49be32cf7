/*
 * A fake Canvas server for tests that answers HTTP/1.1 on a local socket. One accept thread hands
 * each connection to its own thread, which parses requests and passes them through Handle. Respond
 * records each request, serves a queued scripted reply if one is waiting, and otherwise routes it
 * to the OAuth token endpoint, the small /api/v1 surface (user, calendar events, paged modules and
 * items) or the fallback. Tokens, codes, courses, scripts and recorded requests live under mu_,
 * and tests change them from their own thread while connection threads read them. The destructor
 * wakes delayed replies before it stops and joins every server thread.
 */
#include "fakecanvas/fake_canvas.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <cctype>
#include <list>
#include <stdexcept>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"

namespace modulon::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Once this many connections are live, newly accepted sockets are dropped unserved.
constexpr size_t kMaxConnections = 64;

// Parses query-string pairs in order, keeping duplicates, and returns an empty list if parsing
// fails. With plus_is_blank set, '+' decodes to a space.
std::vector<std::pair<std::string, std::string>> DecodeFields(std::string_view s, bool plus_is_blank) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = boost::urls::parse_query(s);
  if (!q) return out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plus_is_blank;
  for (auto p : *q) out.emplace_back(p.key.decode(opt), p.value.decode(opt));
  return out;
}

// Returns the first match. A missing field and an empty one both give "", and HasField tells them
// apart.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

bool HasField(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

FakeCanvas::Reply JSONReply(int status, const boost::json::value& v) {
  return {status, {{"Content-Type", "application/json; charset=utf-8"}}, boost::json::serialize(v)};
}

// Body in OAuth error shape: {"error":..., "error_description":...}.
FakeCanvas::Reply OAuthError(int status, std::string_view error, std::string_view description) {
  return JSONReply(status, {{"error", error}, {"error_description", description}});
}

// Body in Canvas API error shape: {"errors":[{"message":...}]}.
FakeCanvas::Reply APIError(int status, std::string_view message) {
  boost::json::object err{{"message", message}};
  boost::json::object body;
  body["errors"] = boost::json::array{err};
  return JSONReply(status, body);
}

// Path segments of an /api/v1 path: "courses/7/modules" -> {"courses", "7", "modules"}.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // "<=" yields a segment after a trailing slash: "a/" gives {"a", ""}, and "" gives {""}.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// position is the 1-based place the caller passes. content_id is derived from the id: item 11 gets
// 110. Without its own html_url, an item links under the course URL.
boost::json::object ItemJSON(const FakeItem& it, const std::string& courseURL, int64_t moduleID,
                             int position) {
  const std::string html_url =
      it.html_url.empty() ? courseURL + "/modules/items/" + std::to_string(it.id) : it.html_url;
  return {{"id", it.id},          {"title", it.title},         {"position", position},
          {"indent", it.indent},  {"type", it.type},           {"module_id", moduleID},
          {"html_url", html_url}, {"published", it.published}, {"content_id", it.id * 10}};
}

}  // namespace

// ---------------------------------------------------------------- records

ScriptedReply Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A status of 0 only delays the request, which Respond then answers as usual; a nonzero status
// answers with the reply's own fields.
ScriptedReply Late(std::chrono::milliseconds d, int status) {
  ScriptedReply r;
  r.status = status;
  r.delay = d;
  return r;
}

// Case-insensitive lookup that returns the first match, or "" if the header is absent.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::vector<std::pair<std::string, std::string>> RecordedRequest::QueryFields() const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  return DecodeFields(std::string_view(target).substr(q + 1), true);
}

// Decodes the body as a form whatever its Content-Type.
std::vector<std::pair<std::string, std::string>> RecordedRequest::FormFields() const {
  return DecodeFields(body, true);
}

// ---------------------------------------------------------------- server

struct FakeCanvas::Server {
  // The number comes from the accept count and is copied into each request's connection field, so
  // tests can see which requests shared a connection. The serving thread sets done under mu as its
  // last step.
  struct Conn {
    tcp::socket sock;
    std::thread thread;
    int64_t number;
    bool done = false;
    Conn(tcp::socket s, int64_t n) : sock(std::move(s)), number(n) {}
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;  // guards conns and their done flags
  // A list keeps each Conn at a fixed address while its thread holds &c and other elements are
  // erased.
  std::list<Conn> conns;
  int64_t accepted = 0;
  bool stopping = false;

  // Joins finished connections and closes their sockets; mu held.
  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        // done is set under mu as the thread's last act, so a thread seen done here has already
        // released mu and join cannot wait on this lock.
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Serves requests on one connection until a read fails (peer closed, idle timeout or Stop), a
  // write fails or the client asks not to keep the connection alive. The body limit is 1 MiB. The
  // response reuses the request's HTTP version and its keep-alive choice.
  void Serve(FakeCanvas* fc, Conn* c) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      beast::error_code ec;
      http::read(c->sock, buf, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.connection = c->number;
      const bool keep_alive = req.keep_alive();

      Reply rep = fc->Handle(rec);
      http::response<http::string_body> res{static_cast<http::status>(rep.status), req.version()};
      for (const auto& [k, v] : rep.headers) res.insert(k, v);
      res.body() = std::move(rep.body);
      res.keep_alive(keep_alive);
      // Sets Content-Length from the body.
      res.prepare_payload();
      http::write(c->sock, res, ec);
      if (ec || !keep_alive) break;
    }
    beast::error_code ignored;
    // Only half-closes; the descriptor is closed when Reap or Stop destroys the Conn after joining
    // its thread.
    c->sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::lock_guard lk(mu);
    c->done = true;
  }

  void AcceptLoop(FakeCanvas* fc) {
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lk(mu);
      // stopping is checked before ec, so the accept error that Stop's shutdown causes ends the
      // loop, while other accept errors are retried.
      if (stopping) return;
      if (ec) continue;
      Reap();
      if (conns.size() >= kMaxConnections) continue;  // the socket closes as it goes
      if (fc->opts_.idleTimeout.count() > 0) {
        // The blocking read then fails after this long without a byte.
        timeval tv{};
        // The count is taken as whole seconds.
        tv.tv_sec = static_cast<time_t>(fc->opts_.idleTimeout.count());
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      Conn& c = conns.emplace_back(std::move(sock), ++accepted);
      // Capturing &c is valid because the Conn stays in the list until its thread is joined.
      c.thread = std::thread([this, fc, &c] { Serve(fc, &c); });
    }
  }

  void Stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      // Wakes the blocked accept and reads; the sockets are closed only after
      // their threads are joined, so no descriptor is reused under them.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& c : conns) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
    }
    accept_thread.join();
    // The accept thread is joined by now, so no connection can be added and the splice takes them
    // all.
    std::list<Conn> left;
    {
      std::lock_guard lk(mu);
      left.splice(left.end(), conns);
    }
    // Without the lock: a finishing connection takes it to mark itself done.
    for (auto& c : left) c.thread.join();
  }
};

// Port 0 lets the system pick a free port, and port_ reads back the port actually bound. The
// accept thread starts last, once the acceptor listens.
FakeCanvas::FakeCanvas(FakeCanvasOptions opts) : server_(std::make_unique<Server>()), opts_(std::move(opts)) {
  auto& a = server_->acceptor;
  tcp::endpoint ep(asio::ip::make_address(opts_.address), opts_.port);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen();
  port_ = a.local_endpoint().port();
  server_->accept_thread = std::thread([this] { server_->AcceptLoop(this); });
}

// stopping_ and the notify end any scripted delay sleeping in Sleep, so Stop does not wait out
// those delays. Stop joins every thread before members are destroyed.
FakeCanvas::~FakeCanvas() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->Stop();
}

std::string FakeCanvas::origin() const {
  const bool v6 = opts_.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + opts_.address + "]" : opts_.address) + ":" + std::to_string(port_);
}
std::string FakeCanvas::base_url() const { return origin() + "/api/v1"; }
std::string FakeCanvas::auth_url() const { return origin() + "/login/oauth2/auth"; }
std::string FakeCanvas::token_url() const { return origin() + "/login/oauth2/token"; }

void FakeCanvas::SetClient(std::string id, std::string secret) {
  std::lock_guard lk(mu_);
  client_id_ = std::move(id);
  client_secret_ = std::move(secret);
}

void FakeCanvas::SetRedirectURL(std::string url) {
  std::lock_guard lk(mu_);
  redirect_url_ = std::move(url);
}

void FakeCanvas::RefuseBasicAuth(bool refuse) {
  std::lock_guard lk(mu_);
  refuse_basic_ = refuse;
}

void FakeCanvas::SetExpiresIn(std::optional<int64_t> seconds) {
  std::lock_guard lk(mu_);
  expires_in_ = seconds;
}

// Codes and tokens share counter_, so their numbers never repeat: with an empty prefix the first
// call returns "code-1".
std::string FakeCanvas::IssueCode(int64_t userID) {
  std::lock_guard lk(mu_);
  std::string code = opts_.token_prefix + "code-" + std::to_string(++counter_);
  codes_[code] = userID;
  return code;
}

void FakeCanvas::AddCode(std::string code, int64_t userID) {
  std::lock_guard lk(mu_);
  codes_[std::move(code)] = userID;
}

void FakeCanvas::SetTokenAnswerUser(bool send) {
  std::lock_guard lk(mu_);
  answer_user_ = send;
}

void FakeCanvas::SetUserName(int64_t userID, std::string name) {
  std::lock_guard lk(mu_);
  user_names_[userID] = std::move(name);
}

// Takes no lock itself; TokenEndpoint and Api call it with mu_ held.
std::string FakeCanvas::UserName(int64_t userID) const {
  auto it = user_names_.find(userID);
  return it != user_names_.end() ? it->second : "User " + std::to_string(userID);
}

void FakeCanvas::AddAccessToken(std::string token, int64_t userID) {
  std::lock_guard lk(mu_);
  access_tokens_[std::move(token)] = userID;
}

void FakeCanvas::RevokeAccessToken(const std::string& token) {
  std::lock_guard lk(mu_);
  access_tokens_.erase(token);
}

void FakeCanvas::AddRefreshToken(std::string token, int64_t userID) {
  std::lock_guard lk(mu_);
  refresh_tokens_[std::move(token)] = userID;
}

void FakeCanvas::RevokeRefreshToken(const std::string& token) {
  std::lock_guard lk(mu_);
  refresh_tokens_.erase(token);
}

void FakeCanvas::SetModules(int64_t courseID, std::vector<FakeModule> modules) {
  std::lock_guard lk(mu_);
  courses_[courseID] = std::move(modules);
}

void FakeCanvas::SetPageSize(int n) {
  std::lock_guard lk(mu_);
  page_size_ = n;
}

// Replies queue per method and path and are used first in, first out, one per matching request.
void FakeCanvas::Script(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  scripts_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCanvas::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeCanvas::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.Path() == path) out.push_back(r);
  }
  return out;
}

std::vector<std::map<std::string, std::string>> FakeCanvas::CalendarEvents() const {
  std::lock_guard lk(mu_);
  return events_;
}

// event_makers_ runs parallel to events_, holding at each index the user who made that event.
std::vector<std::map<std::string, std::string>> FakeCanvas::CalendarEventsBy(int64_t userID) const {
  std::lock_guard lk(mu_);
  std::vector<std::map<std::string, std::string>> out;
  for (size_t i = 0; i < events_.size(); ++i) {
    if (event_makers_[i] == userID) out.push_back(events_[i]);
  }
  return out;
}

void FakeCanvas::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
  events_.clear();
  event_makers_.clear();
}

// Set without mu_, while Handle and Respond read fallback_ and observer_ on connection threads
// without the lock.
void FakeCanvas::SetFallback(Fallback fallback) { fallback_ = std::move(fallback); }

void FakeCanvas::SetObserver(Observer observer) { observer_ = std::move(observer); }

// Waits up to d, returning early once the destructor sets stopping_.
void FakeCanvas::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  stop_cv_.wait_for(lk, d, [&] { return stopping_; });
}

// ---------------------------------------------------------------- answers

FakeCanvas::Reply FakeCanvas::Handle(const RecordedRequest& req) {
  Reply rep = Respond(req);
  // The observer sees every request with its final reply, scripted ones included.
  if (observer_) observer_(req, rep);
  return rep;
}

FakeCanvas::Reply FakeCanvas::Respond(const RecordedRequest& req) {
  std::optional<ScriptedReply> script;
  {
    std::lock_guard lk(mu_);
    // Recording comes before everything else, so scripted, failed and unrouted requests all appear
    // in Requests().
    if (opts_.record) requests_.push_back(req);
    auto it = scripts_.find({req.method, req.Path()});
    if (it != scripts_.end() && !it->second.empty()) {
      script = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
  }
  // The delay runs after mu_ is released, so other requests go on being served meanwhile; the
  // concurrent test relies on this to keep one refresh open.
  if (script) {
    if (script->delay.count() > 0) Sleep(script->delay);
    if (script->status != 0) return {script->status, std::move(script->headers), std::move(script->body)};
  }
  const std::string path = req.Path();
  if (path == "/login/oauth2/token" && req.method == "POST") return TokenEndpoint(req);
  if (path.starts_with("/api/v1/")) return Api(req);
  if (fallback_) return fallback_(req);
  return {404, {{"Content-Type", "text/plain"}}, "not found"};
}

// Client credentials come from a Basic header if present, otherwise from client_id and
// client_secret in the form. Basic credentials split at the first colon and are then form-decoded.
// Everything after parsing runs under mu_.
FakeCanvas::Reply FakeCanvas::TokenEndpoint(const RecordedRequest& req) {
  const auto form = req.FormFields();
  std::lock_guard lk(mu_);

  // Client authentication.
  std::string id, secret;
  const std::string auth = req.Header("Authorization");
  if (auth.size() > 6 && EqualFold(auth.substr(0, 6), "Basic ")) {
    if (refuse_basic_)
      return OAuthError(401, "invalid_client", "client authentication by Basic is not supported");
    auto raw = crypto::Base64Decode(auth.substr(6));
    if (!raw) return OAuthError(401, "invalid_client", "malformed Basic credentials");
    const size_t colon = raw->find(':');
    if (colon == std::string::npos) return OAuthError(401, "invalid_client", "malformed Basic credentials");
    auto parts = DecodeFields("i=" + raw->substr(0, colon) + "&s=" + raw->substr(colon + 1), true);
    id = Field(parts, "i");
    secret = Field(parts, "s");
  } else {
    id = Field(form, "client_id");
    secret = Field(form, "client_secret");
  }
  if (id != client_id_ || secret != client_secret_)
    return OAuthError(401, "invalid_client", "unknown client");

  boost::json::object answer;
  int64_t user = 0;
  const std::string grant = Field(form, "grant_type");
  // A code is erased as soon as it is found, so it is spent even when the redirect_uri check then
  // fails. The access and refresh tokens share one number, e.g. "access-3" and "refresh-3".
  if (grant == "authorization_code") {
    auto code = codes_.find(Field(form, "code"));
    if (code == codes_.end()) return OAuthError(400, "invalid_grant", "authorization_code not found");
    user = code->second;
    codes_.erase(code);
    if (!redirect_url_.empty() && Field(form, "redirect_uri") != redirect_url_) {
      return OAuthError(400, "invalid_request", "redirect_uri does not match client settings");
    }
    const std::string n = std::to_string(++counter_);
    answer["access_token"] = opts_.token_prefix + "access-" + n;
    answer["token_type"] = "Bearer";
    answer["refresh_token"] = opts_.token_prefix + "refresh-" + n;
    refresh_tokens_[opts_.token_prefix + "refresh-" + n] = user;
  } else if (grant == "refresh_token") {
    auto refresh = refresh_tokens_.find(Field(form, "refresh_token"));
    if (refresh == refresh_tokens_.end()) return OAuthError(400, "invalid_grant", "refresh_token not found");
    user = refresh->second;
    answer["access_token"] = opts_.token_prefix + "access-" + std::to_string(++counter_);
    answer["token_type"] = "Bearer";
  } else {
    return OAuthError(400, "unsupported_grant_type", "unsupported grant_type");
  }
  // Each issued access token becomes valid for the API as that user; earlier ones are not revoked.
  access_tokens_[std::string(answer["access_token"].as_string())] = user;
  if (answer_user_) answer["user"] = {{"id", user}, {"name", UserName(user)}};
  if (expires_in_) answer["expires_in"] = *expires_in_;
  return JSONReply(200, answer);
}

// Requires a case-insensitive "Bearer " prefix and a known access token, otherwise 401 with
// WWW-Authenticate. Routes are matched on the path segments after /api/v1/.
FakeCanvas::Reply FakeCanvas::Api(const RecordedRequest& req) {
  int64_t user = 0;
  {
    std::lock_guard lk(mu_);
    const std::string auth = req.Header("Authorization");
    auto token = auth.size() > 7 && EqualFold(auth.substr(0, 7), "Bearer ")
                     ? access_tokens_.find(auth.substr(7))
                     : access_tokens_.end();
    if (token == access_tokens_.end()) {
      Reply r = APIError(401, "Invalid access token.");
      r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"canvas-lms\"");
      return r;
    }
    user = token->second;
  }
  const std::string path = req.Path();
  // "/api/v1/courses/7/modules" gives {"courses", "7", "modules"}.
  const auto seg = Segments(std::string_view(path).substr(std::string_view("/api/v1/").size()));

  if (req.method == "GET" && seg.size() == 2 && seg[0] == "users" && seg[1] == "self") {
    std::lock_guard lk(mu_);
    return JSONReply(200, {{"id", user}, {"name", UserName(user)}});
  }

  if (req.method == "POST" && seg.size() == 1 && seg[0] == "calendar_events") {
    // Event fields come from the query string, not the body.
    const auto fields = req.QueryFields();
    std::lock_guard lk(mu_);
    if (Field(fields, "calendar_event[context_code]").empty())
      return APIError(400, "context_code is required");
    std::map<std::string, std::string> ev(fields.begin(), fields.end());
    events_.push_back(ev);
    event_makers_.push_back(user);
    // The id is the event's 1-based index in events_.
    return JSONReply(201, {{"id", static_cast<int64_t>(events_.size())},
                           {"title", ev["calendar_event[title]"]},
                           {"start_at", ev["calendar_event[start_at]"]}});
  }

  if (req.method == "GET" && seg.size() >= 3 && seg[0] == "courses" && seg[2] == "modules") {
    const auto courseID = ParseInt64(seg[1]);
    std::vector<std::string> elems;
    {
      std::lock_guard lk(mu_);
      // A course segment that is not a number gives the same 404 as an unknown course.
      auto c = courseID ? courses_.find(*courseID) : courses_.end();
      if (c == courses_.end()) return APIError(404, "The specified resource does not exist.");
      const auto& modules = c->second;
      const std::string course_url = origin() + "/courses/" + seg[1];
      // position is the module's 1-based index. Items are inlined only for include=items or
      // include[]=items: Inline embeds them, Null sends "items": null, and any other Shown value
      // leaves the key out.
      if (seg.size() == 3) {
        const auto q = req.QueryFields();
        const bool include_items = Field(q, "include") == "items" || Field(q, "include[]") == "items";
        for (const auto& m : modules) {
          boost::json::object o{{"id", m.id},
                                {"name", m.name},
                                {"position", static_cast<int64_t>(elems.size() + 1)},
                                {"published", m.published},
                                {"items_count", m.items.size()},
                                {"items_url", base_url() + "/courses/" + seg[1] + "/modules/" +
                                                  std::to_string(m.id) + "/items"}};
          if (include_items && m.shown == FakeModule::Shown::Inline) {
            boost::json::array items;
            int pos = 0;
            for (const auto& it : m.items) items.push_back(ItemJSON(it, course_url, m.id, ++pos));
            o["items"] = std::move(items);
          } else if (include_items && m.shown == FakeModule::Shown::Null) {
            o["items"] = nullptr;
          }
          elems.push_back(boost::json::serialize(o));
        }
      } else if (seg.size() == 5 && seg[4] == "items") {
        const auto moduleID = ParseInt64(seg[3]);
        auto m = std::find_if(modules.begin(), modules.end(),
                              [&](const FakeModule& x) { return moduleID && x.id == *moduleID; });
        if (m == modules.end()) return APIError(404, "The specified resource does not exist.");
        int pos = 0;
        for (const auto& it : m->items) {
          elems.push_back(boost::json::serialize(ItemJSON(it, course_url, m->id, ++pos)));
        }
      } else {
        return APIError(404, "The specified resource does not exist.");
      }
    }
    // Paging runs after mu_ is released, because Page takes the lock itself.
    return Page(req, path, elems);
  }
  return APIError(404, "The specified resource does not exist.");
}

// One page of a list, with Canvas's Link header.
FakeCanvas::Reply FakeCanvas::Page(const RecordedRequest& req, const std::string& path,
                                   const std::vector<std::string>& elems) {
  const auto q = req.QueryFields();
  int cap;
  {
    std::lock_guard lk(mu_);
    cap = page_size_;
  }
  // per_page defaults to 10 and is always capped by page_size_; a non-positive query value keeps
  // the default. With a cap of 5, even the default becomes 5.
  int per_page = 10;
  if (auto v = ParseInt64(Field(q, "per_page")); v && *v > 0)
    per_page = static_cast<int>(std::min<int64_t>(*v, cap));
  per_page = std::min(per_page, cap);
  int64_t page = 1;
  if (auto v = ParseInt64(Field(q, "page")); v && *v > 0) page = *v;
  // last is at least 1, even for an empty list: 25 elements at 10 per page give last 3, and page 3
  // holds elements 20 to 24. A page past last gives "[]".
  const int64_t last = std::max<int64_t>(1, (static_cast<int64_t>(elems.size()) + per_page - 1) / per_page);

  std::string body = "[";
  for (int64_t i = (page - 1) * per_page; i < std::min<int64_t>(page * per_page, elems.size()); ++i) {
    if (body.size() > 1) body += ',';
    body += elems[static_cast<size_t>(i)];
  }
  body += ']';

  std::string extra;
  if (HasField(q, "include")) extra = "include=" + Field(q, "include") + "&";
  // include[] replaces include when both are given, so each link carries one of them.
  if (HasField(q, "include[]")) extra = "include%5B%5D=" + Field(q, "include[]") + "&";
  auto link = [&](int64_t p, std::string_view rel) {
    return "<" + origin() + path + "?" + extra + "page=" + std::to_string(p) +
           "&per_page=" + std::to_string(per_page) + ">; rel=\"" + std::string(rel) + "\"";
  };
  // Links come in the order current, next (unless last), prev (unless first), first, last.
  std::string links = link(page, "current");
  if (page < last) links += "," + link(page + 1, "next");
  if (page > 1) links += "," + link(page - 1, "prev");
  links += "," + link(1, "first") + "," + link(last, "last");
  return {200, {{"Content-Type", "application/json; charset=utf-8"}, {"Link", links}}, body};
}

}  // namespace modulon::testing
