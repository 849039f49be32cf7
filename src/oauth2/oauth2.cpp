/*
 * Obtains and uses OAuth2 tokens. Exchange and Refresh both post their grant through
 * RetrieveToken, which picks how the client authenticates and calls TryToken for each attempt.
 * TryToken sends the request and turns a non-2xx answer into an error through ParseRefusal, and a
 * 2xx answer into a Token through ParseToken. RefreshingTokenSource holds one token and refreshes
 * it through its Client once it is no longer valid. AuthorizingClient keeps its own cached token
 * from a TokenSource and stamps it on each request before handing it to the wrapped Doer.
 */
#include "oauth2/oauth2.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"
#include "http/form.h"
#include "json/reader.h"

namespace modulon::oauth2 {

namespace {

// Values of authStyle_: 0 holds until a probe yields a token, after which the style that worked is
// kept for good.
constexpr int kStyleUnknown = 0;
constexpr int kStyleBasic = 1;
constexpr int kStyleForm = 2;

// Token answers are small; a larger one is cut, as the usual clients cut it.
constexpr size_t kMaxTokenAnswer = 1 << 20;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view ct) { return ToLower(Trim(ct.substr(0, ct.find(';')))); }

// text/plain answers are read as form encoding too, so such a body goes through http::ParseQuery
// rather than the JSON parser.
bool IsForm(std::string_view media) {
  return media == "application/x-www-form-urlencoded" || media == "text/plain";
}

// The first value of name, or an empty text when the field is absent; used for grant_type and
// refresh_token of the request fields.
std::string Get(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return v;
  }
  return "";
}

// A text in double quotes with quotes, backslashes and control bytes escaped.

// The error the endpoint names in a refusal, from a JSON or form body.
struct Refusal {
  std::string code, description, uri;
};

// An empty Refusal means nothing usable was found, and TryToken then reports the status line and
// body instead. In the JSON case the three members are kept only if all three reads succeed, so
// one unreadable member drops the code as well.
Refusal ParseRefusal(std::string_view media, std::string_view body) {
  Refusal r;
  if (IsForm(media)) {
    if (auto f = http::ParseQuery(body)) {
      r = {std::string(f->Get("error")), std::string(f->Get("error_description")),
           std::string(f->Get("error_uri"))};
    }
    return r;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return r;
  const auto& o = v.get_object();
  Refusal got;
  if (json::ReadString(json::Member(o, "error"), got.code, "error") &&
      json::ReadString(json::Member(o, "error_description"), got.description, "error_description") &&
      json::ReadString(json::Member(o, "error_uri"), got.uri, "error_uri")) {
    r = got;
  }
  return r;
}

// Lifetimes past the 32-bit range, either way, are cut to it: the expiry then
// lies well within the range of Time, whatever the endpoint sent.
int64_t CutLifetime(int64_t seconds) {
  // For example an expires_in of 10000000000 becomes 2147483647 seconds, about 68 years.
  return std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
}

// expires_in of a JSON answer: a number or a text holding an integer.
Status ReadExpiresIn(const boost::json::value* v, int64_t& out) {
  // A missing or null expires_in leaves out untouched, and ParseToken starts it at 0, which means
  // no expiry.
  if (v == nullptr || v->is_null()) return {};
  int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_string()) {
    const std::string_view s = v->get_string();
    // from_chars takes no leading plus sign or whitespace, and the end check refuses trailing
    // bytes, so "3600" passes but " 3600" and "3600s" fail.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size())
      return Fail(fmt::format("oauth2: invalid expires_in {}", Quote(s)));
  } else if (v->is_number()) {
    return Fail("oauth2: expires_in is no 64-bit integer");
  } else {
    return Fail("oauth2: expires_in is neither a number nor a text");
  }
  out = CutLifetime(n);
  return {};
}

Result<Token> ParseToken(std::string_view media, std::string_view body, const Time& now) {
  Token tok;
  int64_t expires = 0;
  if (IsForm(media)) {
    auto f = http::ParseQuery(body);
    if (!f) return Fail("oauth2: cannot parse token response: invalid form encoding");
    tok.AccessToken = f->Get("access_token");
    tok.TokenType = f->Get("token_type");
    tok.RefreshToken = f->Get("refresh_token");
    // Unlike the JSON path, a bad or missing expires_in here is no error: "3600s" parses a prefix
    // but fails the end check, so expires falls back to 0 and the token never expires.
    const std::string_view e = f->Get("expires_in");
    if (auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), expires);
        ec != std::errc() || p != e.data() + e.size()) {
      expires = 0;
    }
    expires = CutLifetime(expires);
  } else {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec) return Fail(fmt::format("oauth2: cannot parse token response: {}", ec.message()));
    if (!v.is_object()) return Fail("oauth2: cannot parse token response: not a JSON object");
    const auto& o = v.get_object();
    Status st = json::ReadString(json::Member(o, "access_token"), tok.AccessToken, "access_token");
    if (st) st = json::ReadString(json::Member(o, "token_type"), tok.TokenType, "token_type");
    if (st) st = json::ReadString(json::Member(o, "refresh_token"), tok.RefreshToken, "refresh_token");
    if (st) st = ReadExpiresIn(json::Member(o, "expires_in"), expires);
    if (!st) return Wrap(st.error(), "oauth2: cannot parse token response");
    // Canvas names the user the token acts for; an unreadable "user" counts as none.
    if (const auto* user = json::Member(o, "user"); user && user->is_object()) {
      // Only an int64 id is taken; an id sent as a text leaves UserID empty.
      if (const auto* id = json::Member(user->get_object(), "id"); id && id->is_int64())
        tok.UserID = id->get_int64();
    }
  }
  // Zero keeps the zero Expiry, which Token treats as never expiring; a negative lifetime gives an
  // expiry already in the past, so the token is invalid at once.
  if (expires != 0) tok.Expiry = now.AddSeconds(expires);
  return tok;
}

}  // namespace

std::vector<std::string> CanvasScopes() {
  return {"/auth/userinfo", "url:GET|/api/v1/calendar_events", "url:GET|/api/v1/courses/:course_id/modules",
          "url:GET|/api/v1/courses/:course_id/modules/:module_id/items", "url:POST|/api/v1/calendar_events"};
}

Client::Client(Config conf, std::shared_ptr<httpclient::Doer> http, std::shared_ptr<const Clock> clock)
    : conf_(std::move(conf)), http_(std::move(http)), clock_(std::move(clock)) {}

std::string Client::AuthCodeURL(const std::string& state) const {
  Fields f{{"response_type", "code"}, {"client_id", conf_.ClientID}};
  if (!conf_.RedirectURL.empty()) f.emplace_back("redirect_uri", conf_.RedirectURL);
  if (!conf_.Scopes.empty()) {
    std::string scope;
    for (const auto& s : conf_.Scopes) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    f.emplace_back("scope", scope);
  }
  if (!state.empty()) f.emplace_back("state", state);
  f.emplace_back("access_type", "offline");
  const char sep = conf_.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return conf_.AuthURL + sep + httpclient::EncodeForm(std::move(f));
}

Result<Token> Client::Exchange(const std::string& code) const {
  Fields p{{"grant_type", "authorization_code"}, {"code", code}};
  if (!conf_.RedirectURL.empty()) p.emplace_back("redirect_uri", conf_.RedirectURL);
  return RetrieveToken(p);
}

Result<Token> Client::Refresh(const std::string& refreshToken) const {
  return RetrieveToken({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

struct Client::Attempt {
  Result<Token> token;
  bool refused = false;  // the endpoint answered 400 or 401
};

Result<Token> Client::RetrieveToken(const Fields& params) const {
  // A style already learned is used alone with no fallback; only while it is unknown does a
  // request try Basic first and then, on a 400 or 401, form fields.
  int style = authStyle_.load();
  const bool probe = style == kStyleUnknown;
  if (probe) style = kStyleBasic;
  Attempt a = TryToken(params, style);
  if (probe && a.refused) {
    // Some endpoints refuse credentials in the Authorization header: send
    // them as form fields instead, and keep to whichever way works.
    style = kStyleForm;
    a = TryToken(params, style);
  }
  // The style is stored only when the probe produced a token; any other failure leaves it unknown,
  // so the next call probes again. Two concurrent probes can both run and both store.
  if (probe && a.token) authStyle_.store(style);
  return std::move(a.token);
}

Client::Attempt Client::TryToken(const Fields& params, int style) const {
  Fields fields = params;
  httpclient::Request req;
  req.method = "POST";
  req.url = conf_.TokenURL;
  // The body carries the code or refresh token and maybe the client secret:
  // it goes to the configured endpoint and nowhere else.
  req.followRedirects = false;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (style == kStyleBasic) {
    const std::string cred =
        httpclient::QueryEscape(conf_.ClientID) + ":" + httpclient::QueryEscape(conf_.ClientSecret);
    req.headers.emplace_back("Authorization", "Basic " + crypto::Base64Encode(cred));
  } else {
    fields.emplace_back("client_id", conf_.ClientID);
    if (!conf_.ClientSecret.empty()) fields.emplace_back("client_secret", conf_.ClientSecret);
  }
  req.body = httpclient::EncodeForm(std::move(fields));

  // A transport failure is not a refusal, so it never triggers the form-field retry.
  auto resp = http_->Do(req);
  if (!resp) return {Fail(resp.error()), false};
  std::string_view body = resp->body;
  // 1 << 20 is 1048576 bytes; the cut body is also what appears in the fallback error message.
  if (body.size() > kMaxTokenAnswer) body = body.substr(0, kMaxTokenAnswer);
  const std::string media = MediaType(resp->Header("Content-Type"));

  if (resp->status < 200 || resp->status > 299) {
    const Refusal r = ParseRefusal(media, body);
    std::string msg;
    if (!r.code.empty()) {
      msg = "oauth2: " + Quote(r.code);
      if (!r.description.empty()) msg += " " + Quote(r.description);
      if (!r.uri.empty()) msg += " " + Quote(r.uri);
    } else {
      msg = fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", resp->statusLine, body);
    }
    // Only these two statuses count as refused: they drive the retry in RetrieveToken and, for
    // refresh grants, the InvalidGrant kind. A 401 on a refresh with error invalid_grant, or with
    // no readable error at all, gives InvalidGrant; a 400 with invalid_client gives Other.
    const bool refused = resp->status == 400 || resp->status == 401;
    // A refused refresh token will not start working again; refused client
    // credentials are a fault of our configuration, not of the user's grant.
    const bool invalidGrant =
        refused && Get(params, "grant_type") == "refresh_token" && r.code != "invalid_client";
    return {Fail(Error(invalidGrant ? ErrorKind::InvalidGrant : ErrorKind::Other, std::move(msg))), refused};
  }

  auto tok = ParseToken(media, body, clock_->Now());
  if (!tok) return {std::move(tok), false};
  if (tok->AccessToken.empty()) return {Fail("oauth2: server response missing access_token"), false};
  // A refresh answer without a refresh token leaves the one we sent in force.
  if (tok->RefreshToken.empty()) tok->RefreshToken = Get(params, "refresh_token");
  return {std::move(tok), false};
}

// ---------------------------------------------------------------- token sources

RefreshingTokenSource::RefreshingTokenSource(std::shared_ptr<const Client> client, Token seed)
    : client_(std::move(client)), current_(std::make_shared<const Token>(std::move(seed))) {}

Result<TokenPtr> RefreshingTokenSource::GetToken() {
  // The lock is held across the refresh call, so concurrent callers wait for one refresh instead
  // of each spending the refresh token. Valid counts the token as expired 10 seconds early. On
  // failure current_ stays as it was, so the next call tries again.
  std::lock_guard lk(mu_);
  if (current_->Valid(client_->clock()->Now())) return current_;
  if (current_->RefreshToken.empty()) return Fail("oauth2: token expired and refresh token is not set");
  auto tok = client_->Refresh(current_->RefreshToken);
  if (!tok) return Fail(std::move(tok.error()));
  current_ = std::make_shared<const Token>(std::move(*tok));
  return current_;
}

AuthorizingClient::AuthorizingClient(std::shared_ptr<TokenSource> source,
                                     std::shared_ptr<httpclient::Doer> base,
                                     std::shared_ptr<const Clock> clock)
    : source_(std::move(source)), base_(std::move(base)), clock_(std::move(clock)) {}

Result<httpclient::Response> AuthorizingClient::Do(const httpclient::Request& req) {
  TokenPtr tok;
  {
    std::lock_guard lk(mu_);
    // The cache lock is released before the request goes out, and tok holds its own reference, so
    // a token another thread swaps in does not affect this request.
    if (!cached_ || !cached_->Valid(clock_->Now())) {
      auto got = source_->GetToken();
      if (!got) {
        std::string method = req.method;
        for (size_t i = 1; i < method.size(); ++i) method[i] = LowerASCII(method[i]);
        return Wrap(got.error(), fmt::format("{} \"{}\"", method, req.url));
      }
      cached_ = std::move(*got);
    }
    tok = cached_;
  }
  httpclient::Request out = req;
  // Any Authorization header already on the request, in any letter case, is dropped so the
  // outgoing request carries exactly one.
  std::erase_if(out.headers, [](const auto& h) { return EqualFold(h.first, "Authorization"); });
  // For example a TokenType of BEARER or an empty one is written Bearer, while MAC is sent as MAC.
  const std::string_view type = tok->TokenType.empty() || EqualFold(tok->TokenType, "bearer")
                                    ? "Bearer"
                                    : std::string_view(tok->TokenType);
  out.headers.emplace_back("Authorization", fmt::format("{} {}", type, tok->AccessToken));
  return base_->Do(out);
}

}  // namespace modulon::oauth2
