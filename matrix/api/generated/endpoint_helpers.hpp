#pragma once

// Building the requests of the endpoint operations, and what an operation
// takes from its decoded answer.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix::endpoint {

// The segments joined by "/", each escaped as one URI component. (A "." or
// ".." segment is refused by refuseDotSegments when the call is sent.)
std::string path(const std::vector<std::string>& segments);

// One endpoint call: the literal segments and the path parameters of its
// address in order, and what else it sends.
struct Call {
  const char* method = "GET";
  std::vector<std::string> segments;
  AuthMode auth = AuthMode::required;
  std::optional<nlohmann::ordered_json> body = std::nullopt;
  std::optional<EndpointQuery> query = std::nullopt;
};

// Sends the call through api.callEndpoint.
async::Future<nlohmann::json> send(const Api& api, Call call);

// Nothing; the answer still had to be JSON.
inline async::Future<void> nothing(async::Future<nlohmann::json> answer) { co_await answer; }

// The text under `key`; TypeError when it is missing or no text.
inline async::Future<std::string> textAt(async::Future<nlohmann::json> answer, std::string key) {
  const nlohmann::json json = co_await answer;
  co_return readRequired<std::string>(json, key);
}

// The answer object itself; TypeError when it is no object.
inline async::Future<nlohmann::json> object(async::Future<nlohmann::json> answer) {
  nlohmann::json json = co_await answer;
  if (!json.is_object()) {
    throw TypeError("Expected a JSON object as the answer but got \"" +
                    std::string(jsonKindName(json)) + "\"");
  }
  co_return json;
}

// The answer read by its field table (or, not yet converted, Record::fromJson).
template <typename Record>
async::Future<Record> record(async::Future<nlohmann::json> answer) {
  const nlohmann::json json = co_await answer;
  if constexpr (requires { Record::fields; }) {
    co_return ::matrix::record::read<Record>(json);
  } else {
    co_return Record::fromJson(json);
  }
}

}  // namespace matrix::endpoint
