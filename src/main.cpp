// Start-up: configuration, shared objects, the route table, then HTTPS on
// port 443 until the server fails.
#include <cstdlib>

#include "common/log.h"
#include "config/config.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static.h"
#include "loggermw.h"
#include "session/memsession.h"

using namespace modulon;

namespace {
// Shorter salts leave the session identifiers within reach of guessing, since
// the other hashed values come from the launch and are no secret.
constexpr size_t kMinSaltLength = 16;
}  // namespace

int main() {
  auto conf = config::ReadConfig("modulon.json");
  if (!conf) {
    Logf("error reading config file: {}", conf.error().message);
    return 1;
  }
  if (conf->Session.Salt.empty()) {
    Log("error reading config file: session.salt is missing");
    return 1;
  }
  if (conf->Session.Salt.size() < kMinSaltLength) {
    Logf("warning: session.salt is shorter than {} characters: session identifiers can be guessed",
         kMinSaltLength);
  }

  // Shared for the life of the process; the datastore opens before them.
  [[maybe_unused]] session::MemorySessionStore sessions;

  // Entries are tried in this order; the sub-routers pass what none of their
  // routes takes on to the static directories.
  http::Router root;
  root.Use([](http::Handler next) { return LoggerMW(std::move(next)); });
  [[maybe_unused]] http::Router& lti_router = root.Subrouter("/lti/");
  [[maybe_unused]] http::Router& api_router = root.Subrouter("/api/");
  root.PathPrefix("/sv/", http::FileServer("web/static/sv", "/sv/"));
  root.PathPrefix("/en/", http::FileServer("web/static/en", "/en/"));
  root.PathPrefix("/", http::FileServer("web/static/en"));

  http::Handler handler =
      http::CleanPathMux([&root](http::Request& r, http::ResponseWriter& w) { root.ServeHTTP(r, w); });

  http::ServerOptions opts;
  opts.port = 443;
  opts.cert_path = conf->HTTPS.CertPath;
  opts.key_path = conf->HTTPS.KeyPath;
  http::Server server(opts, handler);
  if (auto st = server.Listen(); !st) {
    Log(st.error().message);
    return 0;
  }
  Log(server.Serve().message);
  return 0;
}
