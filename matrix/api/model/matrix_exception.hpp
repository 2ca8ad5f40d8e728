#pragma once

// The failures of requests to a homeserver that every layer above catches.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/wire_enum.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace matrix {

// The Matrix error codes; each member's name is its wire text.
enum class MatrixError {
  M_UNKNOWN,
  M_UNKNOWN_TOKEN,
  M_NOT_FOUND,
  M_FORBIDDEN,
  M_LIMIT_EXCEEDED,
  M_USER_IN_USE,
  M_THREEPID_IN_USE,
  M_THREEPID_DENIED,
  M_THREEPID_NOT_FOUND,
  M_THREEPID_AUTH_FAILED,
  M_TOO_LARGE,
  M_MISSING_PARAM,
  M_UNSUPPORTED_ROOM_VERSION,
  M_UNRECOGNIZED,
  M_BAD_JSON,
  M_NOT_JSON,
  M_UNAUTHORIZED,
  M_USER_DEACTIVATED,
  M_INVALID_USERNAME,
  M_ROOM_IN_USE,
  M_INVALID_ROOM_STATE,
  M_SERVER_NOT_TRUSTED,
  M_INCOMPATIBLE_ROOM_VERSION,
  M_BAD_STATE,
  M_GUEST_ACCESS_FORBIDDEN,
  M_CAPTCHA_NEEDED,
  M_CAPTCHA_INVALID,
  M_INVALID_PARAM,
  M_EXCLUSIVE,
  M_RESOURCE_LIMIT_EXCEEDED,
  M_CANNOT_LEAVE_SERVER_NOTICE_ROOM,
};

// Every member in declaration order.
const std::vector<MatrixError>& allMatrixErrors();
// "M_FORBIDDEN".
std::string_view wire(MatrixError error);
// The member with this exact wire text.
template <>
std::optional<MatrixError> fromWire<MatrixError>(std::string_view text);
// "MatrixError.M_FORBIDDEN".
std::string toString(MatrixError error);

// One user-interactive authentication flow: its stage types in server order.
struct AuthenticationFlow {
  std::vector<std::string> stages;

  bool operator==(const AuthenticationFlow&) const = default;
};

// An error answer of the homeserver (or an equivalent built locally). Every
// derived value is read from the error object on demand; a value of the
// wrong type there is logged and counts as absent.
class MatrixException : public std::exception {
 public:
  // From an HTTP answer: the body is decoded by its charset and must be a
  // JSON object (FormatException or TypeError otherwise).
  explicit MatrixException(HttpResponse response);
  // From an error object alone (TypeError when it is not an object).
  explicit MatrixException(nlohmann::json raw);
  // From an error object, keeping the answer's "Retry-After" header and,
  // when given, its status.
  MatrixException(nlohmann::json raw, const HttpHeaders& headers,
                  std::optional<int> statusCode = std::nullopt);

  const nlohmann::json& raw() const { return raw_; }
  const std::optional<HttpResponse>& response() const { return response_; }
  // The HTTP status of the answer; none when the error came without one.
  std::optional<int> statusCode() const;

  std::string errcode() const;
  std::string errorMessage() const;
  MatrixError error() const;
  // With an HTTP answer: its status is 401. Without: the error object has flows.
  bool requireAdditionalAuthentication() const;
  std::optional<std::vector<AuthenticationFlow>> authenticationFlows() const;
  std::optional<nlohmann::json> authenticationParams() const;
  std::vector<std::string> completedAuthenticationFlows() const;
  std::optional<std::string> session() const;
  // The body's "retry_after_ms", else the answer's "Retry-After" header.
  std::optional<std::int64_t> retryAfterMs() const;

  // "<errcode>: <errorMessage>".
  virtual std::string toString() const;
  const char* what() const noexcept override;

 private:
  nlohmann::json raw_;
  std::optional<HttpResponse> response_;
  std::optional<std::string> retryAfterHeader_;
  std::optional<int> statusCode_;
  mutable std::string what_;
};

// A "Retry-After" header value (seconds, or an HTTP date counted from `now`)
// in milliseconds; none when it is neither.
std::optional<std::int64_t> retryAfterHeaderMs(std::string_view value,
                                               tandrel::async::TimePoint now);

// An upload larger than the server allows, refused before it is sent.
class FileTooBigMatrixException : public MatrixException {
 public:
  FileTooBigMatrixException(std::int64_t actualFileSize, std::int64_t maxFileSize);

  std::int64_t actualFileSize() const { return actualFileSize_; }
  std::int64_t maxFileSize() const { return maxFileSize_; }

  // "File size <a> exceeds allowed maximum of <b>", without an error code.
  std::string toString() const override;

  // A byte count as people read it: "999 B", "1.54 kB", "100 kB", "1.00 MB".
  static std::string formatFileSize(std::int64_t bytes);

 private:
  std::int64_t actualFileSize_;
  std::int64_t maxFileSize_;
};

// A room event refused locally because its JSON body is over 60000 bytes.
class EventTooLarge : public std::exception {
 public:
  const char* what() const noexcept override { return "EventTooLarge"; }
};

// A plain failure with a fixed English text (or a server's text); printed as
// "Exception: " followed by the text.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string toString() const { return std::string("Exception: ") + what(); }
};

// A failure that is nothing but its text, which is shown to the user as it is.
class BareTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace matrix
