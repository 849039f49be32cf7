#pragma once
// Errors are values: operations return Result<T> (std::expected) and nothing is
// thrown across a directory boundary.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace modulon {

enum class ErrorKind {
  Other,
  NoResult,      // the datastore's single-row read found no row (ErrNoResult)
  InvalidGrant,  // the OAuth2 token endpoint refused a refresh token as invalid
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // The error number MariaDB gave (server or client library), 0 for any
  // other failure. Callers that must tell database errors apart use it, never
  // the text.
  unsigned code = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Puts context in front of an error's message ("context: cause") and keeps
// the rest of the error as it was, its kind above all.
inline std::unexpected<Error> Wrap(Error cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  cause.message = std::move(message);
  return std::unexpected(std::move(cause));
}

// The datastore's one "no result found" value, told apart by kind, never by text.
inline Error ErrNoResult() { return Error(ErrorKind::NoResult, "no result found"); }

}  // namespace modulon
