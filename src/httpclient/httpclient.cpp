/*
 * Carries out outgoing HTTP requests through libcurl and builds form-encoded bodies. Client holds
 * one libcurl share handle, guarded by per-kind mutexes, so connections, DNS answers and TLS
 * sessions are reused across calls and threads. Each Do call creates its own easy handle and a
 * Transfer record, which the header and body callbacks fill while curl_easy_perform runs. Do then
 * derives the status and status line, or turns a failed transfer into an error that names the
 * method and URL. QueryEscape and EncodeForm are independent of the client.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <mutex>

#include "common/text.h"

namespace modulon::httpclient {

namespace {

// The reason phrase for status lines that carry none (HTTP/2).
std::string_view StatusText(int code) {
  // Used only when the server sent no reason phrase; any code not listed gives "", and the status
  // line is then the bare number.
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "Get", "Post": how request errors name the method.
std::string MethodTitle(std::string_view m) {
  // Keeps the first character as given and lowers the rest: "GET" becomes "Get", "" stays "".
  std::string s(m);
  for (size_t i = 1; i < s.size(); ++i) s[i] = LowerASCII(s[i]);
  return s;
}

// Per-call state that both libcurl callbacks reach through their user pointer; it lives on Do's
// stack and must outlive curl_easy_perform.
struct Transfer {
  size_t maxBody;
  Response resp;
  std::string reason;
  bool tooLarge = false;
};

// Called by libcurl once per raw header line, CR/LF included; returning the full size tells
// libcurl the line was consumed.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim answer or a redirect): only
    // the last one counts.
    t->resp.headers.clear();
    t->reason.clear();
    // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and the reason is "Not Found"; an
    // HTTP/2 line such as "HTTP/2 200" has no second space and gives "".
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const size_t sp = rest.find(' ');
    t->reason = sp == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp + 1)));
    return line.size();
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header.
    if (!t->resp.headers.empty()) {
      auto& v = t->resp.headers.back().second;
      v += ' ';
      v += Trim(line);
    }
    return line.size();
  }
  // The blank line that ends the headers has no colon and does not begin with a blank, so it adds
  // nothing.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // The limit counts bytes after decoding, since libcurl hands decompressed data here; a body of
  // exactly maxBody bytes is still accepted.
  if (t->resp.body.size() + len > t->maxBody) {
    // Returning less than len makes libcurl fail with a write error, so the flag lets Do report
    // the real cause instead.
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct Client::Impl {
  Options opts;
  CURLSH* share = nullptr;
  // One mutex per libcurl data kind, indexed by the curl_lock_data value; Lock ignores the access
  // mode, so shared access is treated as exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[data].unlock();
  }
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
  static std::once_flag global_init;
  // libcurl's global setup must run once per process before handles are created, hence the once
  // flag shared by all clients.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->opts = opts;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  // The user pointer is the heap-allocated Impl, which stays at the same address for the client's
  // lifetime, so the lock callbacks can find its mutexes.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // One connection cache for every thread, as one process-wide transport
  // would keep: connections to Canvas are reused across requests.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() { curl_share_cleanup(impl_->share); }

Result<Response> Client::Do(const Request& req) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return Fail(fmt::format("{} \"{}\": cannot create a transfer", MethodTitle(req.method), req.url));
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  // maxBody is copied in so the callbacks need only the Transfer, not the client.
  Transfer t{impl_->opts.maxBody, {}, {}, false};

  curl_slist* list = nullptr;
  auto addHeader = [&](const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list intact, so the list is
    // kept rather than lost.
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  // No "100-continue" round trip before a body.
  addHeader("Expect:");
  // Owned from here on, and declared after the easy handle so it is freed first, after the
  // transfer has finished with it.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is required when several threads issue
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->opts.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->opts.requestTimeout.count()));
  // The environment's proxy settings do not apply to this service.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!impl_->opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, impl_->opts.caFile.c_str());
  if (req.followRedirects) {
    // Redirects are followed as browsers and the usual HTTP clients do; libcurl
    // sends our Authorization header only to the original host and port. A
    // request that began encrypted never continues in the clear.
    const bool https = req.url.size() >= 8 && EqualFold(std::string_view(req.url).substr(0, 8), "https://");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // An empty string asks for every encoding libcurl supports and has it decode the body before
  // OnBody sees it.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // POST always sends its body, even an empty one; other custom methods such as PUT send one
    // only when it is non-empty.
    if (req.method == "POST" || !req.body.empty()) {
      // The size is given explicitly, so a body containing NUL bytes is sent whole; libcurl reads
      // req.body in place, which the const reference keeps alive.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // An oversized body comes first because libcurl would report only a generic write error;
    // otherwise libcurl's detailed buffer is preferred to the plain code text.
    std::string why = t.tooLarge  ? fmt::format("response body larger than {} bytes", t.maxBody)
                      : errbuf[0] ? std::string(errbuf)
                                  : std::string(curl_easy_strerror(rc));
    return Fail(fmt::format("{} \"{}\": {}", MethodTitle(req.method), req.url, why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  std::string_view reason = t.reason.empty() ? StatusText(t.resp.status) : std::string_view(t.reason);
  // 404 with reason "Not Found" gives "404 Not Found"; 418 with no reason and no table entry gives
  // "418".
  t.resp.statusLine = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  return std::move(t.resp);
}

std::string QueryEscape(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  // Only letters, digits and "-._~" stay literal: "a b&c" becomes "a+b%26c".
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  // The vector is taken by value so sorting never touches the caller's fields; {("b","2"),("a","x
  // y")} becomes "a=x+y&b=2", and no fields give "".
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace modulon::httpclient
