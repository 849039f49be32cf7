#pragma once
// The running service's shared objects and its route table, built once at
// start-up (main) and by the end-to-end tests and benchmarks the same way.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "config/config.h"
#include "datastore/datastore.h"
#include "datastore/mysql.h"
#include "http/router.h"
#include "http/server.h"
#include "httpclient/httpclient.h"
#include "lti/handler.h"
#include "oauth2/oauth2.h"
#include "servicemetrics.h"
#include "session/memsession.h"

namespace modulon::app {

// Shorter salts leave the session identifiers within reach of guessing, since
// the other hashed values come from the launch and are no secret.
inline constexpr size_t kMinSaltLength = 16;

struct Service {
  std::shared_ptr<session::MemorySessionStore> sessions;
  std::shared_ptr<oauth::NonceStore> nonces;
  std::shared_ptr<const oauth2::Client> oauth2Conf;
  std::unique_ptr<lti::Handler> lti;
  std::unique_ptr<api::API> api;
  http::Router root;
  // The root router behind the clean-path redirect, and which of its
  // requests may block: what the server serves.
  http::ServerHandler handler;
  // Body caps of single routes, for the server's options.
  std::vector<std::pair<std::string, size_t>> bodyLimits;
};

// Mounts "/lti/", "/api/", then the static directories "/sv/", "/en/" and "/"
// from staticRoot ("web/static" relative to the working directory in service).
// Every part that reads the time reads it from clock. With metrics, every
// answer and every request to Canvas is counted there.
std::unique_ptr<Service> BuildService(const config::Config& conf, std::shared_ptr<datastore::Datastore> store,
                                      std::shared_ptr<httpclient::Doer> transport,
                                      const std::string& staticRoot = "web/static",
                                      std::shared_ptr<const Clock> clock = SystemClock(),
                                      ServiceMetrics* metrics = nullptr);

// The gauges and counters read from the parts themselves when the metrics
// are written: sessions, stored nonces, open connections, the database
// pool's work and connections, deleted tokens and the build.
void AddServiceGauges(ServiceMetrics& m, const Service& s, const datastore::MySQL& db,
                      std::function<size_t()> openConnections);

// Keeps freed memory in the allocator for the next request: answers of a
// few hundred kilobytes (a module list) would otherwise be mapped afresh
// and returned to the system on every request, and each page touched again
// costs a fault. Call once at start, before the threads.
void KeepFreedMemory();

// SIGTERM and SIGINT, taken by a thread of their own. The constructor blocks
// both in the calling thread and so in every thread started after it:
// construct it first in main, before any other thread starts. A signal that
// comes while Serve runs starts the server's graceful Shutdown; a second
// one, or one before or after Serve, ends the process at once with status
// 128 + the signal's number (a handler still in MySQL or Canvas included).
class StopSignals {
 public:
  StopSignals();
  // Runs server.Serve(); returns the line to log: how the stop went, or the
  // server's error when no signal stopped it.
  std::string Serve(http::Server& server, std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the waiting thread, which is never joined
};

// Tells systemd (Type=notify) that the service is ready: call once the port
// is bound, before serving. Does nothing when not started by systemd
// (NOTIFY_SOCKET unset) or when built without libsystemd.
void NotifyReady();

// db.token_key: empty means no key; otherwise exactly 64 hexadecimal digits,
// not all of them zero.
Result<std::optional<crypto::AESKey>> ParseTokenKey(std::string_view hex);

}  // namespace modulon::app
