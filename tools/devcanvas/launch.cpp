/*
 * Builds the signed form fields of a Canvas LTI 1.1 launch and the page that posts them.
 * SignedLaunch assembles the fields from the course, user and tool, and gets the base string over
 * the tool's URL and those fields from SignatureBaseString. It signs that with HMAC-SHA1 under the
 * percent-encoded consumer secret and appends oauth_signature last. AutoSubmitPage turns the
 * fields into hidden inputs of a form that submits itself, escaping each name and value with
 * HTMLEscape. PercentEncode supplies the encoding used throughout the signature.
 */
#include "launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "common/crypto.h"
#include "common/text.h"

namespace modulon::devcanvas {

namespace {}  // namespace

// Reserves only the input size; each escaped character grows the output further. Example: a"b
// becomes a&quot;b.
std::string HTMLEscape(std::string_view s) {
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
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> SignatureBaseString(std::string_view url, const Fields& params) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Fail(fmt::format("launch URL {} is not an absolute URL", url));
  const std::string scheme = ToLower(u->scheme());
  if (scheme != "http" && scheme != "https")
    return Fail(fmt::format("launch URL {} is not http or https", url));
  if (u->encoded_host().empty()) return Fail(fmt::format("launch URL {} has no host", url));
  std::string authority = ToLower(u->encoded_host());
  const std::string port(u->port());
  // The port is kept only when it differs from the scheme's default, so http on 8080 keeps ":8080"
  // while https on 443 gets no port.
  if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443")) {
    authority += ":" + port;
  }
  std::string path(u->encoded_path());
  // An empty path is signed as "/".
  if (path.empty()) path = "/";

  std::vector<std::pair<std::string, std::string>> all;
  // The URL parser decodes query fields and PercentEncode encodes them again, so one field written
  // with different escapes signs the same way. A field without "=" signs with an empty value.
  for (auto p : u->params())
    all.emplace_back(PercentEncode(p.key), PercentEncode(p.has_value ? p.value : ""));
  for (const auto& [k, v] : params) {
    // oauth_signature is never part of its own base, so the base string is the same whether or not
    // the fields already carry one.
    if (k != "oauth_signature") all.emplace_back(PercentEncode(k), PercentEncode(v));
  }
  // Pairs sort by encoded name and then by encoded value, byte by byte; repeated names are all
  // kept.
  std::sort(all.begin(), all.end());
  std::string normalized;
  for (const auto& [k, v] : all) {
    if (!normalized.empty()) normalized += '&';
    normalized += k + "=" + v;
  }
  // The method is fixed as POST. The URL and the joined fields are each encoded once more, so
  // every "&" and "=" inside them appears as %26 and %3D.
  return "POST&" + PercentEncode(scheme + "://" + authority + path) + "&" + PercentEncode(normalized);
}

Result<Fields> SignedLaunch(const Course& course, const User& user, const Tool& tool,
                            std::string_view canvasOrigin, std::string_view nonce, int64_t timestamp) {
  const std::string courseID = std::to_string(course.id);
  // Canvas's context and resource link ids are opaque digests; these are
  // stable for one course and one Canvas.
  const std::string contextID = crypto::MD5Hex(course.api_domain + ":course:" + courseID);
  // The name is split at its first space, so "Tove Teacher" gives "Tove" and "Teacher". A name
  // without a space becomes the whole given name, with an empty family name.
  const size_t blank = user.name.find(' ');
  const std::string given = user.name.substr(0, blank);
  const std::string family = blank == std::string::npos ? "" : user.name.substr(blank + 1);
  const std::string origin(canvasOrigin);

  Fields f = {
      {"context_id", contextID},
      {"context_label", course.code},
      {"context_title", course.name},
      {"custom_canvas_api_domain", course.api_domain},
      {"custom_canvas_course_id", courseID},
      {"custom_canvas_enrollment_state", "active"},
      {"custom_canvas_user_id", std::to_string(user.id)},
      {"custom_canvas_user_login_id", ToLower(given)},
      {"custom_canvas_workflow_state", "available"},
      {"ext_roles", user.roles},
      {"launch_presentation_document_target", "iframe"},
      {"launch_presentation_locale", user.locale},
      {"launch_presentation_return_url",
       origin + "/courses/" + courseID + "/external_content/success/external_tool_redirect"},
      {"lis_person_name_family", family},
      {"lis_person_name_full", user.name},
      {"lis_person_name_given", given},
      {"lti_message_type", "basic-lti-launch-request"},
      {"lti_version", "LTI-1p0"},
      {"oauth_callback", "about:blank"},
      {"resource_link_id", crypto::MD5Hex(contextID + ":modulon")},
      {"resource_link_title", "modulon"},
      {"roles", user.roles},
      {"tool_consumer_info_product_family_code", "canvas"},
      {"tool_consumer_info_version", "cloud"},
      {"tool_consumer_instance_guid", crypto::MD5Hex(course.api_domain) + ":canvas-lms"},
      {"tool_consumer_instance_name", "Local Canvas"},
      {"user_id", user.lti_user_id},
      {"oauth_consumer_key", tool.consumer_key},
      {"oauth_nonce", std::string(nonce)},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", std::to_string(timestamp)},
      {"oauth_version", "1.0"},
  };
  // The base covers every field above plus the launch URL's query fields, so changing any value
  // here changes the signature.
  auto base = SignatureBaseString(tool.launch_url, f);
  if (!base) return Fail(base.error());
  // The key is the encoded consumer secret followed by "&" with nothing after it, because a launch
  // carries no token secret.
  const std::string key = PercentEncode(tool.consumer_secret) + "&";
  // Appended after signing, so the signature is the last field and is not part of what it signs.
  f.emplace_back("oauth_signature", crypto::Base64Encode(crypto::HMACSHA1(key, *base)));
  return f;
}

std::string AutoSubmitPage(std::string_view action, const Fields& fields) {
  std::string inputs;
  for (const auto& [k, v] : fields) {
    // Names and values are escaped, so a quote or an angle bracket in a user's name cannot end the
    // attribute.
    inputs += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n", HTMLEscape(k), HTMLEscape(v));
  }
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Opening "
      "modulon</title></head>\n"
      "<body>\n<form id=\"launch\" method=\"post\" action=\"{}\" "
      "enctype=\"application/x-www-form-urlencoded\">\n{}"
      "<p>Opening modulon&hellip; <button type=\"submit\">Continue</button></p>\n</form>\n"
      "<script>document.getElementById(\"launch\").submit();</script>\n</body></html>\n",
      HTMLEscape(action), inputs);
}

// Encodes bytes, not characters, in upper-case hex: a space becomes %20, and the two UTF-8 bytes
// of é become %C3%A9.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace modulon::devcanvas
