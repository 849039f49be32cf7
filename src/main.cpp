// Start-up: configuration, datastore, shared objects and the route table, then
// HTTPS on port 443 until the server fails or SIGTERM or SIGINT stops it.
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <span>

#include "app.h"
#include "common/log.h"
#include "config/config.h"
#include "datastore/mysql.h"
#include "http/plain_server.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "ops/command.h"

using namespace modulon;

namespace {
// How long requests in progress may take to finish after SIGTERM or SIGINT.
constexpr std::chrono::seconds kStopGrace{30};
}  // namespace

int main(int argc, char** argv) {
  // With arguments, one of the commands beside the service (ops/command.h).
  if (argc > 1) return ops::RunCommand(std::span(argv + 1, argc - 1), std::cout, std::cerr);

  // A peer that goes away mid-write must cost that write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that every thread leaves them to it.
  app::StopSignals stopSignals;
  app::KeepFreedMemory();
  auto conf = config::ReadConfig("modulon.json");
  if (!conf) {
    Logf("error reading config file: {}", conf.error().message);
    return 1;
  }
  // Without a consumer secret anyone could sign launches (the signing key
  // would be "&"); without a salt session identifiers could be computed.
  for (const auto& [name, value] : {std::pair{"oauth.consumer_key", &conf->OAuth.ConsumerKey},
                                    std::pair{"oauth.consumer_secret", &conf->OAuth.ConsumerSecret},
                                    std::pair{"session.salt", &conf->Session.Salt}}) {
    if (value->empty()) {
      Logf("error reading config file: {} is missing", name);
      return 1;
    }
  }
  if (conf->Session.Salt.size() < app::kMinSaltLength) {
    Logf("warning: session.salt is shorter than {} characters: session identifiers can be guessed",
         app::kMinSaltLength);
  }
  auto tokenKey = app::ParseTokenKey(conf->DB.TokenKey);
  if (!tokenKey) {
    Logf("error reading config file: {}", tokenKey.error().message);
    return 1;
  }
  if (!*tokenKey) {
    Log("warning: db.token_key is not set: Canvas tokens are stored in the database in plain text");
  }

  auto store = datastore::Open(conf->DB.URN, *tokenKey);
  if (!store) {
    Logf("failed to open datastore: {}", store.error().message);
    return 1;
  }

  // One transport, and so one connection cache, for Canvas and its token endpoint.
  auto transport = std::make_shared<httpclient::Client>();
  std::shared_ptr<datastore::MySQL> db(std::move(*store));
  app::ServiceMetrics metrics;
  auto service = app::BuildService(*conf, db, transport, "web/static", SystemClock(), &metrics);

  http::ServerOptions opts;
  opts.port = 443;
  opts.certPath = conf->HTTPS.CertPath;
  opts.keyPath = conf->HTTPS.KeyPath;
  opts.pathBodyLimits = service->bodyLimits;
  http::Server server(opts, service->handler);
  app::AddServiceGauges(metrics, *service, *db, [&server] { return server.OpenConnections(); });

  // Health and metrics for the operator, on an address of their own.
  std::optional<http::PlainServer> ops;
  if (!conf->Ops.Listen.empty()) {
    ops.emplace(app::OpsHandler(metrics.registry, [db] { return db->Ping(); }));
    if (auto st = ops->Listen(conf->Ops.Listen); !st) {
      Logf("failed to start the ops listener: {}", st.error().message);
      return 1;
    }
    ops->Start();
  }

  if (auto st = server.Listen(); !st) {
    Log(st.error().message);
    return 0;
  }
  app::NotifyReady();
  Log(stopSignals.Serve(server, kStopGrace));
  return 0;
}
