#pragma once

// Table-driven endpoint tests: one row per operation with the request it
// must send and a check of what it makes of the scripted answer.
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

// Runs one row against the server and checks the request that arrived.
inline void runEndpointRow(FakeHomeserver& server, const matrix::MatrixApi& api,
                           const EndpointRow& c) {
  SCOPED_TRACE(c.name);
  auto& route = server.on(c.method, c.rawPath).reply(200, c.answer);
  runUntilComplete(c.call(api));
  ASSERT_EQ(route.calls(), 1);
  const RecordedRequest& sent = route.lastRequest();
  EXPECT_EQ(sent.rawQuery, c.rawQuery);
  EXPECT_EQ(sent.bodyText(), c.body.value_or(""));
  EXPECT_EQ(sent.header("content-type"),
            c.body ? std::optional<std::string>("application/json") : std::nullopt);
  const bool withToken = c.auth != matrix::AuthMode::none && api.bearerToken.has_value();
  EXPECT_EQ(sent.header("authorization"),
            withToken ? std::optional<std::string>("Bearer " + *api.bearerToken) : std::nullopt);
}

}  // namespace tandrel::testing
