// Data source names (datastore/dsn.h): whatever parses describes a
// connection that can be made, with names safe to put into SQL text.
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
  // sign that of the text.
  auto ms = datastore::ParseDuration(text);
  if (ms && *ms != 0) FUZZ_CHECK((*ms < 0) == text.starts_with('-'));
  return 0;
}
