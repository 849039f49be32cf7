#pragma once
// The request and response types that handlers see. No Beast or Asio here:
// handlers are plain functions of a Request that write to a ResponseWriter.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace modulon::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;    // as sent
  std::string target;    // request target as sent in the request line (path and query)
  std::string path;      // percent-decoded path
  std::string rawQuery;  // the text after the first "?", not decoded
  std::string proto = "HTTP/1.1";
  std::string remoteAddr;  // "ip:port" of the peer
  std::string host;        // the Host header as sent
  Headers headers;
  std::string body;
  // Variables of the matched route template ("id", "category_id", ...).
  std::map<std::string, std::string, std::less<>> vars;
  // The matched route's template, variables without their patterns
  // ("/api/module/{id}/instruction"), or its prefix and "*" ("/en/*"); empty
  // when no route took the request. It lives as long as the router.
  std::string_view route;

  std::string_view Var(std::string_view name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string_view{} : std::string_view(it->second);
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sends status 200 first if no status was sent.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;
// Whether serving a request may wait on MySQL or Canvas. The server runs
// such requests on its worker pool and answers all others on the I/O thread,
// so it must be cheap and never block itself.
using BlockingCheck = std::function<bool(const Request&)>;

// The service's plain-text error answer: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and a body of
// the message and one line feed. Headers already set stay.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// Sets target, path (percent-decoded) and rawQuery from a request target as
// sent ("/a%20b?x=1", an absolute URL, or "*"). Malformed percent-encoding in
// the path is an error.
Status SetTarget(Request& r, std::string_view target);
// A request as the server would build it, for tests of handlers: remoteAddr
// is a documentation address ("192.0.2.1:1234"); headers are left to the caller.
Result<Request> NewRequest(std::string method, std::string_view target, std::string body = "");

}  // namespace modulon::http
