/*
 * Tests the static file handler that FileServer returns, using a throwaway directory tree. SetUp
 * builds a root holding files, a subdirectory, an empty directory, a file whose name contains a
 * backslash and three symlinks, and it places a secret file beside the root, outside it. TearDown
 * deletes the whole tree. Each test builds a handler over that root and calls it through Get,
 * which fills a Request and collects the answer in a BufferedResponse. The tests then check the
 * status, the headers and the body.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/response.h"
#include "http/static.h"

namespace modulon::http {
namespace {

namespace fs = std::filesystem;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array with
    // the X's last. A null return stops SetUp through ASSERT_NE.
    char tmpl[] = "/tmp/modulon_static_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The served root sits one level below the unique directory, so secret.txt can lie just
    // outside it.
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/empty_dir");
    Write(base_ + "/secret.txt", "top secret");
    Write(root_ + "/index.html", "<!DOCTYPE html><title>en</title>");
    Write(root_ + "/app.js", "console.log(1)");
    // The upper-case extension still expects text/css, so the type lookup has to ignore case.
    Write(root_ + "/style.CSS", "p{}");
    // This file has no extension, blob is binary and page.zzq has an unknown extension. The cases
    // expect text/plain, application/octet-stream and text/html, so the type follows the content.
    Write(root_ + "/notes", "just some notes");
    Write(root_ + "/blob", std::string("\x00\x01\x02\x03", 4));
    Write(root_ + "/page.zzq", "<html><body>x</body></html>");
    Write(root_ + "/sub/index.html", "<p>sub");
    // The file name holds a literal backslash. The file exists only so that the 400 expected for
    // "/a\\b" shows it is never read.
    Write(root_ + "/a\\b", "backslash file");
    // link_out and dir_out resolve outside the root, to secret.txt and to base_. link_in.js stays
    // inside and is expected to be served like app.js.
    fs::create_symlink("../secret.txt", root_ + "/link_out");
    fs::create_symlink("app.js", root_ + "/link_in.js");
    fs::create_symlink("..", root_ + "/dir_out");
  }
  // base_ contains everything the fixture made, so one remove_all clears it. remove_all removes
  // symlinks without following them.
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  // The target gets a "?" only when a query is given. For example, "/sub" with "session=abc" gives
  // the target "/sub?session=abc".
  BufferedResponse Get(const Handler& h, const std::string& path, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.path = path;
    r.rawQuery = query;
    r.target = path + (query.empty() ? "" : "?" + query);
    BufferedResponse w;
    h(r, w);
    return w;
  }

  std::string base_, root_;
};

struct Case {
  std::string path;
  int status;
  std::string type;  // "" to skip
  std::string body;  // "" to skip
};

// "/" and "/sub/" serve the directory's index.html. A directory without one ("/empty_dir/") is
// 404, and so is a file asked for with a trailing slash ("/app.js/").
TEST_F(FileServerTest, ServesFilesWithTheirTypes) {
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!DOCTYPE html><title>en</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!DOCTYPE html><title>en</title>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.CSS", 200, "text/css; charset=utf-8", "p{}"},
      {"/notes", 200, "text/plain; charset=utf-8", "just some notes"},
      {"/blob", 200, "application/octet-stream", ""},
      {"/page.zzq", 200, "text/html; charset=utf-8", ""},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub"},
      {"/link_in.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/empty_dir/", 404, "", "404 page not found\n"},
      {"/app.js/", 404, "", "404 page not found\n"},
  };
  Handler h = FileServer(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Get(h, c.path);
    EXPECT_EQ(w.status(), c.status);
    // An empty type or body in a case means that check is skipped. So the blob body and the types
    // of the directory 404s are not compared.
    if (!c.type.empty()) {
      EXPECT_EQ(w.headers().Get("Content-Type"), c.type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

TEST_F(FileServerTest, NeverServesAnythingOutsideTheRoot) {
  // Paths with "..", a backslash or an embedded NUL are refused with 400. The NUL case is built
  // with an explicit length of 12 so the NUL stays inside the path. Symlinks that lead out of the
  // root give 404 instead.
  const Case cases[] = {
      {"/../secret.txt", 400, "", ""},  // what %2e%2e decodes to
      {"/sub/../../secret.txt", 400, "", ""},
      {"/..", 400, "", ""},
      {"/a\\b", 400, "", ""},
      {"/..\\secret.txt", 400, "", ""},
      {std::string("/app.js\0.png", 12), 400, "", ""},
      {"/link_out", 404, "", ""},
      {"/dir_out/secret.txt", 404, "", ""},
      {"/dir_out/", 404, "", ""},
  };
  Handler h = FileServer(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Get(h, c.path);
    EXPECT_EQ(w.status(), c.status);
    // The body may contain neither file's text, whatever the status.
    EXPECT_EQ(w.body().find("secret"), std::string::npos);
    EXPECT_EQ(w.body().find("backslash"), std::string::npos);
  }
}

TEST_F(FileServerTest, StripsThePrefixFirst) {
  // The prefix "/sv/" is removed before the file lookup. A traversal after it is still 400, and a
  // path outside the prefix is 404.
  Handler h = FileServer(root_, "/sv/");
  EXPECT_EQ(Get(h, "/sv/").body(), "<!DOCTYPE html><title>en</title>");
  EXPECT_EQ(Get(h, "/sv/app.js").body(), "console.log(1)");
  EXPECT_EQ(Get(h, "/sv/../secret.txt").status(), 400);
  EXPECT_EQ(Get(h, "/elsewhere/app.js").status(), 404);
}

TEST_F(FileServerTest, DirectoryWithoutClosingSlashIsRedirectedKeepingTheQuery) {
  Handler h = FileServer(root_);
  auto w = Get(h, "/sub", "session=abc");
  EXPECT_EQ(w.status(), 301);
  // The Location is relative: "sub/" resolved against "/sub" gives "/sub/". The query is carried
  // over unchanged.
  EXPECT_EQ(w.headers().Get("Location"), "sub/?session=abc");
}

TEST_F(FileServerTest, MissingRootIs404) {
  // The root directory does not exist at all, yet the handler still answers a plain 404.
  Handler h = FileServer(base_ + "/not_deployed");
  auto w = Get(h, "/");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST_F(FileServerTest, TypesFromTheSystemTable) {
  // The test depends on the system MIME table. It is skipped when the table cannot be read or has
  // no line starting with text/csv.
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  std::ifstream in("/etc/mime.types");
  std::string line;
  bool has_csv = false;
  while (std::getline(in, line)) has_csv = has_csv || line.starts_with("text/csv");
  if (!has_csv) GTEST_SKIP() << "the system table has no text/csv";
  Write(root_ + "/data.csv", "a,b\n");
  // The expected type shows that "; charset=utf-8" is appended to a text type taken from the
  // table.
  EXPECT_EQ(Get(FileServer(root_), "/data.csv").headers().Get("Content-Type"), "text/csv; charset=utf-8");
}

}  // namespace
}  // namespace modulon::http

namespace modulon::http {
namespace {

// Browsers revalidate every file (no-cache) and get 304 while it is unchanged;
// a changed file is read again, not served from memory.
TEST_F(FileServerTest, ConditionalRequestsAndChangedFiles) {
  // The first plain GET supplies the validators that the later conditional requests send back.
  Handler h = FileServer(root_);
  const auto first = Get(h, "/app.js");
  ASSERT_EQ(first.status(), 200);
  const std::string etag(first.headers().Get("ETag"));
  const std::string modified(first.headers().Get("Last-Modified"));
  // The ETag must be a quoted string with at least one character between the quotes.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  // With no-cache, browsers revalidate every time, which is what makes the 304 cases matter.
  EXPECT_EQ(first.headers().Get("Cache-Control"), "no-cache");

  // A weak "W/" form, a list containing the tag, and "*" all match. If-Modified-Since equal to the
  // file's time gives 304 and an older time gives 200. A mismatching If-None-Match overrides a
  // matching If-Modified-Since. A POST ignores the conditions.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-None-Match", etag}}, 304},
      {"HEAD", {{"If-None-Match", etag}}, 304},
      {"GET", {{"If-None-Match", "W/" + etag}}, 304},
      {"GET", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-Modified-Since", modified}}, 304},
      {"GET", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
      // If-None-Match, when sent, decides alone.
      {"GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
      {"POST", {{"If-None-Match", etag}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers[0].second);
    Request r;
    r.method = c.method;
    r.path = r.target = "/app.js";
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    BufferedResponse w;
    h(r, w);
    EXPECT_EQ(w.status(), c.status);
    // The ETag is sent on 304 answers too, and a 304 has an empty body.
    EXPECT_EQ(w.headers().Get("ETag"), etag);
    EXPECT_EQ(w.body(), c.status == 304 ? "" : "console.log(1)");
  }

  Write(root_ + "/app.js", "console.log(22)");
  // Moving the modification time 5 seconds forward makes it differ from the first read even when
  // both writes fall in the same second.
  fs::last_write_time(root_ + "/app.js", fs::last_write_time(root_ + "/app.js") + std::chrono::seconds(5));
  const auto changed = Get(h, "/app.js");
  EXPECT_EQ(changed.body(), "console.log(22)");
  EXPECT_NE(changed.headers().Get("ETag"), etag);
}

}  // namespace
}  // namespace modulon::http
