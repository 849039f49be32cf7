#pragma once
// The request log: one line per request that reaches a route.
#include <memory>

#include "common/clock.h"
#include "http/request.h"

namespace modulon {

// Writes "client method target protocol elapsed unique-id" once the rest of the
// chain has returned; elapsed is read from clock.
http::Handler LoggerMW(http::Handler next, std::shared_ptr<const Clock> clock = SystemClock());

}  // namespace modulon
