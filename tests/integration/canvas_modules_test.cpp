// Reading modules and items from the fake Canvas.
#include <gtest/gtest.h>

#include <functional>

#include "canvas/canvas.h"
#include "common/log.h"
#include "fakecanvas/fake_canvas.h"
#include "httpclient/httpclient.h"
#include "oauth2/oauth2.h"
#include "tokenstorage/tokenstorage.h"

namespace modulon::canvas {
namespace {

using testing::Answer;
using testing::FakeCanvas;
using testing::FakeItem;
using testing::FakeModule;
using Shown = testing::FakeModule::Shown;

// Path under which the module list is scripted and its requests are filtered; queries are not part
// of it.
constexpr const char* kModules = "/api/v1/courses/7/modules";

// An HTTP client with a token that never expires.
std::shared_ptr<httpclient::Doer> Authorized(std::string token) {
  // Each call builds its own storage, so a Client made with another token shares nothing with the
  // fixture's client.
  auto storage = std::make_shared<tokenstorage::TokenStorage>(
      nullptr, oauth2::Token{std::move(token), "Bearer", "", Time{}},
      [](const oauth2::Token&) { return Status{}; });
  return std::make_shared<oauth2::AuthorizingClient>(storage, std::make_shared<httpclient::Client>());
}

// Members are initialized in declaration order, so canvas must stay above client, whose
// initializer reads canvas.base_url().
struct CanvasFixture : ::testing::Test {
  FakeCanvas canvas;
  Client client = Client{canvas.base_url(), Authorized("tok")};
  std::vector<std::string> log;

  CanvasFixture() {
    canvas.AddAccessToken("tok");
    // The sink captures this and writes into log. The destructor removes it, so no later logging
    // reaches a destroyed fixture.
    SetLogSinkForTesting([this](std::string_view line) { log.emplace_back(line); });
  }
  ~CanvasFixture() override { SetLogSinkForTesting(nullptr); }

  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : canvas.Requests()) out.push_back(r.target);
    return out;
  }
  // The log lines without their date and time.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // Drops the first 20 characters and the last one; the expected strings below contain neither.
    for (const auto& l : log) out.push_back(l.substr(20, l.size() - 21));
    return out;
  }
};

// The URL is derived from the id, so item 12 gets ".../modules/items/12", as the quiz checks below
// expect.
FakeItem Item(int64_t id, std::string title, std::string type, int64_t indent, bool published) {
  FakeItem it(id, std::move(title));
  it.type = std::move(type);
  it.indent = indent;
  it.published = published;
  it.html_url = "https://canvas.example/courses/7/modules/items/" + std::to_string(id);
  return it;
}

// The log line uses base_url, which already holds /api/v1, so it reads ".../courses/7/..." while
// the recorded target reads "/api/v1/courses/7/...".
TEST_F(CanvasFixture, EmptyCourseMakesOneRequestAndLogsItsAddress) {
  canvas.SetModules(7, {});
  auto m = client.Modules(7);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(Targets(), std::vector<std::string>{"/api/v1/courses/7/modules?include=items&per_page=100"});
  EXPECT_EQ(Lines(), std::vector<std::string>{"Canvas.Modules: " + canvas.base_url() +
                                              "/courses/7/modules?include=items&per_page=100"});
}

// Absent and Null leave a module's items out of the list answer, either omitted or set to null.
// The client then fetches those items from the items endpoint, one request per module in order. An
// empty array counts as given, so module 2 costs no request. After Modules, every module has Items
// set.
TEST_F(CanvasFixture, InlineItemsAreKeptAndAbsentOrNullItemsAreFetched) {
  canvas.SetModules(
      7, {FakeModule(1, "Inline", {Item(11, "Intro", "Page", 0, true), Item(12, "Quiz", "Quiz", 2, false)}),
          FakeModule(2, "Empty", {}),
          FakeModule(3, "Absent", {Item(31, "Reading", "File", 1, true)}, Shown::Absent),
          FakeModule(4, "Null", {Item(41, "Talk", "Discussion", 0, true)}, Shown::Null)});
  auto m = client.Modules(7);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 4u);
  const std::vector<std::pair<int64_t, std::string>> ids = {
      {1, "Inline"}, {2, "Empty"}, {3, "Absent"}, {4, "Null"}};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*m)[i].ID, ids[i].first);
    EXPECT_EQ((*m)[i].Name, ids[i].second);
    EXPECT_TRUE((*m)[i].Published);
    ASSERT_TRUE((*m)[i].Items.has_value());
  }
  ASSERT_EQ((*m)[0].Items->size(), 2u);
  const ModuleItem& quiz = (*m)[0].Items->at(1);
  EXPECT_EQ(quiz.ID, 12);
  EXPECT_EQ(quiz.Title, "Quiz");
  EXPECT_EQ(quiz.Type, "Quiz");
  EXPECT_EQ(quiz.URL, "https://canvas.example/courses/7/modules/items/12");
  EXPECT_EQ(quiz.Indent, 2);
  EXPECT_FALSE(quiz.Published);
  EXPECT_TRUE((*m)[1].Items->empty());
  ASSERT_EQ((*m)[2].Items->size(), 1u);
  EXPECT_EQ((*m)[2].Items->at(0).Title, "Reading");
  EXPECT_EQ((*m)[2].Items->at(0).Indent, 1);
  ASSERT_EQ((*m)[3].Items->size(), 1u);
  EXPECT_EQ((*m)[3].Items->at(0).Type, "Discussion");

  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1/courses/7/modules?include=items&per_page=100",
                                                 "/api/v1/courses/7/modules/3/items?per_page=100",
                                                 "/api/v1/courses/7/modules/4/items?per_page=100"}));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "Canvas.Modules: " + canvas.base_url() + "/courses/7/modules?include=items&per_page=100",
                "Canvas.ModuleItems: " + canvas.base_url() + "/courses/7/modules/3/items?per_page=100",
                "Canvas.ModuleItems: " + canvas.base_url() + "/courses/7/modules/4/items?per_page=100"}));
}

// Item lists are fetched in module order. The 404 for module 2 ends the whole call, and the error
// names ModuleItems, the step that failed.
TEST_F(CanvasFixture, ARefusedItemListFailsTheWholeCallAndStopsThere) {
  canvas.SetModules(7, {FakeModule(1, "A", {FakeItem(11, "x")}, Shown::Absent),
                        FakeModule(2, "B", {FakeItem(21, "y")}, Shown::Absent),
                        FakeModule(3, "C", {FakeItem(31, "z")}, Shown::Absent)});
  canvas.Script("GET", "/api/v1/courses/7/modules/2/items", Answer(404, R"({"errors":[]})"));
  auto m = client.Modules(7);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Canvas.ModuleItems: Canvas said 404 Not Found");
  EXPECT_EQ(canvas.Requests().size(), 3u);  // the list, module 1, module 2; none for module 3
}

// An unknown token gives 401 and a missing course gives 404. Each message is "Canvas said" plus
// the status line, prefixed by the operation.
TEST_F(CanvasFixture, RefusalsCarryTheStatusLine) {
  Client stranger = Client{canvas.base_url(), Authorized("not-a-token")};
  canvas.SetModules(7, {});
  auto m = stranger.Modules(7);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Canvas.Modules: Canvas said 401 Unauthorized");

  auto items = client.ModuleItems(8, 1);  // no such course
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "Canvas.ModuleItems: Canvas said 404 Not Found");
}

// Each case scripts one answer for the next request on its path. Empty or blank bodies read as
// "EOF" and a cut-off body as "unexpected EOF". Type mismatches name the struct field and its
// type, and the prefix names the operation that read the body.
TEST_F(CanvasFixture, UndecodableAnswersFailWithTheReadersMessage) {
  struct Case {
    std::string path, body, message;
  };
  const std::string items = "/api/v1/courses/7/modules/5/items";
  const std::vector<Case> cases = {
      {kModules, "", "Canvas.Modules: EOF"},
      {kModules, "  \n", "Canvas.Modules: EOF"},
      {kModules, R"([{"id":1,)", "Canvas.Modules: unexpected EOF"},
      {kModules, R"({"id":1})", "Canvas.Modules: cannot unmarshal object into value of type []Module"},
      {kModules, R"([{"id":"1"}])",
       "Canvas.Modules: cannot unmarshal string into field Module.id of type int64"},
      {kModules, R"([{"id":1,"published":"yes"}])",
       "Canvas.Modules: cannot unmarshal string into field Module.published of type bool"},
      {kModules, R"([{"id":1,"items":{}}])",
       "Canvas.Modules: cannot unmarshal object into field Module.items of type []ModuleItem"},
      {kModules, R"([{"id":1,"items":[{"indent":"2"}]}])",
       "Canvas.Modules: cannot unmarshal string into field ModuleItem.indent of type int64"},
      {kModules, R"([7])", "Canvas.Modules: cannot unmarshal number into value of type Module"},
      {items, R"([{"id":1.5}])",
       "Canvas.ModuleItems: cannot unmarshal number 1.5 into field ModuleItem.id of type int64"},
      {items, R"([{"title":["a"]}])",
       "Canvas.ModuleItems: cannot unmarshal array into field ModuleItem.title of type string"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    canvas.Script("GET", tc.path, Answer(200, tc.body, {{"Content-Type", "application/json"}}));
    std::optional<Error> err;
    if (tc.path == kModules) {
      if (auto r = client.Modules(7); !r) err = r.error();
    } else {
      if (auto r = client.ModuleItems(7, 5); !r) err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, tc.message);
  }
}

// Only the first JSON value is read. Member names match in any case, but an exact match wins over
// a case-insensitive one: "name":"A" beats the earlier "NAME":"B". Nulls and unknown members leave
// fields at their defaults. Every case has items inline, so no extra fetch happens.
TEST_F(CanvasFixture, ReadingIsLenientWhereCanvasMayVary) {
  struct Case {
    std::string name, body;
    Module want;  // with its first item, if any
  };
  ModuleItem item{2, "T", "Page", "u", 1, true};
  const std::vector<Case> cases = {
      {"text after the value is ignored", R"([{"id":1,"name":"A","items":[]}] and more)",
       Module{1, "A", std::vector<ModuleItem>{}, false}},
      {"member names in any case",
       R"([{"ID":1,"Name":"A","PUBLISHED":true,"Items":[{"Id":2,"TITLE":"T","type":"Page","Html_Url":"u","indent":1,"published":true}]}])",
       Module{1, "A", std::vector<ModuleItem>{item}, true}},
      {"exact name first", R"([{"NAME":"B","name":"A","id":1,"items":[]}])",
       Module{1, "A", std::vector<ModuleItem>{}, false}},
      {"nulls and unknown members",
       R"([{"id":1,"name":null,"published":null,"position":3,"items":[{"id":2,"title":"T","type":"Page","html_url":"u","indent":1,"published":true,"extra":{"a":[1]}}]}])",
       Module{1, "", std::vector<ModuleItem>{item}, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    canvas.Script("GET", kModules, Answer(200, tc.body));
    auto m = client.Modules(7);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->size(), 1u);
    const Module& got = m->front();
    EXPECT_EQ(got.ID, tc.want.ID);
    EXPECT_EQ(got.Name, tc.want.Name);
    EXPECT_EQ(got.Published, tc.want.Published);
    ASSERT_TRUE(got.Items);
    ASSERT_EQ(got.Items->size(), tc.want.Items->size());
    for (size_t i = 0; i < got.Items->size(); ++i) {
      const ModuleItem &g = (*got.Items)[i], &w = (*tc.want.Items)[i];
      EXPECT_EQ(std::tie(g.ID, g.Title, g.Type, g.URL, g.Indent, g.Published),
                std::tie(w.ID, w.Title, w.Type, w.URL, w.Indent, w.Published));
    }
  }
  // A JSON null for the whole list gives an empty result, not an error.
  canvas.Script("GET", kModules, Answer(200, "null"));
  auto none = client.Modules(7);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

// The base URL and path are joined as they stand, so a trailing slash yields "//". The scripts
// therefore sit on double-slash paths. Module 1 answers without items, so its items are fetched as
// well.
TEST_F(CanvasFixture, ABaseURLEndingInASlashGivesADoubleSlash) {
  Client slashed = Client{canvas.base_url() + "/", Authorized("tok")};
  canvas.Script("GET", "/api/v1//courses/7/modules", Answer(200, R"([{"id":1,"name":"A"}])"));
  canvas.Script("GET", "/api/v1//courses/7/modules/1/items", Answer(200, "[]"));
  auto m = slashed.Modules(7);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/v1//courses/7/modules?include=items&per_page=100",
                                                 "/api/v1//courses/7/modules/1/items?per_page=100"}));
}

// The message is the HTTP client's own, with no "Canvas.Modules: " prefix.
TEST_F(CanvasFixture, UnreachableCanvasGivesTheHTTPClientsErrorUnchanged) {
  std::string base;
  {
    FakeCanvas gone;
    base = gone.base_url();
  }
  auto m = Client{base, Authorized("tok")}.Modules(7);
  ASSERT_FALSE(m);
  EXPECT_TRUE(
      m.error().message.starts_with("Get \"" + base + "/courses/7/modules?include=items&per_page=100\": "))
      << m.error().message;
}

// With two per page, five modules take three pages (2, 2, 1). Module 3's items, 30 and 301 to 305,
// are absent from the list, so its six items take three pages of their own. The other modules'
// items come inline. Three module pages and three item pages give six log lines.
TEST_F(CanvasFixture, FurtherPagesOfModulesAndItemsAreFollowed) {
  std::vector<FakeModule> modules;
  for (int64_t id = 1; id <= 5; ++id)
    modules.emplace_back(id, "M" + std::to_string(id), std::vector{FakeItem(id * 10, "i")});
  for (int64_t i = 1; i <= 5; ++i) modules[2].items.emplace_back(300 + i, "many");
  modules[2].shown = Shown::Absent;
  canvas.SetModules(7, modules);
  canvas.SetPageSize(2);  // three pages of modules; module 3's six items on three pages

  auto m = client.Modules(7);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*m)[i].ID, static_cast<int64_t>(i + 1));
  std::vector<int64_t> third;
  for (const auto& it : *(*m)[2].Items) third.push_back(it.ID);
  EXPECT_EQ(third, (std::vector<int64_t>{30, 301, 302, 303, 304, 305}));
  EXPECT_EQ(canvas.Requests("GET", kModules).size(), 3u);
  EXPECT_EQ(canvas.Requests("GET", "/api/v1/courses/7/modules/3/items").size(), 3u);
  // Each page is logged with its own address.
  EXPECT_EQ(Lines().size(), 6u);
}

// A next link is followed only when it is relative or has the canvas origin's exact scheme, host
// and port. The "among other relations" case needs the Link parser to handle a comma inside a
// quoted title and a space-separated rel list that includes next. An unquoted rel=next is also
// accepted.
TEST_F(CanvasFixture, NextLinksElsewhereAreNotFollowed) {
  FakeCanvas elsewhere;
  elsewhere.AddAccessToken("tok");
  elsewhere.SetModules(7, {FakeModule(9, "foreign", {})});
  // The port is the text after the last colon of the origin.
  const std::string port = canvas.origin().substr(canvas.origin().rfind(':') + 1);
  struct Case {
    std::string name;
    std::function<std::string(const std::string& page2)> link;
    bool followed;
  };
  const std::string here = canvas.origin();
  const std::vector<Case> cases = {
      {"same origin", [&](const std::string& p) { return "<" + here + p + ">; rel=\"next\""; }, true},
      {"relative", [&](const std::string& p) { return "<" + p + ">; rel=next"; }, true},
      {"among other relations",
       [&](const std::string& p) {
         return "<" + here + p + ">; rel=\"current\", <" + here + p +
                ">; title=\"a, b\"; rel=\"prev next\", <" + here + p + ">; rel=\"last\"";
       },
       true},
      {"other port", [&](const std::string& p) { return "<" + elsewhere.origin() + p + ">; rel=\"next\""; },
       false},
      {"other host name",
       [&](const std::string& p) { return "<http://localhost:" + port + p + ">; rel=\"next\""; }, false},
      {"other scheme",
       [&](const std::string& p) { return "<https://127.0.0.1:" + port + p + ">; rel=\"next\""; }, false},
      {"not next", [&](const std::string& p) { return "<" + here + p + ">; rel=\"last\""; }, false},
  };
  int64_t course = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++course;  // a course of its own: scripts left over stay with it
    const std::string path = "/api/v1/courses/" + std::to_string(course) + "/modules";
    // The expected second-page target keeps the query keys sorted, with page=2 among them.
    const std::string page2 = path + "?include=items&page=2&per_page=100";
    canvas.ClearRequests();
    // The first answer carries the Link header. The second answer is served only if the link is
    // followed; otherwise it stays scripted, which is why each case uses a new course.
    canvas.Script("GET", path,
                  Answer(200, R"([{"id":1,"name":"first","items":[]}])", {{"Link", tc.link(page2)}}));
    canvas.Script("GET", path, Answer(200, R"([{"id":2,"name":"second","items":[]}])"));
    auto m = client.Modules(course);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->size(), tc.followed ? 2u : 1u);
    const auto seen = canvas.Requests();
    ASSERT_EQ(seen.size(), tc.followed ? 2u : 1u);
    if (tc.followed) {
      EXPECT_EQ(seen[1].target, page2);
    }
    // Even the other-port link, which points at a live fake, must never reach it.
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

// With one module per page, 101 modules would need 101 pages. Paging stops after 100 pages and
// returns those 100 modules without an error.
TEST_F(CanvasFixture, PagingStopsAfterAHundredPages) {
  std::vector<FakeModule> modules;
  for (int64_t id = 1; id <= 101; ++id) modules.emplace_back(id, "M", std::vector<FakeItem>{});
  canvas.SetModules(7, modules);
  canvas.SetPageSize(1);
  auto m = client.Modules(7);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->size(), 100u);
  EXPECT_EQ(m->back().ID, 100);
  EXPECT_EQ(canvas.Requests().size(), 100u);
}

}  // namespace
}  // namespace modulon::canvas
