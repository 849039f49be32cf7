#pragma once
// The request log: one line per request that reaches a route.
#include <chrono>
#include <functional>

#include "http/request.h"

namespace modulon {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Writes "client method target protocol elapsed unique-id" once the rest of the
// chain has returned.
http::Handler LoggerMW(http::Handler next);
// The same with the wall clock handed in (tests).
http::Handler LoggerMW(http::Handler next, WallClock now);

}  // namespace modulon
