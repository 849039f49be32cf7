#pragma once
// A ResponseWriter that keeps the whole answer in memory. The server sends it
// once the handler has returned; tests read it directly.
#include <string>

#include "http/request.h"

namespace modulon::http {

class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // Status as sent; 200 when the handler wrote nothing at all.
  int status() const { return wroteHeader_ ? status_ : 200; }
  bool wroteHeader() const { return wroteHeader_; }
  const Headers& headers() const { return sentHeadersOrCurrent(); }
  const std::string& body() const { return body_; }
  // Moves the body out (the server, once the answer is complete).
  std::string TakeBody() { return std::move(body_); }

  // Fills in what a handler left out: Content-Type derived from the body's
  // first bytes when none was set.
  void Finish();

 private:
  const Headers& sentHeadersOrCurrent() const { return wroteHeader_ ? sentHeaders_ : headers_; }

  Headers headers_;
  Headers sentHeaders_;  // the headers as they were when the status was sent
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
};

// Content type from the first bytes of a body, as a browser would sniff it:
// "text/html; charset=utf-8" for an HTML document, "text/plain; charset=utf-8"
// for text, "application/octet-stream" otherwise (and a few well-known formats).
std::string DetectContentType(std::string_view data);

}  // namespace modulon::http
