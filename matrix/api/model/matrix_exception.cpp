/*
 * Turns a homeserver's error answer into an exception whose details are looked up in the kept JSON
 * object each time they are asked for. Construction fails unless that JSON is an object, so the
 * accessors can rely on it. Status and retry header come from the stored response if there is one,
 * else from the values passed in beside the JSON. In the constructor taking a response, the body
 * is parsed before the response is moved away, which holds only while `raw_` is declared ahead of
 * `response_`. The rest formats file sizes and parses "Retry-After" values.
 */
#include "matrix/api/model/matrix_exception.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <libsoup/soup.h>

#include "matrix/src/utils/async/clock.hpp"

#include "matrix/api/utils/answer_text.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

struct ErrorName {
  MatrixError error;
  std::string_view name;
};

// The rows must stand in the enum's declaration order, because `wire` uses the enumerator's value
// as an index. A new member needs its row at the same position, or the codes after it get the
// wrong names.
constexpr ErrorName kErrorNames[] = {
    {MatrixError::M_UNKNOWN, "M_UNKNOWN"},
    {MatrixError::M_UNKNOWN_TOKEN, "M_UNKNOWN_TOKEN"},
    {MatrixError::M_NOT_FOUND, "M_NOT_FOUND"},
    {MatrixError::M_FORBIDDEN, "M_FORBIDDEN"},
    {MatrixError::M_LIMIT_EXCEEDED, "M_LIMIT_EXCEEDED"},
    {MatrixError::M_USER_IN_USE, "M_USER_IN_USE"},
    {MatrixError::M_THREEPID_IN_USE, "M_THREEPID_IN_USE"},
    {MatrixError::M_THREEPID_DENIED, "M_THREEPID_DENIED"},
    {MatrixError::M_THREEPID_NOT_FOUND, "M_THREEPID_NOT_FOUND"},
    {MatrixError::M_THREEPID_AUTH_FAILED, "M_THREEPID_AUTH_FAILED"},
    {MatrixError::M_TOO_LARGE, "M_TOO_LARGE"},
    {MatrixError::M_MISSING_PARAM, "M_MISSING_PARAM"},
    {MatrixError::M_UNSUPPORTED_ROOM_VERSION, "M_UNSUPPORTED_ROOM_VERSION"},
    {MatrixError::M_UNRECOGNIZED, "M_UNRECOGNIZED"},
    {MatrixError::M_BAD_JSON, "M_BAD_JSON"},
    {MatrixError::M_NOT_JSON, "M_NOT_JSON"},
    {MatrixError::M_UNAUTHORIZED, "M_UNAUTHORIZED"},
    {MatrixError::M_USER_DEACTIVATED, "M_USER_DEACTIVATED"},
    {MatrixError::M_INVALID_USERNAME, "M_INVALID_USERNAME"},
    {MatrixError::M_ROOM_IN_USE, "M_ROOM_IN_USE"},
    {MatrixError::M_INVALID_ROOM_STATE, "M_INVALID_ROOM_STATE"},
    {MatrixError::M_SERVER_NOT_TRUSTED, "M_SERVER_NOT_TRUSTED"},
    {MatrixError::M_INCOMPATIBLE_ROOM_VERSION, "M_INCOMPATIBLE_ROOM_VERSION"},
    {MatrixError::M_BAD_STATE, "M_BAD_STATE"},
    {MatrixError::M_GUEST_ACCESS_FORBIDDEN, "M_GUEST_ACCESS_FORBIDDEN"},
    {MatrixError::M_CAPTCHA_NEEDED, "M_CAPTCHA_NEEDED"},
    {MatrixError::M_CAPTCHA_INVALID, "M_CAPTCHA_INVALID"},
    {MatrixError::M_INVALID_PARAM, "M_INVALID_PARAM"},
    {MatrixError::M_EXCLUSIVE, "M_EXCLUSIVE"},
    {MatrixError::M_RESOURCE_LIMIT_EXCEEDED, "M_RESOURCE_LIMIT_EXCEEDED"},
    {MatrixError::M_CANNOT_LEAVE_SERVER_NOTICE_ROOM, "M_CANNOT_LEAVE_SERVER_NOTICE_ROOM"},
};

// A non-negative number with `decimals` decimals, an exact half rounding up
// (as people expect, and unlike printf's half-to-even on exact ties).
std::string fixedDecimals(double value, int decimals) {
  // 60 decimals, the point and the terminator leave room for 66 integer digits, far more than the
  // file sizes formatted here need.
  char exact[128];
  std::snprintf(exact, sizeof exact, "%.60f", value);  // every digit of the double
  std::string digits(exact);
  const auto point = digits.find('.');
  // The kept digits are joined without the point so that a carry can run through them: 1.536 with
  // two decimals gives "153", the next digit 6 rounds it to "154", and the point goes back in as
  // "1.54".
  std::string kept = digits.substr(0, point) + digits.substr(point + 1, decimals);
  const std::string rest = digits.substr(point + 1 + decimals);
  const bool up = !rest.empty() && rest[0] >= '5';
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    // Nothing but nines was kept, so the number grows by a digit: 9.96 with one decimal goes from
    // "99" to "00" to "100", printed as "10.0".
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i];
    }
  }
  if (decimals == 0) return kept;
  return kept.substr(0, kept.size() - decimals) + "." + kept.substr(kept.size() - decimals);
}

// Runs inside the constructors' initializer lists, so a throw here means no exception object with
// a non-object `raw_` ever exists.
nlohmann::json requireObject(nlohmann::json value) {
  if (!value.is_object()) {
    throw TypeError("Expected a JSON object as the error answer, got " +
                    std::string(jsonKindName(value)));
  }
  return value;
}

}  // namespace

// --- MatrixError ------------------------------------------------------------

const std::vector<MatrixError>& allMatrixErrors() {
  // Built on the first call and shared afterwards; the initialization of a local static is
  // thread-safe.
  static const std::vector<MatrixError> all = [] {
    std::vector<MatrixError> errors;
    for (const auto& entry : kErrorNames) errors.push_back(entry.error);
    return errors;
  }();
  return all;
}

std::string_view wire(MatrixError error) {
  return kErrorNames[static_cast<std::size_t>(error)].name;
}

template <>
std::optional<MatrixError> fromWire<MatrixError>(std::string_view text) {
  for (const auto& entry : kErrorNames) {
    if (entry.name == text) return entry.error;
  }
  return std::nullopt;
}

std::string toString(MatrixError error) { return "MatrixError." + std::string(wire(error)); }

// --- MatrixException --------------------------------------------------------

MatrixException::MatrixException(HttpResponse response)
    : raw_(requireObject(parseJsonText(decodeAnswerText(response)))),
      response_(std::move(response)) {}

MatrixException::MatrixException(nlohmann::json raw) : raw_(requireObject(std::move(raw))) {}

// No response is stored here, so the one header needed later by `retryAfterMs` is copied out now.
MatrixException::MatrixException(nlohmann::json raw, const HttpHeaders& headers,
                                 std::optional<int> statusCode)
    : raw_(requireObject(std::move(raw))),
      retryAfterHeader_(headers.get("Retry-After")),
      statusCode_(statusCode) {}

std::optional<int> MatrixException::statusCode() const {
  if (response_) return response_->statusCode;
  return statusCode_;
}

// The fallback depends on the kind of failure: a 401 response without an "errcode" reports
// "M_FORBIDDEN", a 500 without one "M_UNKNOWN". `requireAdditionalAuthentication` must not call
// back into this method, or the two would recurse.
std::string MatrixException::errcode() const {
  if (auto code = tryGet<std::string>(raw_, "errcode")) return *code;
  return requireAdditionalAuthentication() ? "M_FORBIDDEN" : "M_UNKNOWN";
}

std::string MatrixException::errorMessage() const {
  if (auto message = tryGet<std::string>(raw_, "error")) return *message;
  return requireAdditionalAuthentication() ? "Require additional authentication"
                                           : "Unknown error";
}

// A code outside the table becomes M_UNKNOWN here, while `errcode` still returns the server's own
// text.
MatrixError MatrixException::error() const {
  return fromWire<MatrixError>(errcode()).value_or(MatrixError::M_UNKNOWN);
}

bool MatrixException::requireAdditionalAuthentication() const {
  // With a response the status alone decides, even if the body lists flows.
  if (response_) return response_->statusCode == 401;
  return authenticationFlows().has_value();
}

// Malformed parts are skipped one by one: an entry without a "stages" list is dropped, and stages
// ["a", 5] become ["a"]. An empty "flows" list still gives a present, empty result, which counts
// as needing authentication when there is no response.
std::optional<std::vector<AuthenticationFlow>> MatrixException::authenticationFlows() const {
  const auto* flows = tryGetRef<JsonList>(raw_, "flows");
  if (!flows) return std::nullopt;
  std::vector<AuthenticationFlow> result;
  for (const auto& flow : *flows) {
    if (!flow.is_object()) continue;
    auto stages = flow.find("stages");
    if (stages == flow.end() || !stages->is_array()) continue;
    AuthenticationFlow parsed;
    for (const auto& stage : *stages) {
      if (stage.is_string()) parsed.stages.push_back(stage.get<std::string>());
    }
    result.push_back(std::move(parsed));
  }
  return result;
}

std::optional<nlohmann::json> MatrixException::authenticationParams() const {
  auto params = tryGetMap<std::string, nlohmann::json>(raw_, "params");
  if (!params) return std::nullopt;
  return nlohmann::json(std::move(*params));
}

std::vector<std::string> MatrixException::completedAuthenticationFlows() const {
  return tryGetList<std::string>(raw_, "completed").value_or(std::vector<std::string>{});
}

std::optional<std::string> MatrixException::session() const {
  return tryGet<std::string>(raw_, "session");
}

// The body's value wins over the header. The current time is passed on because a header holding a
// date has to be turned into a wait from now.
std::optional<std::int64_t> MatrixException::retryAfterMs() const {
  if (auto inBody = tryGet<std::int64_t>(raw_, "retry_after_ms", TryGet::optional)) return inBody;
  const auto header = response_ ? response_->headers.get("Retry-After") : retryAfterHeader_;
  if (!header) return std::nullopt;
  return retryAfterHeaderMs(*header, tandrel::async::Clock::current()->now());
}

std::optional<std::int64_t> retryAfterHeaderMs(std::string_view value,
                                               tandrel::async::TimePoint now) {
  const auto first = value.find_first_not_of(" \t");
  // Blank text ends here, so `text` is never empty below; `all_of` would accept an empty string
  // and `stoll` would then throw.
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = value.find_last_not_of(" \t");
  const auto text = std::string(value.substr(first, last - first + 1));
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Seconds; more than a day is no wait worth keeping.
    if (text.size() > 6) return std::nullopt;
    // At most six digits get this far, so the largest result is 999999000 ms and nothing
    // overflows; "120" gives 120000.
    return std::stoll(text) * 1000;
  }
  // Returns null for text that is not a date. Otherwise the caller owns the reference, which is
  // released once the time has been read.
  GDateTime* date = soup_date_time_new_from_http_string(text.c_str());
  if (!date) return std::nullopt;
  const auto at = g_date_time_to_unix(date) * 1000;
  g_date_time_unref(date);
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A date already past gives 0, meaning no wait, rather than a negative one.
  return std::max<std::int64_t>(0, at - nowMs);
}

std::string MatrixException::toString() const { return errcode() + ": " + errorMessage(); }

const char* MatrixException::what() const noexcept {
  try {
    // The text is stored in a member so that the returned pointer outlives the call; a later
    // `what` overwrites it. `toString` is virtual, so derived classes supply their own text, and
    // since this method is noexcept a throw must be caught here.
    what_ = toString();
  } catch (...) {
    what_ = "MatrixException";
  }
  return what_.c_str();
}

// --- FileTooBigMatrixException ----------------------------------------------

FileTooBigMatrixException::FileTooBigMatrixException(std::int64_t actualFileSize,
                                                     std::int64_t maxFileSize)
    : MatrixException(nlohmann::json{
          {"errcode", "M_TOO_LARGE"},
          {"error", "File size " + formatFileSize(actualFileSize) +
                        " exceeds allowed maximum of " + formatFileSize(maxFileSize)}}),
      actualFileSize_(actualFileSize),
      maxFileSize_(maxFileSize) {}

// Built from the stored sizes, not from `raw_`, and leaves out the code that the base would put in
// front; `errcode` still reports "M_TOO_LARGE".
std::string FileTooBigMatrixException::toString() const {
  return "File size " + formatFileSize(actualFileSize_) + " exceeds allowed maximum of " +
         formatFileSize(maxFileSize_);
}

std::string FileTooBigMatrixException::formatFileSize(std::int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const auto n = static_cast<double>(bytes);
  // The power of 1000 that picks the unit: 1536 gives 1, so `v` is 1.536 and the result "1.54 kB".
  const int i = static_cast<int>(std::floor(std::log(n) / std::log(1000.0)));
  const double v = n / std::pow(1000.0, i);
  // Choosing the decimals by the rounded value keeps three significant digits at the borders: 9.96
  // counts as 10 and prints "10.0", not "9.96". The unit is not chosen again, so 999999 bytes
  // print as "1000 kB".
  const double r = std::round(v);  // halves away from zero
  const std::string number = r < 10    ? fixedDecimals(v, 2)
                             : r < 100 ? fixedDecimals(v, 1)
                                       : fixedDecimals(r, 0);
  static constexpr std::string_view kPrefixes = "kMGTPEZY";
  // Sizes under 1000 have already returned, so `i` is at least 1 and the index cannot go negative;
  // the largest 64-bit size reaches only "E".
  return number + " " + kPrefixes[static_cast<std::size_t>(i - 1)] + "B";
}

}  // namespace matrix
