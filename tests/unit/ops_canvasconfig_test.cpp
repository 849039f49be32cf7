// The LTI configuration that Canvas is given for the service.
#include <gtest/gtest.h>

#include <string>

#include "ops/canvasconfig.h"

namespace modulon::ops {
namespace {

// The whole product for one address: what an administrator pastes into Canvas.
TEST(CanvasConfigXML, ForTheServiceAtAnAddress) {
  auto xml = CanvasConfigXML("https://modulon.example.edu");
  ASSERT_TRUE(xml) << xml.error().message;
  // The result is compared byte for byte, down to the newline after the closing tag. The launch
  // URL is the address plus "/lti/launch", and the domain is the bare host. The $Canvas values
  // stay literal text for Canvas to fill in at launch.
  EXPECT_EQ(*xml, R"(<?xml version="1.0" encoding="UTF-8"?>
<cartridge_basiclti_link xmlns="http://www.imsglobal.org/xsd/imslticc_v1p0"
    xmlns:blti="http://www.imsglobal.org/xsd/imsbasiclti_v1p0"
    xmlns:lticm="http://www.imsglobal.org/xsd/imslticm_v1p0"
    xmlns:lticp="http://www.imsglobal.org/xsd/imslticp_v1p0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://www.imsglobal.org/xsd/imslticc_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticc_v1p0.xsd http://www.imsglobal.org/xsd/imsbasiclti_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imsbasiclti_v1p0.xsd http://www.imsglobal.org/xsd/imslticm_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticm_v1p0.xsd http://www.imsglobal.org/xsd/imslticp_v1p0 http://www.imsglobal.org/xsd/lti/ltiv1p0/imslticp_v1p0.xsd">
  <blti:title>modulon</blti:title>
  <blti:description>Plan the modules of a course: dates, estimated time and categories for each item, and a calendar of them for the students.</blti:description>
  <blti:launch_url>https://modulon.example.edu/lti/launch</blti:launch_url>
  <blti:custom>
    <lticm:property name="canvas_api_domain">$Canvas.api.domain</lticm:property>
    <lticm:property name="canvas_course_id">$Canvas.course.id</lticm:property>
    <lticm:property name="canvas_user_id">$Canvas.user.id</lticm:property>
  </blti:custom>
  <blti:extensions platform="canvas.instructure.com">
    <lticm:property name="tool_id">modulon</lticm:property>
    <lticm:property name="domain">modulon.example.edu</lticm:property>
    <lticm:property name="privacy_level">public</lticm:property>
    <lticm:options name="course_navigation">
      <lticm:property name="enabled">true</lticm:property>
      <lticm:property name="default">enabled</lticm:property>
      <lticm:property name="visibility">members</lticm:property>
      <lticm:property name="url">https://modulon.example.edu/lti/launch</lticm:property>
      <lticm:property name="text">modulon</lticm:property>
      <lticm:options name="labels">
        <lticm:property name="en">modulon</lticm:property>
        <lticm:property name="sv">modulon</lticm:property>
      </lticm:options>
    </lticm:options>
  </blti:extensions>
</cartridge_basiclti_link>
)");
}

// The text between the first <tag...> and its </tag>.
std::string Element(const std::string& xml, const std::string& open, const std::string& close) {
  // Only the first match counts. For `<lticm:property name="url">` that is the course_navigation
  // entry, because the custom properties use other names.
  size_t at = xml.find(open);
  // A sentinel that no expected value equals, so a missing element fails the comparison instead of
  // matching an empty string.
  if (at == std::string::npos) return "<absent>";
  at += open.size();
  // The length is the close position minus the start. If the close tag is missing, find gives
  // npos, and substr then takes the rest of the text.
  return xml.substr(at, xml.find(close, at) - at);
}

TEST(CanvasConfigXML, LaunchURLAndDomainFollowTheAddress) {
  struct Case {
    std::string url, launch, domain;
  };
  // Trailing slashes go, whether one or several: ".../modulon//" gives ".../modulon/lti/launch".
  // The scheme's case, the port and the path stay in the launch URL. The domain drops scheme, port
  // and path. Each "&" and "'" is escaped as an XML entity.
  const Case cases[] = {
      {"https://modulon.example.edu/", "https://modulon.example.edu/lti/launch", "modulon.example.edu"},
      {"HTTPS://modulon.example.edu", "HTTPS://modulon.example.edu/lti/launch", "modulon.example.edu"},
      {"https://tools.example.edu:8443", "https://tools.example.edu:8443/lti/launch", "tools.example.edu"},
      {"https://tools.example.edu/modulon//", "https://tools.example.edu/modulon/lti/launch",
       "tools.example.edu"},
      // '&' and '\'' are allowed in a URL's path but not as such in XML text.
      {"https://x.example/a&b'c", "https://x.example/a&amp;b&apos;c/lti/launch", "x.example"},
  };
  for (const auto& c : cases) {
    // Puts the input URL on every failure reported in this iteration.
    SCOPED_TRACE(c.url);
    auto xml = CanvasConfigXML(c.url);
    ASSERT_TRUE(xml) << xml.error().message;
    EXPECT_EQ(Element(*xml, "<blti:launch_url>", "</blti:launch_url>"), c.launch);
    // The launch URL appears twice, in blti:launch_url and in the course_navigation url property,
    // and both must follow the address.
    EXPECT_EQ(Element(*xml, R"(<lticm:property name="url">)", "</lticm:property>"), c.launch);
    EXPECT_EQ(Element(*xml, R"(<lticm:property name="domain">)", "</lticm:property>"), c.domain);
  }
}

TEST(CanvasConfigXML, RefusesWhatIsNotAnAbsoluteHTTPSAddress) {
  struct Case {
    std::string url, why;
  };
  // Each why is only a substring of the error message, so the message may say more, for example by
  // quoting the URL.
  const Case cases[] = {
      {"", "not an absolute URL"},
      {"modulon.example.edu", "not an absolute URL"},
      {"//modulon.example.edu", "not an absolute URL"},
      {"https://modulon example.edu", "not an absolute URL"},
      {"https://x.example/<script>", "not an absolute URL"},
      {"http://modulon.example.edu", "https only"},
      {"ftp://modulon.example.edu", "https only"},
      {"https:///lti", "no host"},
      {"https://admin:pw@modulon.example.edu", "user information"},
      {"https://modulon.example.edu/?a=1", "query or fragment"},
      {"https://modulon.example.edu/#top", "query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto xml = CanvasConfigXML(c.url);
    // The streamed *xml is evaluated only when the assertion fails, and then xml holds XML, which
    // shows what was produced.
    ASSERT_FALSE(xml) << *xml;
    // The message must contain the case's phrase, so each kind of refusal is told apart.
    EXPECT_NE(xml.error().message.find(c.why), std::string::npos) << xml.error().message;
  }
}

}  // namespace
}  // namespace modulon::ops
