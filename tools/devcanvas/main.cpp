// devcanvas: the local Canvas of the development stack. It serves the demo
// course of a JSON file on loopback, launches modulon from the course page
// and plays Canvas's OAuth2 and REST parts for it. See usage below.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "common/log.h"
#include "course.h"
#include "site.h"

using namespace modulon;

namespace {

// Printed to stdout for -h or --help, and to stderr after each command-line error.
constexpr char kUsage[] =
    "usage: devcanvas --listen ADDRESS:PORT --course FILE --launch-url URL\n"
    "                 --consumer-key KEY --consumer-secret SECRET\n"
    "                 --client-id ID --client-secret SECRET --redirect-url URL\n"
    "                 [--token-lifetime SECONDS] [--token-file FILE]\n"
    "\n"
    "  --listen           loopback address and port to serve plain HTTP on, e.g. 127.0.0.1:8900\n"
    "  --course           the demo course (JSON), read once at start\n"
    "  --launch-url       modulon's LTI launch URL, e.g. https://localhost/lti/launch\n"
    "  --consumer-key     LTI consumer key and secret that launches are signed with\n"
    "  --consumer-secret\n"
    "  --client-id        OAuth2 client (developer key) that the consent page and the\n"
    "  --client-secret    token endpoint accept\n"
    "  --redirect-url     the one redirect_uri allowed, e.g. https://localhost/lti/checkOAuth2\n"
    "  --token-lifetime   seconds an access token lives (default 3600)\n"
    "  --token-file       keeps the tokens issued, so that they work after a restart\n";

// Returns 2 so that a bad command line exits differently from a course file that cannot be read or
// an address that cannot be bound, which both exit with 1.
int Usage(const std::string& message) {
  std::fprintf(stderr, "devcanvas: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> required = {"--listen",        "--course",          "--launch-url",
                                             "--consumer-key",  "--consumer-secret", "--client-id",
                                             "--client-secret", "--redirect-url"};
  std::map<std::string, std::string> opts;
  // Each option takes exactly the next argument as its value, whatever it looks like: "--course
  // --listen" makes "--listen" the course file. Repeating an option is an error rather than
  // letting the last one win.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool known = a == "--token-lifetime" || a == "--token-file" ||
                       std::find(required.begin(), required.end(), a) != required.end();
    if (!known) return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    if (opts.contains(a)) return Usage(a + " given twice");
    opts[a] = argv[++i];
  }
  // opts[r] inserts an empty string for an absent key, so a missing option and one given as ""
  // both report "is missing".
  for (const auto& r : required) {
    if (opts[r].empty()) return Usage(r + " is missing");
  }

  devcanvas::Settings s;
  const std::string listen = opts["--listen"];
  // rfind splits at the last colon, so "[::1]:8900" gives the address "[::1]" and the port "8900".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen " + listen + ": ADDRESS:PORT expected");
  s.address = listen.substr(0, colon);
  // The size check leaves a bare "[]" alone. Otherwise the brackets are stripped, so "[::1]"
  // becomes "::1" for the loopback check below.
  if (s.address.size() > 2 && s.address.front() == '[' && s.address.back() == ']') {
    s.address = s.address.substr(1, s.address.size() - 2);
  }
  // This runs before the loopback check so that "localhost" passes it.
  if (s.address == "localhost") s.address = "127.0.0.1";
  // Anyone who reaches it can act as any user of the course.
  if (s.address != "::1" && !s.address.starts_with("127.")) {
    return Usage("--listen " + listen + ": a loopback address (127.0.0.1, localhost or [::1]) expected");
  }
  const std::string port = listen.substr(colon + 1);
  // The length limit of 5 digits keeps std::stoi in range, so "99999999999" is refused here
  // instead of throwing. "65536" is refused, and "0" is accepted, which asks for a free port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Usage("--listen " + listen + ": the port must be a number from 0 to 65535");
  }
  s.port = static_cast<uint16_t>(std::stoi(port));
  if (opts.contains("--token-lifetime")) {
    const std::string t = opts["--token-lifetime"];
    // At most 9 digits keeps std::stol in range. "0" and "000" are both refused by the zero test.
    // Without the flag, the lifetime stays at the 3600 set in Settings.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(t) == 0) {
      return Usage("--token-lifetime " + t + ": a positive number of seconds expected");
    }
    s.token_lifetime = std::stol(t);
  }
  s.tool = {opts["--launch-url"], opts["--consumer-key"], opts["--consumer-secret"]};
  // The base string is built with no parameters only to check the launch URL now. A bad URL then
  // stops the program at start instead of failing at every launch.
  if (auto base = devcanvas::SignatureBaseString(s.tool.launch_url, {}); !base) {
    return Usage("--launch-url: " + base.error().message);
  }
  s.client_id = opts["--client-id"];
  s.client_secret = opts["--client-secret"];
  s.redirect_url = opts["--redirect-url"];
  s.token_file = opts["--token-file"];
  s.observer = [](const testing::RecordedRequest& req, const testing::FakeCanvas::Reply& rep) {
    // The path only: queries and bodies carry codes, states and tokens.
    Logf("devcanvas: {} {} {} {}", req.method, req.Path(), rep.status, rep.body.size());
  };

  // The course is read once, so edits to the file take effect only after a restart.
  auto course = devcanvas::ReadCourseFile(opts["--course"]);
  if (!course) {
    std::fprintf(stderr, "devcanvas: bad course file: %s\n", course.error().message.c_str());
    return 1;
  }

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask is set before Site starts any threads, and new threads inherit it. SIGINT and SIGTERM
  // then stay pending for sigwait instead of killing the process through a server thread. Ignoring
  // SIGPIPE turns a write to a closed connection into an error return rather than a fatal signal.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Constructing Site binds and starts listening; it throws when the address cannot be bound.
  std::unique_ptr<devcanvas::Site> site;
  try {
    site = std::make_unique<devcanvas::Site>(std::move(*course), s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devcanvas: cannot listen on %s: %s\n", listen.c_str(), e.what());
    return 1;
  }
  Logf("devcanvas: serving {} on {}/courses/{}", site->course().name, site->origin(), site->course().id);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. Returning afterwards destroys site.
  sigwait(&stop, &sig);
  Logf("devcanvas: stopping on signal {}", sig);
  return 0;
}
