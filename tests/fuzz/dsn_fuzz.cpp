// Data source names (datastore/dsn.h): whatever parses describes a
// connection that can be made, with names safe to put into SQL text.
#include <algorithm>
#include <limits>
#include <string>

#include "check.h"
#include "datastore/dsn.h"

using namespace modulon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  auto dsn = datastore::ParseDSN(text);
  if (!dsn) {
    FUZZ_CHECK(dsn.error().message.starts_with("invalid DSN: "));
  } else {
    const datastore::DSN& d = *dsn;
    if (d.net == "unix") {
      FUZZ_CHECK(!d.socket.empty());
    } else {
      FUZZ_CHECK(d.net == "tcp" || d.net == "tcp4" || d.net == "tcp6");
      FUZZ_CHECK(!d.host.empty());
      FUZZ_CHECK(d.port <= 65535);
    }
    FUZZ_CHECK(datastore::IsPlainIdentifier(d.charset));
    FUZZ_CHECK(d.collation.empty() || datastore::IsPlainIdentifier(d.collation));
    for (const auto& [name, value] : d.vars) FUZZ_CHECK(datastore::IsPlainIdentifier(name));
  }

  // The durations of the time limits: a whole number of milliseconds, its
  // sign that of the text; as a time limit, the duration in whole seconds
  // rounded up, or the longest limit there is.
  auto ms = datastore::ParseDuration(text);
  if (ms && *ms != 0) FUZZ_CHECK((*ms < 0) == text.starts_with('-'));
  if (ms && *ms >= 0 && text.find_first_of("&/?") == std::string_view::npos) {
    auto limited = datastore::ParseDSN("/db?readTimeout=" + std::string(text));
    FUZZ_CHECK(limited);
    const int64_t seconds = (*ms + 999) / 1000;
    FUZZ_CHECK(limited->readTimeout == std::min<int64_t>(seconds, std::numeric_limits<unsigned>::max()));
  }
  return 0;
}
