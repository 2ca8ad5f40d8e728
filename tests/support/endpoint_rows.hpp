#pragma once

// Endpoint table rows written positionally, for operations whose check
// awaits the result; each row runs through runEndpointCases.
//
//   const std::vector<EndpointRow> cases = {
//       {"getDevices", "GET", "/_matrix/client/v3/devices", std::nullopt, std::nullopt,
//        {{"devices", json::array()}},
//        [](const MatrixApi& api) { return expectResult(api.getDevices(), [](auto devices) {...});
//        }},
//   };
//   for (const auto& c : cases) runEndpointRow(server, api, c);

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/matrix_api.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace tandrel::testing {

struct EndpointRow {
  std::string name;
  std::string method;
  std::string rawPath;                  // as it must arrive, escapes included
  std::optional<std::string> rawQuery;  // nothing: no "?" at all
  std::optional<std::string> body;      // the exact JSON text; nothing: no body, no content type
  nlohmann::json answer;                // sent with status 200
  // Starts the operation; the future checks its result.
  std::function<async::Future<void>(const matrix::MatrixApi&)> call;
  // Required: "Bearer <token>", and no call at all without a token; when
  // set: the header only with a token; none: never a header.
  matrix::AuthMode auth = matrix::AuthMode::required;
};

// A future that runs check on the result of call.
template <class T, class Check>
async::Future<void> expectResult(async::Future<T> call, Check check) {
  check(co_await call);
}

inline async::Future<void> expectDone(async::Future<void> call) { co_await call; }

// Runs one row through runEndpointCases: the header expected follows the
// row's auth mode and the API's token.
inline void runEndpointRow(FakeHomeserver& server, matrix::MatrixApi& api, const EndpointRow& c) {
  const bool withToken = c.auth != matrix::AuthMode::none && api.bearerToken.has_value();
  runEndpointCases(
      server, api,
      {{.name = c.name,
        .method = c.method,
        .rawPath = c.rawPath,
        .rawQuery = c.rawQuery,
        .body = c.body,
        .authorization = withToken ? std::optional<std::string>("Bearer " + *api.bearerToken)
                                   : std::nullopt,
        .answer = c.answer,
        .call = [&c](matrix::MatrixApi& api) { runUntilComplete(c.call(api)); },
        .token = api.bearerToken}});
}

}  // namespace tandrel::testing
