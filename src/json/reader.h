#pragma once
// Reading JSON request bodies and Canvas answers by the decoding rules the API
// promises: one value read and the rest ignored, members matched by exact name
// first and then without regard to case, null and missing members leaving
// defaults, a type mismatch an error.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace modulon::json {

// The first JSON value of text; whatever follows it is ignored. Empty input is an error.
Result<boost::json::value> ParseFirst(std::string_view text);

// The member of o that fills the field called name: of the members whose name
// equals it, exactly or without regard to case, the last in document order,
// as a decoder that assigns each member to its field as it reads would leave
// it; nullptr when there is none.
const boost::json::value* Member(const boost::json::object& o, std::string_view name);

// Conversions of one member value into a field. A null or absent value (v ==
// nullptr) leaves out unchanged. `field` names the field in the error message.
Status ReadInt64(const boost::json::value* v, int64_t& out, std::string_view field);
Status ReadBool(const boost::json::value* v, bool& out, std::string_view field);
Status ReadString(const boost::json::value* v, std::string& out, std::string_view field);
Status ReadOptString(const boost::json::value* v, std::optional<std::string>& out, std::string_view field);
Status ReadFloat32(const boost::json::value* v, std::optional<float>& out, std::string_view field);
Status ReadTime(const boost::json::value* v, std::optional<Time>& out, std::string_view field);
// The value must be an object (or null, which reads as nothing).
Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view type);

}  // namespace modulon::json
