// Who a token acts for.
#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "canvas/canvas.h"

namespace modulon::canvas {

// Asks Canvas for the token's own user through the wrapped client and reads the integer "id" field
// of the JSON object.
Result<int64_t> Client::SelfUserID() const {
  httpclient::Request req;
  req.url = baseurl + "/users/self";
  auto resp = client->Do(req);
  if (!resp) return Wrap(resp.error(), "Canvas.SelfUserID");
  if (resp->status != 200)
    return Fail(fmt::format("Canvas.SelfUserID: unexpected status {}", resp->statusLine));
  boost::system::error_code ec;
  const auto v = boost::json::parse(resp->body, ec);
  const auto* id = !ec && v.is_object() ? v.get_object().if_contains("id") : nullptr;
  // An unparsable body, a body that is not an object, a missing id, or an id that is not an
  // integer (a string or a double) all give this same failure.
  if (id == nullptr || !id->is_int64()) return Fail("Canvas.SelfUserID: the answer has no user id");
  return id->get_int64();
}

}  // namespace modulon::canvas
