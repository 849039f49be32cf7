#pragma once
// `modulon check`: what a deployment's modulon.json gets wrong, found before
// the service meets it. One line per finding, starting with its level:
//
//   ok      certificate: CN=modulon.example.edu, expires 2027-01-31, 120 days left
//   warning db.token_key: not set: Canvas tokens are stored in the database in plain text
//   error   tables: missing activity_user, planning
//
// Secrets (consumer and client secret, salt, token key, database password)
// are never printed: a line says only whether they are set and well formed.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace modulon::ops {

// The tables of db/schema.sql.
inline constexpr std::string_view kTables[] = {
    "tokens", "activity", "activity_category", "activity_user", "category", "instruction", "planning"};

struct CheckEnv {
  // Carries the requests to Canvas; nullptr: a client with the time limits below.
  std::shared_ptr<httpclient::Doer> http;
  // For the certificate's remaining days.
  std::shared_ptr<const Clock> clock = SystemClock();
  // Bound of each database connect, read and write when db.urn sets none,
  // and of each request to Canvas (connect and answer).
  std::chrono::seconds timeout{10};
};

// Writes one line per finding to out; true when none is an error.
bool Check(const config::Config& conf, std::ostream& out, const CheckEnv& env = {});

// The same from the configuration file at path: a file that does not read is
// one error line.
bool CheckFile(const std::string& path, std::ostream& out, const CheckEnv& env = {});

}  // namespace modulon::ops
