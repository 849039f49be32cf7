/*
 * Collects a handler's answer in memory and derives a Content-Type from the body when the handler
 * set none. WriteHeader fixes the status once and snapshots the headers, so later Header() edits
 * never reach headers(); Finish edits whichever set will be sent. DetectContentType checks in
 * order for HTML openings after leading white space, an XML declaration, fixed byte prefixes and
 * control bytes. Data that passes all four checks is reported as UTF-8 text.
 */
#include "http/response.h"

#include <array>

namespace modulon::http {

void BufferedResponse::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  // The copy freezes what is sent; a handler changing Header() afterwards touches only headers_,
  // which headers() no longer returns.
  sentHeaders_ = headers_;
}

void BufferedResponse::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  body_.append(data);
}

void BufferedResponse::Finish() {
  // A present Content-Type, even an empty one, means the handler chose; an
  // empty body has nothing to sniff.
  Headers& h = wroteHeader_ ? sentHeaders_ : headers_;
  if (h.Has("Content-Type") || body_.empty()) return;
  h.Set("Content-Type", DetectContentType(body_));
}

namespace {

// Only this many leading bytes are inspected; a binary byte further on does not change the result.
constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The HTML openings a browser treats as an HTML document, each followed by a
// blank or '>' (after leading white space).
constexpr std::array<std::string_view, 17> kHTMLSigs = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

bool HasHTMLSig(std::string_view d) {
  for (std::string_view sig : kHTMLSigs) {
    // A signature needs a byte after it to test: "<p>" matches "<P" then '>', while "<pre>" fails
    // because 'r' follows, and "<p" alone is too short.
    if (d.size() <= sig.size()) continue;
    bool eq = true;
    // Upper folds only ASCII letters and the signatures are upper case, so the match ignores case.
    for (size_t i = 0; i < sig.size() && eq; ++i) eq = Upper(d[i]) == sig[i];
    if (eq && IsTagEnd(static_cast<unsigned char>(d[sig.size()]))) return true;
  }
  return false;
}

// Exact prefixes; '?' in a pattern matches any byte.
struct Magic {
  std::string_view pattern;
  std::string_view type;
};
constexpr std::array<Magic, 27> kMagic = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF????WEBPVP", "image/webp"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {"RIFF????WAVE", "audio/wave"},
    {"RIFF????AVI ", "video/avi"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"OTTO", "font/otf"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\0asm", 4), "application/wasm"},
}};

bool MatchMagic(std::string_view d, std::string_view pattern) {
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A '?' in a pattern matches any byte, so no pattern can demand a literal '?'.
    if (pattern[i] != '?' && pattern[i] != d[i]) return false;
  }
  return true;
}

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and ESC are not binary, nor is any byte from 0x20
  // up, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < d.size() && IsWS(static_cast<unsigned char>(d[ws]))) ++ws;
  std::string_view trimmed = d.substr(ws);
  // The HTML and XML checks use the trimmed data, the byte prefixes the untrimmed data, and the
  // first match wins.
  if (HasHTMLSig(trimmed)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (MatchMagic(d, m.pattern)) return std::string(m.type);
  }
  for (unsigned char c : d) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace modulon::http
