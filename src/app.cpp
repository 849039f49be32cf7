/*
 * Wires the running service together and handles its start and stop. BuildService creates the
 * shared session and nonce stores and the OAuth2 client, hands them to the LTI and API handlers,
 * and mounts their routes ahead of the static front end. AddServiceGauges then exposes counts read
 * live from those same objects. StopSignals turns SIGTERM or SIGINT into a graceful server
 * shutdown and reports how it ended. KeepFreedMemory, NotifyReady and ParseTokenKey are start-up
 * helpers for the allocator, systemd and the token key setting.
 */
#include "app.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#ifdef MODULON_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <algorithm>
#include <boost/url/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http/static.h"
#include "loggermw.h"

namespace modulon::app {

namespace {

// The scheme, host and port of an absolute URL; "" when it has none.
std::string Origin(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // A relative URL, or one with no host, yields "", and the caller then adds no frame ancestor.
  if (!u || !u->has_authority() || u->host().empty()) return "";
  return std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
}

// The front end's files carry the headers such a page should have: scripts,
// styles, fonts and requests only from this service; framed only by Canvas;
// no Referer, since the page's address may hold the session identifier.
http::Handler WithPageHeaders(http::Handler next, const std::string& canvasBaseURL) {
  std::string ancestors = "'self'";
  // With no usable Canvas base URL, only this service itself may frame the pages.
  if (const std::string canvas = Origin(canvasBaseURL); !canvas.empty()) ancestors += " " + canvas;
  const std::string csp =
      "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
      "form-action 'self'; frame-ancestors " +
      ancestors;
  // The policy string is built once here and captured by the handler, not rebuilt on each request.
  return [next = std::move(next), csp](http::Request& r, http::ResponseWriter& w) {
    w.Header().Set("Content-Security-Policy", csp);
    w.Header().Set("Referrer-Policy", "no-referrer");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(r, w);
  };
}

}  // namespace

std::unique_ptr<Service> BuildService(const config::Config& conf, std::shared_ptr<datastore::Datastore> store,
                                      std::shared_ptr<httpclient::Doer> transport,
                                      const std::string& staticRoot, std::shared_ptr<const Clock> clock,
                                      ServiceMetrics* metrics) {
  // Wrapped before any client below receives transport, so the OAuth2 client, the LTI handler and
  // the API all send their Canvas requests through the meter.
  if (metrics) transport = MeterCanvas(std::move(transport), *metrics, conf.Canvas.TokenURL);
  auto s = std::make_unique<Service>();
  // One session store and one nonce store serve both the LTI and the API handlers, so the API
  // finds the session made at launch.
  s->nonces = std::make_shared<oauth::NonceStore>(clock);
  s->sessions = std::make_shared<session::MemorySessionStore>(clock);
  s->oauth2Conf = std::make_shared<const oauth2::Client>(
      oauth2::Config{conf.Canvas.ClientID, conf.Canvas.ClientSecret, conf.Canvas.AuthURL,
                     conf.Canvas.TokenURL, conf.Canvas.RedirectURL, oauth2::CanvasScopes()},
      transport, clock);
  s->lti = std::make_unique<lti::Handler>(s->sessions, conf.OAuth.ConsumerKey, conf.OAuth.ConsumerSecret,
                                          conf.Session.Salt, s->oauth2Conf, store, conf.Canvas.BaseURL,
                                          transport, s->nonces, std::make_shared<lti::AuthStates>(clock));
  s->api =
      std::make_unique<api::API>(s->sessions, store, s->oauth2Conf, conf.Canvas.BaseURL, transport, clock);

  // Entries are tried in this order; the sub-routers pass what none of their
  // routes takes on to the static directories.
  s->root.Use([clock](http::Handler next) { return LoggerMW(std::move(next), clock); });
  s->lti->RegisterRoutes(s->root.Subrouter("/lti/"));
  s->api->RegisterRoutes(s->root.Subrouter("/api/"));
  const auto files = [&](const std::string& dir, std::string strip) {
    return WithPageHeaders(http::FileServer(staticRoot + dir, std::move(strip)), conf.Canvas.BaseURL);
  };
  // The files are kept in memory and checked by a stat: nothing to wait for.
  s->root.PathPrefix("/sv/", files("/sv", "/sv/")).Inline();
  s->root.PathPrefix("/en/", files("/en", "/en/")).Inline();
  // The catch-all prefix comes last so that /sv/ and /en/ match first; it serves the English files
  // without stripping anything from the path.
  s->root.PathPrefix("/", files("/en", "")).Inline();

  // Only the launch route gets a body cap of its own.
  s->bodyLimits = {{"/lti/launch", lti::kMaxLaunchBody}};

  // The handlers keep a raw pointer to s->root, so the Service must outlive s->handler. Being held
  // by unique_ptr, root keeps a fixed address.
  const http::Router* root = &s->root;
  http::Handler served =
      http::CleanPathMux([root](http::Request& r, http::ResponseWriter& w) { root->ServeHTTP(r, w); });
  // Metering wraps the clean-path step, so requests answered by its redirect are counted too.
  if (metrics) served = MeterRequests(std::move(served), *metrics);
  s->handler = http::ServerHandler(
      std::move(served), http::CleanPathBlocks([root](const http::Request& r) { return root->Blocks(r); }));
  return s;
}

void AddServiceGauges(ServiceMetrics& m, const Service& s, const datastore::MySQL& db,
                      std::function<size_t()> openConnections) {
  auto& r = m.registry;
  // Each gauge reads its value when the metrics are written, not when it is registered.
  r.AddGauge("modulon_http_open_connections", "Client connections open now.",
             [open = std::move(openConnections)] { return static_cast<double>(open()); });
  r.AddGauge("modulon_sessions", "Sessions kept in memory.",
             [sessions = s.sessions] { return static_cast<double>(sessions->Size()); });
  r.AddGauge("modulon_lti_nonces", "Launch nonces kept to refuse replays.",
             [nonces = s.nonces] { return static_cast<double>(nonces->Size()); });
  // db is captured by reference, so it must outlive the registry; otherwise writing the metrics
  // reads a destroyed object.
  r.AddCounterRead("modulon_db_statements_total", "Statements executed on the database.",
                   [&db] { return static_cast<double>(db.Stats().statements); });
  r.AddCounterRead("modulon_db_errors_total", "Database operations that failed.",
                   [&db] { return static_cast<double>(db.Stats().errors); });
  // One Stats call feeds both labels, so in_use and idle come from the same moment.
  r.AddGauge("modulon_db_connections", "Pooled database connections, by state.", {"state"}, [&db] {
    const auto st = db.Stats();
    return std::vector<std::pair<std::vector<std::string>, double>>{
        {{"in_use"}, static_cast<double>(st.inUse)}, {{"idle"}, static_cast<double>(st.idle)}};
  });
  r.AddCounterRead("modulon_token_revocations_total",
                   "Stored Canvas tokens deleted because Canvas refused to renew them.",
                   [&db] { return static_cast<double>(db.TokensDeleted()); });
  // The value is a constant 1; the build's facts are carried in the labels.
  r.AddGauge("modulon_build_info", "The build: its version and compiler.", {"version", "compiler"}, [] {
    return std::vector<std::pair<std::vector<std::string>, double>>{
        {{MODULON_VERSION, fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)}, 1}};
  });
}

// Guarded by mu and shared by Serve and the signal thread.
struct StopSignals::State {
  std::mutex mu;
  http::Server* server = nullptr;  // set while Serve runs
  std::chrono::milliseconds grace{0};
  int signal = 0;  // the one that started the Shutdown
};

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals are blocked rather than handled, so sigwait below receives them, and threads
  // started later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // It would only wake for a signal: detached, it ends with the process.
  std::thread([state = state_, set] {
    for (;;) {
      int sig = 0;
      // A failed sigwait simply waits again.
      if (sigwait(&set, &sig) != 0) continue;
      std::lock_guard lock(state->mu);
      // A second signal, or one while no Serve runs, exits at once. SIGTERM (15) gives status 143,
      // without destructors or atexit handlers.
      if (state->signal != 0 || state->server == nullptr) std::_Exit(128 + sig);
      state->signal = sig;
      // Called with the lock held, so Serve cannot clear server between the check and the call.
      state->server->Shutdown(state->grace);
    }
  }).detach();
}

std::string StopSignals::Serve(http::Server& server, std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(state_->mu);
    state_->server = &server;
    state_->grace = grace;
  }
  auto err = server.Serve();
  std::lock_guard lock(state_->mu);
  state_->server = nullptr;
  // No signal was seen: the server stopped on its own, and its error message is the line to log.
  if (state_->signal == 0) return err.message;
  const char* name = state_->signal == SIGTERM ? "SIGTERM" : "SIGINT";
  const size_t cutOff = server.CutOff();
  if (cutOff == 0) return fmt::format("stopped on {}: every request finished", name);
  // A 10000 ms grace with 2 connections cut reads "stopped on SIGTERM: 10 s passed, 2 connections
  // cut off".
  return fmt::format("stopped on {}: {:g} s passed, {} connection{} cut off", name,
                     std::chrono::duration<double>(grace).count(), cutOff, cutOff == 1 ? "" : "s");
}

void KeepFreedMemory() {
  // Allocations below 4 MiB come from the heap instead of their own mappings, so a freed module
  // list's memory is reused.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // Free space at the top of the heap is returned to the system only beyond 64 MiB.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void NotifyReady() {
#ifdef MODULON_WITH_SYSTEMD
  // Sent once the port is bound, so units ordered after modulon start only
  // when connections to it are accepted (held in the backlog until Serve).
  sd_notify(0, "READY=1");
#endif
}

Result<std::optional<crypto::AESKey>> ParseTokenKey(std::string_view hex) {
  // An empty setting means no key, which is not an error.
  if (hex.empty()) return std::optional<crypto::AESKey>{};
  auto raw = crypto::HexDecode(hex);
  // Text that is not hex and a decoded length other than the key's size fail alike, with the same
  // message.
  if (!raw || raw->size() != crypto::AESKey{}.size()) {
    return Fail("db.token_key must be 64 hexadecimal digits");
  }
  if (std::all_of(raw->begin(), raw->end(), [](char c) { return c == 0; })) {
    return Fail(
        "db.token_key is all zeros, the example's placeholder: set a random key (openssl rand -hex 32)");
  }
  crypto::AESKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return std::optional<crypto::AESKey>(key);
}

}  // namespace modulon::app
