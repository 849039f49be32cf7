#pragma once
// LTI 1.1 launches as Canvas sends them: the form fields of a basic launch
// request for one user of the course, signed with OAuth 1.0a HMAC-SHA1 over the
// tool's launch URL, and the page that makes the browser post them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "course.h"

namespace modulon::devcanvas {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Tool {
  std::string launch_url;  // absolute http(s) URL, e.g. https://localhost/lti/launch
  std::string consumer_key;
  std::string consumer_secret;
};

// RFC 5849 section 3.4.1 base string of a POST of `params` to `url`: the
// URL's scheme and host in lower case, its port only when not the scheme's
// default, its query fields signed beside the form's.
Result<std::string> SignatureBaseString(std::string_view url, const Fields& params);

// The launch fields of `user` in `course` followed by the oauth_* fields and
// the signature. `canvasOrigin` is this Canvas's own address (return URL).
Result<Fields> SignedLaunch(const Course& course, const User& user, const Tool& tool,
                            std::string_view canvasOrigin, std::string_view nonce, int64_t timestamp);

// An HTML page whose form posts `fields` to `action` as soon as it loads, with
// a button for browsers without scripts.
std::string AutoSubmitPage(std::string_view action, const Fields& fields);

// Text made safe for HTML content and quoted attribute values.
std::string HTMLEscape(std::string_view s);
// RFC 3986 unreserved characters stay, every other byte is %XX: OAuth 1.0a's
// encoding, and safe for a query value.
std::string PercentEncode(std::string_view s);

}  // namespace modulon::devcanvas
