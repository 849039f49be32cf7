#pragma once
// The LTI 1.1 tool configuration that Canvas takes under "Paste XML" or
// "By URL" when the tool is added (IMS Common Cartridge, cartridge_basiclti_link).
#include <string>
#include <string_view>

#include "common/error.h"

namespace modulon::ops {

// The configuration of the service reachable at baseURL, an absolute https
// URL without user information, query or fragment ("https://modulon.example.edu");
// a trailing "/" is dropped. Any other text fails with a message saying why.
Result<std::string> CanvasConfigXML(std::string_view baseURL);

}  // namespace modulon::ops
