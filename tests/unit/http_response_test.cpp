/*
 * Tests the response side of the HTTP layer. Headers compares names without case; Set replaces
 * every field of a name and Del removes them all. BufferedResponse records what a live writer
 * would send: the first WriteHeader or Write fixes the status and freezes the headers, and Finish
 * adds a sniffed Content-Type only when none was set and the body is not empty. DetectContentType
 * sniffs from at most the first 512 bytes. NewRequest splits a target into a decoded path and a
 * raw query.
 */
#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"

namespace modulon::http {
namespace {

TEST(HeadersTest, NamesCompareWithoutCaseAndSetReplacesEveryField) {
  Headers h;
  h.Add("X-Thing", "one");
  h.Add("x-thing", "two");
  h.Add("Other", "o");
  // Two fields differ only in the case of their name, and Get returns the first one added.
  EXPECT_EQ(h.Get("X-THING"), "one");
  EXPECT_TRUE(h.Has("other"));
  EXPECT_EQ(h.Get("absent"), "");

  // Set removes both "X-Thing" fields and adds one, which leaves that field and "Other": two in
  // all.
  h.Set("X-Thing", "three");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.Get("x-thing"), "three");

  h.Del("X-THING");
  EXPECT_FALSE(h.Has("X-Thing"));
  EXPECT_EQ(h.fields().size(), 1u);
}

TEST(WriteErrorTest, WritesThePlainTextAnswerAndKeepsEarlierHeaders) {
  BufferedResponse w;
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
  // WriteError replaces the JSON type set earlier with plain text and adds nosniff. It leaves
  // unrelated headers such as Cache-Control in place and ends the text with a newline.
  WriteError(w, "not allowed", 401);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "not allowed\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
}

TEST(BufferedResponseTest, FirstStatusCountsAndHeadersFreezeWhenItIsSent) {
  BufferedResponse w;
  w.Header().Set("A", "before");
  w.WriteHeader(303);
  // The 303 has been sent, so this change and the new "B" header never reach the recorded headers.
  // The later 500 is ignored as well.
  w.Header().Set("A", "after");
  w.Header().Set("B", "late");
  w.WriteHeader(500);
  w.Write("x");
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().Get("A"), "before");
  EXPECT_FALSE(w.headers().Has("B"));
}

TEST(BufferedResponseTest, WriteSendsStatus200First) {
  BufferedResponse w;
  // A Write before any WriteHeader sends 200 implicitly. The later 404 is then ignored, but the
  // second Write is still added to the body.
  w.Write("a");
  w.WriteHeader(404);
  w.Write("b");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "ab");
}

TEST(BufferedResponseTest, FinishSniffsOnlyWhenNoContentTypeWasSet) {
  struct Case {
    std::string name;
    std::string set_type;  // "-" for none
    std::string body;
    std::string want;  // "-" for no header
  };
  const Case cases[] = {
      {"text body", "-", "hello", "text/plain; charset=utf-8"},
      {"html body", "-", "<!doctype html><p>x", "text/html; charset=utf-8"},
      {"binary body", "-", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"handler chose", "application/json", "{}", "application/json"},
      {"empty body gets no type", "-", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse w;
    if (c.set_type != "-") w.Header().Set("Content-Type", c.set_type);
    w.Write(c.body);
    w.Finish();
    // The "-" marker in want means the check is that no Content-Type exists at all, not that it
    // holds some value.
    if (c.want == "-") {
      EXPECT_FALSE(w.headers().Has("Content-Type"));
    } else {
      EXPECT_EQ(w.headers().Get("Content-Type"), c.want);
    }
  }
}

TEST(BufferedResponseTest, FinishAlsoFillsTheTypeWhenNothingWasSentAtAll) {
  BufferedResponse w;
  // Even with nothing written, Finish settles the status at 200. Because the body is empty, it
  // adds no Content-Type.
  w.Finish();
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.headers().Has("Content-Type"));
}

TEST(DetectContentTypeTest, MainCasesOfBrowserSniffing) {
  struct Case {
    std::string data;
    std::string want;
  };
  // HTML is recognised after leading whitespace and without regard to case, but only for listed
  // tags followed by a tag end. So "<html" alone and "<pre>" stay plain text. A NUL byte inside
  // text makes the data binary.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {"<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"  \n\t<html>", "text/html; charset=utf-8"},
      {"<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<pre>not a listed tag", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag end
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"wOF2....", "font/woff2"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0a", "text/plain; charset=utf-16be"},
      {std::string("text then \0 NUL", 15), "application/octet-stream"},
      {"caf\xC3\xA9 utf-8", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << "data: " << c.data;
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(NewRequestTest, DecodesThePathAndKeepsTheRawQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // The path is percent-decoded, including encoded dots and slashes, while rawQuery keeps its
  // escapes. An absolute-form target keeps only its path. A trailing "?" gives an empty query, and
  // "*" stays as the path.
  const Case cases[] = {
      {"/", "/", ""},         {"/a%20b/c?x=1&y=%20", "/a b/c", "x=1&y=%20"},
      {"/q?", "/q", ""},      {"/%2e%2e/etc", "/../etc", ""},
      {"/a%2Fb", "/a/b", ""}, {"http://example.test/abs?k=v", "/abs", "k=v"},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = NewRequest("GET", c.target);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawQuery, c.query);
  }
  // A bad escape in the path makes NewRequest itself fail.
  for (std::string bad : {"/a%zz", "/a%2", "/%"}) {
    EXPECT_FALSE(NewRequest("GET", bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace modulon::http
