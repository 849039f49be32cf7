// The local Canvas's pages over its fake Canvas: launch page, consent and its
// redirect, the token answer's user, item pages behind html_url, and the
// calendar of one user.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>

#include "httpclient/httpclient.h"
#include "oauthsign/launch.h"
#include "site.h"

namespace modulon::devcanvas {
namespace {

using testing::FakeCanvas;
using testing::RecordedRequest;

// This is the redirect registered for the developer key. Consent and token requests use it
// unchanged, and any other redirect is refused with 400.
constexpr char kRedirect[] = "https://localhost/lti/checkOAuth2";

// The demo course has three users and a page size of 2. Module 6 is not inline and lists three
// items, including the unpublished quiz 60, which lets the API tests see paging. Names containing
// <, > and & let the page tests check HTML escaping. The function throws on a parse error because
// the fixture constructor below cannot use ASSERT.
Course Demo() {
  auto c = ParseCourse(R"({
    "course": {"id": 7, "code": "C7", "name": "Seven", "api_domain": "canvas.test"},
    "page_size": 2,
    "users": [{"id": 41, "name": "Maria Svensson", "lti_user_id": "lti-41", "roles": "Instructor"},
              {"id": 42, "name": "Erik Lind", "lti_user_id": "lti-42", "roles": "Learner"},
              {"id": 43, "name": "Aisha Karimi", "lti_user_id": "lti-43", "roles": "Learner"}],
    "modules": [{"id": 5, "name": "Week <1>", "items": [{"id": 50, "title": "Essay & notes", "type": "Assignment"}]},
                {"id": 6, "name": "Week 2", "items_inline": false,
                 "items": [{"id": 60, "title": "Quiz A", "type": "Quiz", "published": false},
                           {"id": 61, "title": "Head", "type": "SubHeader"},
                           {"id": 62, "title": "Link", "type": "ExternalUrl", "indent": 1}]}]
  })");
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

// The client id and secret must match the form fields of the token requests. token_lifetime 60 is
// returned as expires_in in the token answer.
Settings TestSettings() {
  Settings s;
  s.tool = {"https://localhost/lti/launch", "k", "s"};
  s.client_id = "cid";
  s.client_secret = "csecret";
  s.redirect_url = kRedirect;
  s.token_lifetime = 60;
  return s;
}

class DevCanvasSite : public ::testing::Test {
 protected:
  // Every test builds a new Site, so codes, tokens and remembered launches do not carry over from
  // one test to the next.
  DevCanvasSite() : site_(Demo(), TestSettings()) {}

  // Calls the fake Canvas's handler directly, without a socket. A Cookie header is only added when
  // one is given.
  FakeCanvas::Reply Get(const std::string& target, const std::string& cookie = "") {
    RecordedRequest r;
    r.method = "GET";
    r.target = target;
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    return site_.canvas().Handle(r);
  }
  // Sends the form URL-encoded. An Authorization header is only added when one is given.
  FakeCanvas::Reply Post(const std::string& target, const testing::FormParams& form,
                         const std::string& auth = "") {
    RecordedRequest r;
    r.method = "POST";
    r.target = target;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
    r.body = testing::FormEncode(form);
    return site_.canvas().Handle(r);
  }
  // Returns the first header whose name matches exactly (case-sensitive), or "" when there is
  // none, so callers can compare the result with an empty string.
  static std::string Header(const FakeCanvas::Reply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }
  // The decoded query of a redirect's location.
  static std::map<std::string, std::string> LocationQuery(const FakeCanvas::Reply& r) {
    auto u = boost::urls::parse_absolute_uri(Header(r, "Location"));
    std::map<std::string, std::string> out;
    if (!u) return out;
    for (auto p : u->params()) out.emplace(p.key, p.value);
    return out;
  }
  // Authorizes as the user and exchanges the code: the token answer.
  boost::json::object TokenOf(int64_t user) {
    auto back = Post("/login/oauth2/confirm", {{"client_id", "cid"},
                                               {"redirect_uri", kRedirect},
                                               {"state", "st"},
                                               {"user", std::to_string(user)},
                                               {"decision", "authorize"}});
    auto tok = Post("/login/oauth2/token", {{"grant_type", "authorization_code"},
                                            {"code", LocationQuery(back)["code"]},
                                            {"redirect_uri", kRedirect},
                                            {"client_id", "cid"},
                                            {"client_secret", "csecret"}});
    EXPECT_EQ(tok.status, 200) << tok.body;
    return boost::json::parse(tok.body).as_object();
  }

  Site site_;
};

// A launch as user 42 sets the devcanvas_user cookie. rfind(..., 0) == 0 tests that the header
// starts with that text. The body is a form that posts the signed launch fields to the tool's URL.
TEST_F(DevCanvasSite, LaunchPageSignsForTheUserAndRemembersWhoActs) {
  auto r = Get("/courses/7/launch?as=42");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Set-Cookie").rfind("devcanvas_user=42;", 0), 0u) << Header(r, "Set-Cookie");
  EXPECT_NE(r.body.find("action=\"https://localhost/lti/launch\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"custom_canvas_user_id\" value=\"42\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"oauth_signature\""), std::string::npos);
  // Every launch has a nonce of its own.
  auto nonce = [](const std::string& body) {
    const size_t at = body.find("name=\"oauth_nonce\" value=\"");
    return at == std::string::npos ? std::string() : body.substr(at, 60);
  };
  EXPECT_NE(nonce(r.body), nonce(Get("/courses/7/launch?as=42").body));

  // An unknown user and a missing ?as= both return 404.
  EXPECT_EQ(Get("/courses/7/launch?as=99").status, 404);
  EXPECT_EQ(Get("/courses/7/launch").status, 404);
}

TEST_F(DevCanvasSite, CoursePageOffersEachPersonAndShowsWhoActs) {
  // The acting user is read from devcanvas_user even when other cookies come before it. The
  // instructor's launch targets the "tool" frame, while a learner's opens a new tab.
  auto r = Get("/courses/7", "other=1; devcanvas_user=43");
  ASSERT_EQ(r.status, 200);
  for (const char* want :
       {"/courses/7/launch?as=41\" target=\"tool\"", "/courses/7/launch?as=42\" target=\"_blank\"",
        "/calendar?user=43", "<iframe name=\"tool\"", "https://localhost/",
        "Acting as <strong>Aisha Karimi</strong>", "Week &lt;1&gt;", "Essay &amp; notes",
        "/courses/7/modules/items/60"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want;
  }
  // The site root redirects to the demo course.
  EXPECT_EQ(Header(Get("/"), "Location"), "/courses/7");

  // Under another name of the host, pages move to the origin that modulon
  // lets frame it.
  RecordedRequest aliased;
  aliased.method = "GET";
  aliased.target = "/courses/7?open=42";
  // The Host is "localhost" with the origin's port, which is a different name for the same server.
  // The reply is a 302 to the origin that keeps the path and the query.
  aliased.headers.emplace_back("Host", "localhost:" + site_.origin().substr(site_.origin().rfind(':') + 1));
  auto moved = site_.canvas().Handle(aliased);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(Header(moved, "Location"), site_.origin() + "/courses/7?open=42");
  aliased.headers = {{"Host", site_.origin().substr(7)}};
  EXPECT_EQ(site_.canvas().Handle(aliased).status, 200);

  // ?open= starts the launch in the frame at once; not for unknown people.
  EXPECT_NE(Get("/courses/7?open=42")
                .body.find("<iframe name=\"tool\" title=\"modulon\" src=\"/courses/7/launch?as=42\">"),
            std::string::npos);
  EXPECT_EQ(Get("/courses/7?open=99").body.find("src=\"/courses/7/launch"), std::string::npos);
}

TEST_F(DevCanvasSite, ConsentPageShowsTheRequestAndTheActingUser) {
  // The state is "s<1>", percent-encoded, and the scope holds two entries joined by '+'. The page
  // must show each one separately.
  const std::string q =
      "/login/oauth2/"
      "auth?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Flocalhost%2Flti%2FcheckOAuth2"
      "&state=s%3C1%3E&scope=url%3AGET%7C%2Fapi%2Fv1%2Fcalendar_events+%2Fauth%2Fuserinfo&access_type="
      "offline";
  auto r = Get(q, "devcanvas_user=42");
  ASSERT_EQ(r.status, 200) << r.body;
  // The page echoes the client, the redirect, the HTML-escaped state and each scope. The cookie's
  // user 42 becomes a hidden "user" field.
  for (const char* want :
       {"<code>cid</code>", "<code>https://localhost/lti/checkOAuth2</code>", "<code>s&lt;1&gt;</code>",
        "<code>url:GET|/api/v1/calendar_events</code>", "<code>/auth/userinfo</code>",
        "Signed in as <strong>Erik Lind</strong>", "name=\"user\" value=\"42\"",
        "name=\"state\" value=\"s&lt;1&gt;\"", "value=\"authorize\"", "value=\"cancel\""}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want;
  }

  // Without the cookie the person chooses; the latest launch is chosen already.
  Get("/courses/7/launch?as=43");
  auto anon = Get(q);
  ASSERT_EQ(anon.status, 200);
  EXPECT_NE(anon.body.find("<select name=\"user\">"), std::string::npos);
  EXPECT_NE(anon.body.find("<option value=\"43\" selected>"), std::string::npos);
  EXPECT_NE(anon.body.find("<option value=\"41\">"), std::string::npos);

  // Only the developer key's client and redirect.
  EXPECT_EQ(
      Get("/login/oauth2/"
          "auth?response_type=code&client_id=other&redirect_uri=https%3A%2F%2Flocalhost%2Flti%2FcheckOAuth2")
          .status,
      400);
  EXPECT_EQ(
      Get("/login/oauth2/auth?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fevil.example%2F")
          .status,
      400);
  EXPECT_EQ(
      Get("/login/oauth2/"
          "auth?response_type=token&client_id=cid&redirect_uri=https%3A%2F%2Flocalhost%2Flti%2FcheckOAuth2")
          .status,
      400);
}

TEST_F(DevCanvasSite, ConsentRedirectsWithACodeOfTheUserOrTheRefusal) {
  struct Case {
    std::string decision;
    int64_t user;
  } cases[] = {{"authorize", 41}, {"authorize", 43}, {"cancel", 42}};
  // The state mixes a space, &, =, / and non-ASCII UTF-8 bytes, so it must come back byte for byte
  // after encoding in the redirect.
  const std::string state = "a b&c=d/\xc3\xa9";
  for (const auto& c : cases) {
    auto r = Post("/login/oauth2/confirm", {{"client_id", "cid"},
                                            {"redirect_uri", kRedirect},
                                            {"state", state},
                                            {"user", std::to_string(c.user)},
                                            {"decision", c.decision}});
    ASSERT_EQ(r.status, 302) << c.decision << " " << c.user;
    // The Location must start with the registered redirect followed by its query.
    EXPECT_EQ(Header(r, "Location").rfind(std::string(kRedirect) + "?", 0), 0u) << Header(r, "Location");
    auto q = LocationQuery(r);
    EXPECT_EQ(q["state"], state);
    // Cancelling returns error=access_denied and no code.
    if (c.decision == "cancel") {
      EXPECT_EQ(q["error"], "access_denied");
      EXPECT_FALSE(q.contains("code"));
      continue;
    }
    ASSERT_TRUE(q.contains("code"));
    // The code is exchanged for the user who authorized it. expires_in equals TestSettings'
    // token_lifetime of 60.
    auto tok = Post("/login/oauth2/token", {{"grant_type", "authorization_code"},
                                            {"code", q["code"]},
                                            {"redirect_uri", kRedirect},
                                            {"client_id", "cid"},
                                            {"client_secret", "csecret"}});
    ASSERT_EQ(tok.status, 200) << tok.body;
    auto answer = boost::json::parse(tok.body).as_object();
    EXPECT_EQ(answer.at("user").at("id").as_int64(), c.user);
    EXPECT_EQ(answer.at("expires_in").as_int64(), 60);

    // The renewed token and users/self belong to the same user.
    auto renewed =
        Post("/login/oauth2/token", {{"grant_type", "refresh_token"},
                                     {"refresh_token", std::string(answer.at("refresh_token").as_string())},
                                     {"client_id", "cid"},
                                     {"client_secret", "csecret"}});
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(boost::json::parse(renewed.body).at("user").at("id").as_int64(), c.user);
    RecordedRequest self;
    self.method = "GET";
    self.target = "/api/v1/users/self";
    self.headers.emplace_back("Authorization",
                              "Bearer " + std::string(answer.at("access_token").as_string()));
    auto me = site_.canvas().Handle(self);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(boost::json::parse(me.body).at("id").as_int64(), c.user);
  }

  // A code is good once; an unknown user or another redirect gets none.
  auto unknown = Post("/login/oauth2/confirm", {{"client_id", "cid"},
                                                {"redirect_uri", kRedirect},
                                                {"state", "s"},
                                                {"user", "99"},
                                                {"decision", "authorize"}});
  EXPECT_EQ(unknown.status, 400);
  auto elsewhere = Post("/login/oauth2/confirm", {{"client_id", "cid"},
                                                  {"redirect_uri", "https://evil.example/"},
                                                  {"state", "s"},
                                                  {"user", "41"},
                                                  {"decision", "authorize"}});
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_TRUE(Header(elsewhere, "Location").empty());
}

// Each user's token creates an event in their own user_<id> context. The calendar page of a user
// must show only that user's events, with the title HTML-escaped.
TEST_F(DevCanvasSite, CalendarPageListsTheEventsOfThatUserOnly) {
  const std::string erik = "Bearer " + std::string(TokenOf(42).at("access_token").as_string());
  const std::string aisha = "Bearer " + std::string(TokenOf(43).at("access_token").as_string());
  // The field names are calendar_event[...] with percent-encoded brackets. An all-day event starts
  // and ends on the same day, and a successful create returns 201.
  auto create = [&](const std::string& auth, int64_t user, const std::string& title, const std::string& day) {
    RecordedRequest r;
    r.method = "POST";
    r.target = "/api/v1/calendar_events?calendar_event%5Bcontext_code%5D=user_" + std::to_string(user) +
               "&calendar_event%5Btitle%5D=" + title + "&calendar_event%5Bstart_at%5D=" + day +
               "&calendar_event%5Bend_at%5D=" + day + "&calendar_event%5Ball_day%5D=true";
    r.headers.emplace_back("Authorization", auth);
    EXPECT_EQ(site_.canvas().Handle(r).status, 201);
  };
  create(erik, 42, "Essay%20%3Cdraft%3E", "2031-03-04");
  create(aisha, 43, "Quiz%20A", "2031-03-05");

  auto mine = Get("/calendar?user=42");
  ASSERT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("Essay &lt;draft&gt;"), std::string::npos);
  EXPECT_NE(mine.body.find("2031-03-04"), std::string::npos);
  EXPECT_EQ(mine.body.find("Quiz A"), std::string::npos);

  auto hers = Get("/calendar?user=43");
  EXPECT_NE(hers.body.find("Quiz A"), std::string::npos);
  EXPECT_EQ(hers.body.find("Essay"), std::string::npos);

  // The instructor has no events and sees the empty-state text. Unknown user 99 gets 404.
  auto teacher = Get("/calendar?user=41");
  ASSERT_EQ(teacher.status, 200);
  EXPECT_NE(teacher.body.find("No events yet"), std::string::npos);
  EXPECT_EQ(Get("/calendar?user=99").status, 404);
}

// With a token file, access and refresh tokens work after a restart, for
// their user only; a later run issues tokens of its own.
TEST_F(DevCanvasSite, TokensOutliveARestartWithATokenFile) {
  // The path is made unique with the process id and removed first, so no token file from an
  // earlier run is loaded. It is removed again at the end.
  const std::string file = ::testing::TempDir() + "devcanvas-tokens-" + std::to_string(getpid());
  std::remove(file.c_str());
  Settings settings = TestSettings();
  settings.token_file = file;
  auto post = [](Site& site, const testing::FormParams& form) {
    RecordedRequest r;
    r.method = "POST";
    // The endpoint is chosen by the first form field: grant_type goes to the token endpoint,
    // anything else to confirm. Token forms must therefore list grant_type first.
    r.target = form.front().first == "grant_type" ? "/login/oauth2/token" : "/login/oauth2/confirm";
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = testing::FormEncode(form);
    return site.canvas().Handle(r);
  };
  // Follows the same confirm-then-exchange sequence as TokenOf, but on the Site passed in instead
  // of site_.
  auto tokens = [&](Site& site, int64_t user) {
    auto back = post(site, {{"client_id", "cid"},
                            {"redirect_uri", kRedirect},
                            {"state", "s"},
                            {"user", std::to_string(user)},
                            {"decision", "authorize"}});
    auto tok = post(site, {{"grant_type", "authorization_code"},
                           {"code", LocationQuery(back)["code"]},
                           {"redirect_uri", kRedirect},
                           {"client_id", "cid"},
                           {"client_secret", "csecret"}});
    EXPECT_EQ(tok.status, 200);
    return boost::json::parse(tok.body).as_object();
  };
  auto refresh = [&](Site& site, const boost::json::value& token) {
    return post(site, {{"grant_type", "refresh_token"},
                       {"refresh_token", std::string(token.as_string())},
                       {"client_id", "cid"},
                       {"client_secret", "csecret"}});
  };
  // The user of an access token, or 0 when it is refused.
  auto self = [](Site& site, const boost::json::value& token) -> int64_t {
    RecordedRequest r;
    r.method = "GET";
    r.target = "/api/v1/users/self";
    r.headers.emplace_back("Authorization", "Bearer " + std::string(token.as_string()));
    auto me = site.canvas().Handle(r);
    // Any status other than 200 maps to 0.
    return me.status == 200 ? boost::json::parse(me.body).at("id").as_int64() : 0;
  };

  boost::json::object first;
  {
    // This Site writes its tokens to the file and is destroyed at the end of the block. site_ has
    // no token file, so it rejects the refresh token with 400 and the access token with 0.
    Site before(Demo(), settings);
    first = tokens(before, 43);
  }
  EXPECT_EQ(refresh(site_, first.at("refresh_token")).status, 400) << "unknown to a Canvas without the file";
  EXPECT_EQ(self(site_, first.at("access_token")), 0);

  boost::json::value renewedAccess;
  {
    // A new Site reading the same file accepts both the old access token and the old refresh token
    // for user 43.
    Site after(Demo(), settings);
    EXPECT_EQ(self(after, first.at("access_token")), 43);
    auto renewed = refresh(after, first.at("refresh_token"));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(boost::json::parse(renewed.body).at("user").at("id").as_int64(), 43);
    renewedAccess = boost::json::parse(renewed.body).at("access_token");

    // Tokens issued by the second Site differ from those of the first, so a later run does not
    // issue strings that are already known.
    auto other = tokens(after, 41);
    EXPECT_NE(other.at("refresh_token"), first.at("refresh_token"));
    EXPECT_NE(other.at("access_token"), first.at("access_token"));
  }
  // A third Site still accepts the access token renewed by the second one, so renewals are written
  // to the file as well.
  Site again(Demo(), settings);
  EXPECT_EQ(self(again, renewedAccess), 43) << "a renewed access token is kept too";
  std::remove(file.c_str());
}

// Over the socket: the item links of the API lead to pages of this Canvas.
TEST_F(DevCanvasSite, ItemLinksOfTheAPILeadToItemPages) {
  // These requests go over a real socket to site_.origin(). per_page=100 is capped by the course's
  // page size of 2, so the first page holds two of the three items, has a next link, and starts
  // with the unpublished quiz.
  const std::string token = std::string(TokenOf(41).at("access_token").as_string());
  httpclient::Client http;
  auto items = http.Do({"GET",
                        site_.origin() + "/api/v1/courses/7/modules/6/items?per_page=100",
                        {{"Authorization", "Bearer " + token}},
                        ""});
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->status, 200) << items->body;
  EXPECT_NE(items->Header("Link").find("rel=\"next\""), std::string::npos)
      << "page size 2 pages the three items";
  auto first = boost::json::parse(items->body).as_array();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].at("published").as_bool(), false);
  const std::string url(first[0].at("html_url").as_string());
  // html_url must point into this site's own origin, so the page can be fetched from the same
  // server.
  ASSERT_EQ(url.rfind(site_.origin() + "/", 0), 0u) << url;

  // The item page shows the quiz title and its module name. An unknown item id gets 404.
  auto page = http.Do({"GET", url, {}, ""});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>Quiz A</h1>"), std::string::npos);
  EXPECT_NE(page->body.find("Week 2"), std::string::npos);

  auto missing = http.Do({"GET", site_.origin() + "/courses/7/modules/items/999", {}, ""});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace modulon::devcanvas
