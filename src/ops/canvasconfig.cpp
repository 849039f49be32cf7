/*
 * Builds the Canvas LTI configuration XML for one deployment address. CanvasConfigXML checks the
 * address and strips its trailing slashes. It then fills the launch URL and the host into
 * kTemplate through Fill, escaping each value with EscapeXML first.
 */
#include "ops/canvasconfig.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "common/text.h"

namespace modulon::ops {
namespace {

// Replaces the five XML special characters, so a value may stand in element text and in quoted
// attributes alike: a&b<c becomes a&amp;b&lt;c.
std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// {{launch_url}} and {{domain}} are filled in, XML-escaped.
//
// The launch (lti::Handler::Launch) reads user_id, roles, context_label and
// context_title, and the three custom fields below, which make the session
// identifier and name the user and course on the Canvas API. Canvas adds
// custom_ to each name. Privacy level public, so that Canvas fills in every
// user substitution whatever rule it keeps for one.
constexpr std::string_view kTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<cartridge_basiclti_link xmlns="http://www.imsglobal.org/xsd/imslticc_v1p0"
    xmlns:blti="http://www.imsglobal.org/xsd/imsbasiclti_v1p0"
    xmlns:lticm="http://www.imsglobal.org/xsd/imslticm_v1p0"
    xmlns:lticp="http://www.imsglobal.org/xsd/imslticp_v1p0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://www.imsglobal.org/xsd/imslticc_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticc_v1p0.xsd http://www.imsglobal.org/xsd/imsbasiclti_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imsbasiclti_v1p0.xsd http://www.imsglobal.org/xsd/imslticm_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticm_v1p0.xsd http://www.imsglobal.org/xsd/imslticp_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticp_v1p0.xsd">
  <blti:title>modulon</blti:title>
  <blti:description>Plan the modules of a course: dates, estimated time and categories for each item, and a calendar of them for the students.</blti:description>
  <blti:launch_url>{{launch_url}}</blti:launch_url>
  <blti:custom>
    <lticm:property name="canvas_api_domain">$Canvas.api.domain</lticm:property>
    <lticm:property name="canvas_course_id">$Canvas.course.id</lticm:property>
    <lticm:property name="canvas_user_id">$Canvas.user.id</lticm:property>
  </blti:custom>
  <blti:extensions platform="canvas.instructure.com">
    <lticm:property name="tool_id">modulon</lticm:property>
    <lticm:property name="domain">{{domain}}</lticm:property>
    <lticm:property name="privacy_level">public</lticm:property>
    <lticm:options name="course_navigation">
      <lticm:property name="enabled">true</lticm:property>
      <lticm:property name="default">enabled</lticm:property>
      <lticm:property name="visibility">members</lticm:property>
      <lticm:property name="url">{{launch_url}}</lticm:property>
      <lticm:property name="text">modulon</lticm:property>
      <lticm:options name="labels">
        <lticm:property name="en">modulon</lticm:property>
        <lticm:property name="sv">modulon</lticm:property>
      </lticm:options>
    </lticm:options>
  </blti:extensions>
</cartridge_basiclti_link>
)";

std::string Fill(std::string text, std::string_view name, std::string_view value) {
  // The doubled braces are fmt escapes: for the name domain the mark is {{domain}}.
  const std::string mark = fmt::format("{{{{{}}}}}", name);
  // The search resumes after the inserted value, so a value that itself contains the mark is not
  // filled again and the loop always ends.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace

Result<std::string> CanvasConfigXML(std::string_view baseURL) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("{} is not a usable address of the service: {}", Quote(baseURL), why));
  };
  // parse_uri, not parse_absolute_uri: a fragment must be refused by name.
  auto url = boost::urls::parse_uri(baseURL);
  // A text without a scheme, such as modulon.example.edu, fails parse_uri and lands here.
  if (!url) return bad("not an absolute URL, e.g. https://modulon.example.edu");
  if (!EqualFold(url->scheme(), "https")) return bad("Canvas launches the tool over https only");
  if (url->encoded_host().empty()) return bad("no host");
  if (url->has_userinfo()) return bad("user information does not belong in it");
  if (url->has_query() || url->has_fragment()) return bad("a query or fragment does not belong in it");

  std::string base(baseURL);
  while (base.ends_with('/')) base.pop_back();
  std::string xml = Fill(std::string(kTemplate), "launch_url", EscapeXML(base + "/lti/launch"));
  return Fill(std::move(xml), "domain", EscapeXML(url->encoded_host()));
}

}  // namespace modulon::ops
