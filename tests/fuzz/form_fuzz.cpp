// Query and form text (http/form.h): strict and lenient parsing agree, and a
// parsed form encoded again parses to the same pairs.
#include <string>

#include "check.h"
#include "http/form.h"
#include "httpclient/httpclient.h"

using namespace modulon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);

  for (bool plusIsBlank : {false, true}) {
    auto decoded = http::PercentDecode(text, plusIsBlank);
    if (decoded) {
      FUZZ_CHECK(decoded->size() <= text.size());
      // Escaping every byte and decoding again gives the same bytes.
      auto again = http::PercentDecode(httpclient::QueryEscape(*decoded), true);
      FUZZ_CHECK(again && *again == *decoded);
    } else {
      FUZZ_CHECK(text.find('%') != std::string_view::npos);
    }
  }

  const http::Values lenient = http::ParseQueryLenient(text);
  auto strict = http::ParseQuery(text);
  if (strict) {
    // With nothing malformed, skipping malformed pairs changes nothing.
    FUZZ_CHECK(strict->pairs() == lenient.pairs());
  }
  const auto& pairs = lenient.pairs();
  for (size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(lenient.Has(pairs[i].first));
    bool first = true;
    for (size_t j = 0; j < i; ++j) first = first && pairs[j].first != pairs[i].first;
    if (first) FUZZ_CHECK(lenient.Get(pairs[i].first) == pairs[i].second);
  }
  for (std::string_view name : lenient.Names()) FUZZ_CHECK(lenient.Has(name));

  // Written out in pair order, the lenient result parses strictly to itself.
  std::string written;
  for (const auto& [name, value] : lenient.pairs()) {
    if (!written.empty()) written += '&';
    written += httpclient::QueryEscape(name) + "=" + httpclient::QueryEscape(value);
  }
  auto reparsed = http::ParseQuery(written);
  FUZZ_CHECK(reparsed);
  // Empty pairs are skipped, so a pair of an empty name and value comes back
  // as "=" and is kept: the pairs are the same.
  FUZZ_CHECK(reparsed->pairs() == lenient.pairs());
  return 0;
}
