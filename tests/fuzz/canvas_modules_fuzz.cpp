// The Canvas module and module item readers (canvas/canvas.h), answered by
// an in-process client with the fuzzer's bytes: the first line is the Link
// header of the answer, the rest its body. The first few requests get that
// answer, later ones an empty last page, so a "next" link that keeps pointing
// back still ends quickly.
#include <boost/url/parse.hpp>
#include <string>

#include "canvas/canvas.h"
#include "check.h"
#include "common/text.h"

using namespace modulon;

namespace {

constexpr std::string_view kBase = "https://canvas.example.edu/api/v1";
constexpr int kAnsweredRequests = 3;

class ScriptedCanvas : public httpclient::Doer {
 public:
  ScriptedCanvas(std::string_view link, std::string_view body) : link_(link), body_(body) {}

  Result<httpclient::Response> Do(const httpclient::Request& req) override {
    // The user's token goes to the configured Canvas and nowhere else.
    auto u = boost::urls::parse_uri(req.url);
    FUZZ_CHECK(u.has_value());
    FUZZ_CHECK(EqualFold(u->scheme(), "https"));
    FUZZ_CHECK(EqualFold(u->encoded_host(), "canvas.example.edu"));
    FUZZ_CHECK(!u->has_port() || u->port_number() == 443);
    FUZZ_CHECK(!u->has_userinfo());

    httpclient::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    if (requests_++ < kAnsweredRequests) {
      r.headers.emplace_back("Link", link_);
      r.body = body_;
    } else {
      r.body = "[]";
    }
    return r;
  }

 private:
  std::string link_;
  std::string body_;
  int requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Bytes(data, size);
  const std::string_view link = fuzz::Next(input);

  canvas::Client modulesClient{std::string(kBase), std::make_shared<ScriptedCanvas>(link, input)};
  auto modules = modulesClient.Modules(7);
  if (modules) {
    // Every module comes with its items, read along or fetched separately.
    for (const auto& m : *modules) FUZZ_CHECK(m.Items.has_value());
  }

  canvas::Client itemsClient{std::string(kBase), std::make_shared<ScriptedCanvas>(link, input)};
  (void)itemsClient.ModuleItems(7, 11);
  return 0;
}
