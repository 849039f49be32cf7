// Whole requests as a client sends them (http/server.h ServeBytes): the
// HTTP/1.1 parsing and framing checks of the server, the clean-path redirect
// and the service's route table as main builds it, with a database and a
// Canvas that fail every call. The answers must be well-formed whatever
// the bytes were.
#include <string>

#include "app.h"
#include "check.h"
#include "http/form.h"
#include "http/router.h"
#include "http/server.h"

using namespace modulon;

namespace {

// Every call fails, as a database that cannot be reached.
class UnreachableDatastore : public datastore::Datastore {
 public:
  Result<oauth2::Token> Token(const std::string&) override { return Down(); }
  Status TokenSave(const std::string&, const std::string&, const std::string&, const std::string&,
                   Time) override {
    return Down();
  }
  Status TokenDelete(const std::string&) override { return Down(); }
  Result<datastore::Activity> ActivityByModuleItemID(int64_t) override { return Down(); }
  Result<std::vector<datastore::Category>> CategoriesByActivityID(int64_t) override { return Down(); }
  Status ActivityAdd(int64_t, int64_t) override { return Down(); }
  Status ActivityVisibleSave(int64_t, bool) override { return Down(); }
  Status ActivityStartStopSave(int64_t, std::optional<Time>, std::optional<Time>) override { return Down(); }
  Status ActivityEstimatedSave(int64_t, std::optional<float>) override { return Down(); }
  Status ActivityCategoryAdd(int64_t, int64_t) override { return Down(); }
  Status ActivityCategoryRemove(int64_t, int64_t) override { return Down(); }
  Result<datastore::Instruction> InstructionByModuleID(int64_t) override { return Down(); }
  Status InstructionSave(int64_t, std::optional<std::string>) override { return Down(); }
  Result<datastore::ActivityUser> ActivityUserByModuleItemID(int64_t, int64_t) override { return Down(); }
  Status ActivityUserEstimatedSave(int64_t, int64_t, std::optional<float>) override { return Down(); }
  Status CalendarImportSave(int64_t, int64_t) override { return Down(); }
  Result<datastore::Planning> PlanningByCourseID(int64_t) override { return Down(); }
  Status PlanningActiveSave(int64_t, bool) override { return Down(); }
  Result<std::vector<datastore::Category>> Categories() override { return Down(); }

 private:
  static std::unexpected<Error> Down() { return Fail("database is down"); }
};

class UnreachableCanvas : public httpclient::Doer {
 public:
  Result<httpclient::Response> Do(const httpclient::Request& req) override {
    return Fail("Get \"" + req.url + "\": connection refused");
  }
};

struct Fixture {
  Fixture() {
    config::Config conf;
    conf.OAuth.ConsumerKey = "modulon";
    conf.OAuth.ConsumerSecret = "fuzz-secret";
    conf.Canvas.BaseURL = "https://canvas.example.edu/api/v1";
    conf.Canvas.ClientID = "client";
    conf.Canvas.ClientSecret = "secret";
    conf.Canvas.AuthURL = "https://canvas.example.edu/login/oauth2/auth";
    conf.Canvas.TokenURL = "https://canvas.example.edu/login/oauth2/token";
    conf.Canvas.RedirectURL = "https://modulon.example.org/lti/checkOAuth2";
    conf.Session.Salt = "salt";
    // 2024-01-01T00:00:00Z, the time of the signed launch among the seeds.
    service = app::BuildService(conf, std::make_shared<UnreachableDatastore>(),
                                std::make_shared<UnreachableCanvas>(), MODULON_SOURCE_DIR "/web/static",
                                std::make_shared<ManualClock>(Time{1704067200, 0, 0}));
    opts.pathBodyLimits = service->bodyLimits;
    // Small caps, so that the fuzzer reaches them with short inputs.
    opts.maxHeaderBytes = 2048;
    opts.maxBodyBytes = 4096;
    opts.maxTargetBytes = 512;
  }

  std::unique_ptr<app::Service> service;
  http::ServerOptions opts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const auto answers = http::ServeBytes(f.opts, f.service->handler, fuzz::Bytes(data, size));
  for (size_t i = 0; i < answers.size(); ++i) {
    const http::Exchange& a = answers[i];
    FUZZ_CHECK(a.status >= 100 && a.status <= 599);
    // Nothing is answered after an answer that closes the connection.
    if (!a.keepAlive) FUZZ_CHECK(i + 1 == answers.size());
    if (a.status == 204 || a.status == 304) FUZZ_CHECK(a.body.empty());
    if (a.status == 301) {
      const std::string_view location = a.headers.Get("Location");
      const std::string_view path = location.substr(0, location.find('?'));
      if (path.starts_with('/')) {
        // The clean-path redirect leads to a path of this site, in clean form.
        FUZZ_CHECK(!path.starts_with("//"));
        auto decoded = http::PercentDecode(path, false);
        FUZZ_CHECK(decoded && http::CleanPath(*decoded) == *decoded);
      } else {
        // The file server adds the closing slash to the directory's own name.
        FUZZ_CHECK(path.size() > 1 && path.find('/') == path.size() - 1);
      }
    }
  }
  return 0;
}
