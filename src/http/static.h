#pragma once
#include <string>

#include "http/request.h"

namespace modulon::http {

// Serves files under root (relative to the working directory), after removing
// stripPrefix from the path. Directories serve their index.html; a missing
// file is 404 "404 page not found". Nothing outside root is ever served.
Handler FileServer(std::string root, std::string stripPrefix = "");

}  // namespace modulon::http
