#pragma once
// A session's record as text, by the names a launch gives its values: what a
// test compares against. An absent token reads as empty texts.
#include <string>
#include <string_view>

#include "common/time.h"
#include "session/memsession.h"

namespace modulon::testing {

inline std::string SessionValue(const session::MemorySession& s, std::string_view key) {
  const auto r = s.Get();
  if (key == "tokenUserID") return r->tokenUserID;
  if (key == "userID") return std::to_string(r->userID);
  if (key == "courseID") return std::to_string(r->courseID);
  if (key == "roles") return r->roles;
  if (key == "courseCode") return r->courseCode;
  if (key == "courseName") return r->courseName;
  if (!r->token) return "";
  if (key == "AccessToken") return r->token->AccessToken;
  if (key == "RefreshToken") return r->token->RefreshToken;
  if (key == "TokenType") return r->token->TokenType;
  if (key == "Expiry") return FormatRFC3339(r->token->Expiry).value_or("");
  return "";
}

}  // namespace modulon::testing
