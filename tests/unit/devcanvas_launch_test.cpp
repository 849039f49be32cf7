// Launches of the local Canvas: signed so that modulon's own verification
// accepts them, with the fields that the launch requires, and base strings
// equal to those of an independent signer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "http/form.h"
#include "launch.h"
#include "oauth/oauth.h"
#include "oauthsign/launch.h"

namespace modulon::devcanvas {
namespace {

Course Demo() {
  auto c = ParseCourse(R"({
    "course": {"id": 7, "code": "PLAN & CO", "name": "Planning \"101\" <intro>", "api_domain": "canvas.test"},
    "users": [{"id": 41, "name": "Maria Svensson", "lti_user_id": "lti-41", "roles": "Instructor", "locale": "sv"},
              {"id": 42, "name": "Erik Lind", "lti_user_id": "lti-42", "roles": "Learner"}],
    "modules": []
  })");
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request a browser makes when it submits the launch form to url.
http::Request Posted(const std::string& host, const std::string& path, const std::string& query,
                     const Fields& fields) {
  auto r = http::NewRequest("POST", path + (query.empty() ? "" : "?" + query), testing::FormEncode(fields));
  if (!r) throw std::runtime_error(r.error().message);
  r->host = host;
  r->headers.Add("Host", host);
  r->headers.Add("Content-Type", "application/x-www-form-urlencoded");
  return *r;
}

Status Verify(const http::Request& r, const std::string& secret) {
  auto form = http::ParseForm(r);
  if (!form) return std::unexpected(form.error());
  oauth::NonceStore nonces;
  return oauth::Verify(r, *form, secret, "", nonces);
}

std::map<std::string, std::string> AsMap(const Fields& f) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : f) m.emplace(k, v);
  return m;
}

TEST(DevCanvasLaunch, ModulonVerifiesEveryUsersLaunch) {
  const Course c = Demo();
  struct Case {
    std::string url, host, path, query;
  } cases[] = {
      {"https://localhost/lti/launch", "localhost", "/lti/launch", ""},
      {"https://LocalHost:443/lti/launch", "localhost", "/lti/launch", ""},
      {"https://localhost:8443/lti/launch?tool=planner&x=a%20b", "localhost:8443", "/lti/launch",
       "tool=planner&x=a%20b"},
  };
  for (const auto& cs : cases) {
    for (const auto& u : c.users) {
      const Tool tool{cs.url, "consumer-key", "secret & more"};
      auto f = SignedLaunch(c, u, tool, "http://127.0.0.1:8900", "nonce-" + std::to_string(u.id), Now());
      ASSERT_TRUE(f) << f.error().message;
      auto st = Verify(Posted(cs.host, cs.path, cs.query, *f), tool.consumer_secret);
      EXPECT_TRUE(st) << cs.url << " as " << u.name << ": " << st.error().message;
    }
  }
}

TEST(DevCanvasLaunch, ChangedFieldOrWrongSecretIsRefused) {
  const Course c = Demo();
  const Tool tool{"https://localhost/lti/launch", "k", "s"};
  auto f = SignedLaunch(c, c.users[1], tool, "http://127.0.0.1:8900", "n1", Now());
  ASSERT_TRUE(f);
  Fields promoted = *f;
  for (auto& [k, v] : promoted) {
    if (k == "roles") v = "Instructor";
  }
  EXPECT_FALSE(Verify(Posted("localhost", "/lti/launch", "", promoted), "s"));
  EXPECT_FALSE(Verify(Posted("localhost", "/lti/launch", "", *f), "not-s"));
  EXPECT_TRUE(Verify(Posted("localhost", "/lti/launch", "", *f), "s"));
}

TEST(DevCanvasLaunch, CarriesTheFieldsCanvasSends) {
  const Course c = Demo();
  const Tool tool{"https://localhost/lti/launch", "the-key", "s"};
  auto f = SignedLaunch(c, c.users[0], tool, "http://127.0.0.1:8900", "abc", 1700000000);
  ASSERT_TRUE(f);
  auto m = AsMap(*f);
  const std::map<std::string, std::string> want = {
      {"lti_message_type", "basic-lti-launch-request"},
      {"lti_version", "LTI-1p0"},
      {"custom_canvas_user_id", "41"},
      {"custom_canvas_course_id", "7"},
      {"custom_canvas_api_domain", "canvas.test"},
      {"user_id", "lti-41"},
      {"roles", "Instructor"},
      {"context_label", "PLAN & CO"},
      {"context_title", "Planning \"101\" <intro>"},
      {"lis_person_name_full", "Maria Svensson"},
      {"lis_person_name_given", "Maria"},
      {"lis_person_name_family", "Svensson"},
      {"launch_presentation_locale", "sv"},
      {"launch_presentation_document_target", "iframe"},
      {"oauth_consumer_key", "the-key"},
      {"oauth_nonce", "abc"},
      {"oauth_timestamp", "1700000000"},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_version", "1.0"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(m[k], v) << k;
  for (const char* k : {"context_id", "resource_link_id", "oauth_signature"}) EXPECT_FALSE(m[k].empty()) << k;
  EXPECT_EQ(f->size(), m.size()) << "no field is sent twice";
  EXPECT_EQ(f->back().first, "oauth_signature");

  // One course: one context for every user; the learner's launch says Learner.
  auto g = SignedLaunch(c, c.users[1], tool, "http://127.0.0.1:8900", "abd", 1700000000);
  ASSERT_TRUE(g);
  auto n = AsMap(*g);
  EXPECT_EQ(n["context_id"], m["context_id"]);
  EXPECT_EQ(n["resource_link_id"], m["resource_link_id"]);
  EXPECT_EQ(n["roles"], "Learner");
  EXPECT_EQ(n["launch_presentation_locale"], "en");
}

// The base strings python3-oauthlib wrote for the signed launch fixtures.
TEST(DevCanvasLaunch, BaseStringMatchesAnIndependentSigner) {
  int compared = 0;
  for (const auto& fx : testing::LoadSignedLaunchFixtures()) {
    const auto& r = fx.request;
    // Canvas signs the URL it posts to; these fixtures name it by other headers
    // or repeat names, which a launch form never does.
    if (r.headers.Has("X-Appengine-Default-Version-Hostname") || fx.name.starts_with("repeated_name"))
      continue;
    const std::string proto =
        r.headers.Has("X-Forwarded-Proto") ? std::string(r.headers.Get("X-Forwarded-Proto")) : "https";
    const std::string url = proto + "://" + r.host + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    auto body = http::ParseQuery(r.body);
    ASSERT_TRUE(body) << fx.name;
    auto base = SignatureBaseString(url, body->pairs());
    ASSERT_TRUE(base) << fx.name << ": " << base.error().message;
    EXPECT_EQ(*base, fx.signerBaseString) << fx.name;
    ++compared;
  }
  EXPECT_GE(compared, 5) << "the fixtures still hold plain launches";
}

TEST(DevCanvasLaunch, RefusesLaunchURLsItCannotSignFor) {
  for (const char* url : {"localhost/lti/launch", "ftp://localhost/lti/launch", "https:///lti/launch", ""}) {
    EXPECT_FALSE(SignatureBaseString(url, {})) << url;
  }
}

TEST(DevCanvasLaunch, FormPostsEscapedFieldsToTheTool) {
  const std::string page =
      AutoSubmitPage("https://localhost/lti/launch?a=1&b=2", {{"context_title", "A \"B\" <C> & 'D'"}});
  EXPECT_NE(page.find("method=\"post\" action=\"https://localhost/lti/launch?a=1&amp;b=2\""),
            std::string::npos);
  EXPECT_NE(page.find("name=\"context_title\" value=\"A &quot;B&quot; &lt;C&gt; &amp; &#39;D&#39;\""),
            std::string::npos);
  EXPECT_NE(page.find(".submit()"), std::string::npos);
}

}  // namespace
}  // namespace modulon::devcanvas
