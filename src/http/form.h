#pragma once
// Query and form-encoded body parameters.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace modulon::http {

class Values {
 public:
  void Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The distinct names, in first-seen order.
  std::vector<std::string_view> Names() const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding of one part of a URL or form; with plusIsBlank a '+' is a
// blank, as form encoding writes it. Malformed percent-encoding is an error.
Result<std::string> PercentDecode(std::string_view s, bool plusIsBlank);
// application/x-www-form-urlencoded text ('+' is a blank). Malformed
// percent-encoding is an error.
Result<Values> ParseQuery(std::string_view text);
// The same, skipping each malformed pair instead of failing the whole text:
// for a browser's return from another site, whose other pairs still count.
Values ParseQueryLenient(std::string_view text);
// The merged form: the form-encoded body's values first (for POST, PUT and
// PATCH with Content-Type application/x-www-form-urlencoded), then the URL
// query's. Other bodies, multipart included, contribute nothing.
Result<Values> ParseForm(const Request& r);

}  // namespace modulon::http
