#pragma once

// One row of an endpoint table: what the server must receive for one call of
// an operation, the answer it gives, and a check of what the call made of it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/http_client.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix::testing {

inline constexpr const char* kBearer = "Bearer secret-token";

struct EndpointCase {
  std::string name;
  std::string method;
  std::string rawPath;                   // as on the wire, escapes kept
  std::optional<std::string> rawQuery;   // nothing: no "?" at all
  std::optional<std::string> body;       // exact text; nothing: empty, no content type
  std::optional<std::string> authorization;
  nlohmann::json answer;
  // Makes the call, runs it to the end and checks its result.
  std::function<void(const MatrixApi&)> callAndCheck;
};

// Runs every row against the fake homeserver, each against its own route.
inline void runEndpointCases(tandrel::testing::FakeHomeserver& server, const MatrixApi& api,
                             const std::vector<EndpointCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& route = server.on(c.method, c.rawPath).reply(200, c.answer);
    const int before = route.calls();
    c.callAndCheck(api);
    ASSERT_EQ(route.calls(), before + 1);
    const auto& sent = route.lastRequest();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.rawPath);
    EXPECT_EQ(sent.rawQuery, c.rawQuery);
    EXPECT_EQ(sent.header("authorization"), c.authorization);
    if (c.body) {
      EXPECT_EQ(sent.bodyText(), *c.body);
      EXPECT_EQ(sent.header("content-type"), "application/json");
    } else {
      EXPECT_TRUE(sent.body.empty());
      EXPECT_FALSE(sent.header("content-type").has_value());
    }
  }
}

// Keeps the address of every request handed to it and fails it: shows the
// exact address even where the loopback server would refuse the request.
class RecordingHttpClient : public HttpClient {
 public:
  async::Future<StreamedResponse> send(HttpRequest request) override {
    urls.push_back(request.url);
    return async::Future<StreamedResponse>::error(std::make_exception_ptr(
        HttpClientException("not sent")));
  }

  std::vector<std::string> urls;
};

}  // namespace matrix::testing
