/*
 * Reads a deployment's configuration and reports, one line at a time, what would stop the service
 * or weaken it. Check runs four sections in a fixed order: settings, the HTTPS certificate and
 * key, the database, and the Canvas URLs. Every section runs even when an earlier one found
 * errors. Each finding goes through one Report, which writes it and remembers whether any was an
 * error; that answer becomes Check's result. The database and Canvas sections take their time
 * limits and HTTP client from CheckEnv, and the certificate section takes its clock from it, so
 * tests can run the checks without the network or the real date.
 */
#include "ops/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "app.h"
#include "common/text.h"
#include "datastore/dsn.h"
#include "datastore/pool.h"

namespace modulon::ops {
namespace {

// A certificate this close to its end is worth a warning while there is
// still time to renew it.
constexpr long kCertificateWarnDays = 30;
// The path a redirect URL must end in. CheckRedirectURL requires it with no query or fragment
// after it.
constexpr std::string_view kRedirectPath = "/lti/checkOAuth2";

// Collects the findings. Only Error marks the run as failed, so warnings alone still let Check
// return true.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void Ok(std::string_view subject, std::string_view detail) { Line("ok", subject, detail); }
  void Warning(std::string_view subject, std::string_view detail) { Line("warning", subject, detail); }
  void Error(std::string_view subject, std::string_view detail) {
    failed_ = true;
    Line("error", subject, detail);
  }
  bool Failed() const { return failed_; }

 private:
  void Line(std::string_view level, std::string_view subject, std::string_view detail) {
    // The level is padded to eight columns so the subjects line up. "warning", the longest level,
    // has seven characters and still gets one space.
    out_ << fmt::format("{:<8}{}: {}\n", level, subject, detail);
  }
  std::ostream& out_;
  bool failed_ = false;
};

// ---- settings ----

void CheckSet(Report& r, std::string_view name, const std::string& value, std::string_view why) {
  // Only emptiness is tested here. Whether the value is right shows up only when Canvas or a
  // launch uses it.
  if (value.empty()) {
    r.Error(name, fmt::format("not set: {}", why));
  } else {
    r.Ok(name, "set");
  }
}

void CheckSettings(const config::Config& conf, Report& r) {
  CheckSet(r, "oauth.consumer_key", conf.OAuth.ConsumerKey, "no launch can be accepted");
  // Without it the signing key of every launch would be "&", known to all.
  CheckSet(r, "oauth.consumer_secret", conf.OAuth.ConsumerSecret, "anyone could sign launches");
  CheckSet(r, "canvas.client_id", conf.Canvas.ClientID, "Canvas cannot be asked for permission");
  CheckSet(r, "canvas.client_secret", conf.Canvas.ClientSecret, "Canvas cannot be asked for permission");

  // A short salt is a warning, not an error, so a deployment with one still passes the check.
  if (conf.Session.Salt.empty()) {
    r.Error("session.salt", "not set: session identifiers could be computed by anyone");
  } else if (conf.Session.Salt.size() < app::kMinSaltLength) {
    r.Warning("session.salt",
              fmt::format("set, but shorter than {} characters: session identifiers can be guessed",
                          app::kMinSaltLength));
  } else {
    r.Ok("session.salt", fmt::format("set, at least {} characters", app::kMinSaltLength));
  }

  // Three outcomes: an error for a malformed key, an empty value for no key (stored in plain
  // text), or a key.
  auto key = app::ParseTokenKey(conf.DB.TokenKey);
  if (!key) {
    // The message names the setting itself.
    std::string_view why = key.error().message;
    // The line's subject is already "db.token_key", so a leading copy of the name is cut from the
    // message so it is not printed twice.
    if (why.starts_with("db.token_key ")) why.remove_prefix(std::string_view("db.token_key ").size());
    r.Error("db.token_key", why);
  } else if (!*key) {
    r.Warning("db.token_key", "not set: Canvas tokens are stored in the database in plain text");
  } else {
    r.Ok("db.token_key", "set and well formed: Canvas tokens are stored encrypted");
  }
}

// ---- certificate and key ----

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ASN1TimeDeleter {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// The reason of the oldest queued OpenSSL error, and the queue emptied.
std::string OpenSSLReason() {
  // ERR_get_error takes the oldest queued error. Clearing the rest keeps them out of later
  // reports.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  // With no error queued, or none with a known reason, the text falls back to "no PEM data found".
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "no PEM data found";
}

// An encrypted key is refused rather than prompting for its pass phrase,
// as the server, which runs unattended, cannot be given one either.
int NoPassphrase(char*, int, int, void*) { return 0; }

Result<std::unique_ptr<BIO, BIODeleter>> OpenFile(const std::string& path) {
  // errno is reset so that a value left by an earlier call is not reported. If BIO_new_file fails
  // without setting errno, ENOENT is reported instead.
  errno = 0;
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    // The failed open queues an OpenSSL error. It is dropped here so that OpenSSLReason does not
    // later report it for a different read.
    ERR_clear_error();
    return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno ? errno : ENOENT)));
  }
  return bio;
}

Result<std::unique_ptr<X509, X509Deleter>> ReadCertificate(const std::string& path) {
  auto bio = OpenFile(path);
  if (!bio) return std::unexpected(std::move(bio.error()));
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio->get(), nullptr, NoPassphrase, nullptr));
  if (!cert) return Fail(fmt::format("{} holds no PEM certificate: {}", path, OpenSSLReason()));
  return cert;
}

Result<std::unique_ptr<EVP_PKEY, KeyDeleter>> ReadKey(const std::string& path) {
  auto bio = OpenFile(path);
  if (!bio) return std::unexpected(std::move(bio.error()));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(bio->get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Fail(fmt::format("{} holds no unencrypted PEM private key: {}", path, OpenSSLReason()));
  return key;
}

std::string SubjectText(X509* cert) {
  // X509_NAME_print_ex writes into a memory BIO, and BIO_get_mem_data exposes its bytes without a
  // terminating NUL. That is why the string is built from the returned length.
  std::unique_ptr<BIO, BIODeleter> mem(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(mem.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem.get(), &data);
  std::string subject(data, n > 0 ? static_cast<size_t>(n) : 0);
  return subject.empty() ? "no subject" : subject;
}

void CheckCertificate(const config::Config& conf, const Clock& clock, Report& r) {
  // Both paths are reported before returning, so a configuration missing both gets two error
  // lines.
  if (conf.HTTPS.CertPath.empty()) r.Error("https.cert_path", "not set: the server cannot start");
  if (conf.HTTPS.KeyPath.empty()) r.Error("https.key_path", "not set: the server cannot start");
  if (conf.HTTPS.CertPath.empty() || conf.HTTPS.KeyPath.empty()) return;

  // The server takes the first certificate of the file as its own.
  auto cert = ReadCertificate(conf.HTTPS.CertPath);
  if (!cert) {
    r.Error("certificate", cert.error().message);
  } else {
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert->get());
    std::tm end{};
    std::unique_ptr<ASN1_TIME, ASN1TimeDeleter> now(
        ASN1_TIME_set(nullptr, static_cast<time_t>(clock.Now().unix)));
    int days = 0, seconds = 0;
    if (!now || ASN1_TIME_to_tm(notAfter, &end) != 1 ||
        ASN1_TIME_diff(&days, &seconds, now.get(), notAfter) != 1) {
      r.Error("certificate", fmt::format("{}: the expiry date does not read", conf.HTTPS.CertPath));
    } else {
      const std::string date =
          fmt::format("{:04}-{:02}-{:02}", end.tm_year + 1900, end.tm_mon + 1, end.tm_mday);
      const std::string subject = SubjectText(cert->get());
      // The certificate has expired when no time is left. With 3 days and 100 seconds left it gets
      // a warning; with 30 days or more it is ok. With days -3 the line reads "3 days ago". A date
      // reached earlier today gives days 0 and seconds ≤ 0, and reads "0 days ago".
      if (days < 0 || (days == 0 && seconds <= 0)) {
        r.Error("certificate", fmt::format("{}, expired {}, {} days ago", subject, date, -days));
      } else if (days < kCertificateWarnDays) {
        r.Warning("certificate", fmt::format("{}, expires {}, {} days left: renew it", subject, date, days));
      } else {
        r.Ok("certificate", fmt::format("{}, expires {}, {} days left", subject, date, days));
      }
    }
  }

  // The key is read even when the certificate failed, so a broken key is reported in the same run.
  auto key = ReadKey(conf.HTTPS.KeyPath);
  if (!key) {
    r.Error("key", key.error().message);
  } else if (!cert) {
    r.Ok("key", "loads (no certificate to match it with)");
  } else {
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
      // X509_check_private_key leaves its reason in OpenSSL's error queue. The queue is emptied so
      // it cannot surface in a later reason.
      ERR_clear_error();
      r.Error("key", fmt::format("{} does not belong to the certificate in {}", conf.HTTPS.KeyPath,
                                 conf.HTTPS.CertPath));
    } else {
      r.Ok("key", "loads and matches the certificate");
    }
  }
}

// ---- database ----

// Connector/C's messages name the user, not the password; this keeps it so
// should one ever quote the data source name.
std::string WithoutPassword(std::string text, const std::string& password) {
  // An empty password would match at every position, so nothing is replaced.
  if (password.empty()) return text;
  // The search resumes after the three-character "***" just written, so a replacement is never
  // matched again. For "pw pw" with password "pw", the result is "*** ***".
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
    text.replace(at, password.size(), "***");
  }
  return text;
}

void CheckDatabase(const config::Config& conf, const CheckEnv& env, Report& r) {
  if (conf.DB.URN.empty()) {
    r.Error("db.urn", "not set: there is no database to open");
    return;
  }
  auto dsn = datastore::ParseDSN(conf.DB.URN);
  if (!dsn) {
    r.Error("database", fmt::format("db.urn: {}", dsn.error().message));
    return;
  }
  // The password is copied before dsn is moved into the pool, because error messages are scrubbed
  // with it after the move.
  const std::string password = dsn->password;
  const std::string where = dsn->net == "unix"
                                ? fmt::format("database {} through socket {}", dsn->dbname,
                                              dsn->socket.empty() ? "/tmp/mysql.sock" : dsn->socket)
                                : fmt::format("database {} at {}:{}", dsn->dbname,
                                              dsn->host.empty() ? "127.0.0.1" : dsn->host, dsn->port);
  // A host that drops packets must not hold the check for minutes.
  const auto bound = static_cast<unsigned>(env.timeout.count());
  // Only limits the data source name leaves at zero get env.timeout; limits it sets are kept.
  if (dsn->timeout == 0) dsn->timeout = bound;
  if (dsn->readTimeout == 0) dsn->readTimeout = bound;
  if (dsn->writeTimeout == 0) dsn->writeTimeout = bound;

  // What datastore::Open does (a pool, one ping), then the tables.
  auto pool = datastore::Pool::Open(std::move(*dsn));
  // If the ping fails, the table check is skipped: with no connection it could only repeat the
  // same error.
  if (auto ping = pool->Run([](datastore::Conn& c) { return c.Ping(); }); !ping) {
    r.Error("database",
            fmt::format("{} unreachable: {}", where, WithoutPassword(ping.error().message, password)));
    return;
  }
  r.Ok("database", fmt::format("{} reachable", where));

  // The query returns one text column per row, the table's name.
  static constexpr datastore::Col kCols[] = {datastore::Col::Text};
  auto rows = pool->Run([](datastore::Conn& c) {
    return c.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()", {},
                   kCols);
  });
  if (!rows) {
    r.Error("tables", fmt::format("cannot list them: {}", WithoutPassword(rows.error().message, password)));
    return;
  }
  std::vector<std::string> missing;
  for (std::string_view table : kTables) {
    bool found = std::any_of(rows->begin(), rows->end(), [&](const datastore::Row& row) {
      // Names are compared ignoring case, and rows with no columns are skipped. Each expected
      // table is looked for in every row.
      return !row.empty() && EqualFold(row[0].s, table);
    });
    if (!found) missing.emplace_back(table);
  }
  if (missing.empty()) {
    r.Ok("tables", fmt::format("all {} present", std::size(kTables)));
  } else {
    // All missing tables are joined into one line, e.g. "missing activity_user, planning".
    r.Error("tables", fmt::format("missing {} (load db/schema.sql)", fmt::join(missing, ", ")));
  }
}

// ---- Canvas ----

// An https URL with a host, or why not.
std::optional<std::string> NotHTTPS(const std::string& url) {
  // parse_uri accepts only absolute URIs with a scheme, so a relative reference or a bare host
  // fails here.
  auto u = boost::urls::parse_uri(url);
  if (!u) return "not an absolute URL";
  if (!EqualFold(u->scheme(), "https")) return "not an https URL";
  if (u->encoded_host().empty()) return "no host";
  return std::nullopt;
}

void CheckReachable(std::string_view name, const std::string& url, httpclient::Doer& http, Report& r) {
  if (url.empty()) {
    r.Error(name, "not set");
    return;
  }
  if (auto why = NotHTTPS(url)) {
    // A URL that is not https is rejected before any request, so no plain-text connection is
    // attempted.
    r.Error(name, fmt::format("{}: {}: Canvas is reached over TLS only", Quote(url), *why));
    return;
  }
  httpclient::Request req;
  req.url = url;
  // Redirects are not followed, so a 3xx answer counts as reached and only the first server's TLS
  // is tested.
  req.followRedirects = false;
  // Any answer shows that the name resolves, the port is open and the TLS
  // handshake, certificate verification included, succeeds.
  auto res = http.Do(req);
  if (!res) {
    r.Error(name, fmt::format("unreachable: {}", res.error().message));
    return;
  }
  r.Ok(name, fmt::format("{} answered {}", url,
                         res->statusLine.empty() ? std::to_string(res->status) : res->statusLine));
}

void CheckRedirectURL(const std::string& url, Report& r) {
  constexpr std::string_view name = "canvas.redirect_url";
  if (url.empty()) {
    r.Error(name, "not set: Canvas has nowhere to send the permission back");
    return;
  }
  if (auto why = NotHTTPS(url)) {
    r.Error(name, fmt::format("{}: {}", Quote(url), *why));
    return;
  }
  // NotHTTPS has already parsed the same string successfully, so this parse succeeds and u can be
  // dereferenced.
  auto u = boost::urls::parse_uri(url);
  if (u->has_query() || u->has_fragment() || !u->encoded_path().ends_with(kRedirectPath)) {
    r.Error(name, fmt::format("{} does not end in {}, where the service takes Canvas's answer", Quote(url),
                              kRedirectPath));
    return;
  }
  r.Ok(name, url);
}

void CheckCanvas(const config::Config& conf, const CheckEnv& env, Report& r) {
  // Without a client in env, one is built whose connect and request limits both come from
  // env.timeout. The two reachability checks then share it.
  std::shared_ptr<httpclient::Doer> http = env.http;
  if (!http) {
    httpclient::Options o;
    o.connectTimeout = env.timeout;
    o.requestTimeout = env.timeout;
    http = std::make_shared<httpclient::Client>(o);
  }
  CheckReachable("canvas.base_url", conf.Canvas.BaseURL, *http, r);
  CheckReachable("canvas.token_url", conf.Canvas.TokenURL, *http, r);
  CheckRedirectURL(conf.Canvas.RedirectURL, r);
}

}  // namespace

// The sections' order is also the order of the output lines.
bool Check(const config::Config& conf, std::ostream& out, const CheckEnv& env) {
  Report r(out);
  CheckSettings(conf, r);
  // A null clock in env falls back to the system clock.
  CheckCertificate(conf, env.clock ? *env.clock : *SystemClock(), r);
  CheckDatabase(conf, env, r);
  CheckCanvas(conf, env, r);
  return !r.Failed();
}

bool CheckFile(const std::string& path, std::ostream& out, const CheckEnv& env) {
  auto conf = config::ReadConfig(path);
  if (!conf) {
    // A temporary Report suffices: the result is returned directly rather than read from Failed.
    // The subject is the file's path.
    Report(out).Error(path, conf.error().message);
    return false;
  }
  return Check(*conf, out, env);
}

}  // namespace modulon::ops
