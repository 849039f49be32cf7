// Memory per launched session: N signed launches of N different users, each
// with a stored token (so the launch fills the session with the token too),
// through the LTI handler into one session store. Prints the growth of the
// heap in use (mallinfo2) and of the resident set, divided by N:
//
//   session_bench [N]        (10000 by default)
//
// The nonce store's clock moves on with every launch, so that each launch's
// nonce is forgotten by the next one and only the sessions stay.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/time.h"
#include "http/response.h"
#include "lti/handler.h"
#include "mocks/mock_datastore.h"
#include "oauthsign/launch.h"

using namespace modulon;

namespace {

constexpr char kKey[] = "bench-key";
constexpr char kSecret[] = "bench-secret";

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto ds = std::make_shared<::testing::NiceMock<modulon::testing::MockDatastore>>();
  ON_CALL(*ds, Token(::testing::_))
      .WillByDefault(
          ::testing::Return(oauth2::Token{.AccessToken = "access-token-of-some-forty-characters-xx",
                                          .TokenType = "Bearer",
                                          .RefreshToken = "refresh-token-of-some-forty-characters-x",
                                          .Expiry = FromCivilUTC(2031, 2, 3, 4, 5, 6, 500000000)}));
  auto store = std::make_shared<session::MemorySessionStore>();
  // Launches 1000 s apart by the nonce store's clock, so that its window
  // keeps few nonces; the sessions age by the real clock.
  auto clock = std::make_shared<ManualClock>(Time::FromUnix(1700000000));
  auto nonces = std::make_shared<oauth::NonceStore>(clock);
  auto conf = std::make_shared<const oauth2::Client>(oauth2::Config{}, nullptr);
  lti::Handler handler(store, kKey, kSecret, "bench-salt-0123456789", conf, ds, "", nullptr, nonces);

  const auto launch = [&](int i) {
    clock->Advance(std::chrono::seconds(1000));
    http::Request r =
        modulon::testing::SignedLaunchRequest({{"lti_message_type", "basic-lti-launch-request"},
                                               {"lti_version", "LTI-1p0"},
                                               {"custom_canvas_user_id", std::to_string(100000 + i)},
                                               {"custom_canvas_course_id", "4711"},
                                               {"custom_canvas_api_domain", "canvas.example.edu"},
                                               {"user_id", fmt::format("{:040x}", i)},
                                               {"roles", "Learner"},
                                               {"context_label", "DA2005"},
                                               {"context_title", "Programmeringsteknik"}},
                                              kKey, kSecret, fmt::format("nonce-{}", i), clock->Now().unix);
    http::BufferedResponse w;
    handler.Launch(r, w);
    if (w.status() != 303) {
      std::fprintf(stderr, "launch %d answered %d: %s\n", i, w.status(), w.body().c_str());
      std::exit(1);
    }
  };
  launch(-1);  // the first launch allocates what every later one reuses

  const size_t heap0 = HeapInUse();
  const long rss0 = ResidentBytes();
  for (int i = 0; i < n; ++i) launch(i);
  const size_t heap1 = HeapInUse();
  const long rss1 = ResidentBytes();
  if (store->Size() != static_cast<size_t>(n) + 1) {
    std::fprintf(stderr, "expected %d sessions, found %zu\n", n + 1, store->Size());
    return 1;
  }
  std::printf("sessions %d\nheap_bytes_per_session %.1f\nrss_bytes_per_session %.1f\n", n,
              static_cast<double>(heap1 - heap0) / n, static_cast<double>(rss1 - rss0) / n);
  return 0;
}
