/*
 * Runs table rows against the fake server in turn: script an answer, make the call, then compare
 * the request that arrived or the error it raised. SCOPED_TRACE adds the row's name to a failure.
 */
#include "tests/support/endpoint_cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace tandrel::testing {

void runEndpointCases(FakeHomeserver& server, matrix::MatrixApi& api,
                      const std::vector<EndpointCase>& cases) {
  const auto token = api.bearerToken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.bearerToken = c.token;
    // Each row gets a new route, and the server prefers the newest match, so calls() counts this
    // row alone even when rows share a path.
    auto& route = server.on(c.method, c.rawPath).reply(200, c.answer);
    c.call(api);
    // Stops here on a mismatch, because lastRequest throws when nothing arrived.
    ASSERT_EQ(route.calls(), 1) << c.method << " " << c.rawPath;
    const RecordedRequest& sent = route.lastRequest();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.rawPath);
    EXPECT_EQ(sent.rawQuery, c.rawQuery);
    EXPECT_EQ(sent.header("authorization"), c.authorization);
    if (c.body) {
      EXPECT_EQ(sent.bodyText(), *c.body);
      EXPECT_EQ(sent.header("content-type"), "application/json");
    } else {
      EXPECT_TRUE(sent.body.empty()) << sent.bodyText();
      EXPECT_FALSE(sent.header("content-type").has_value());
    }
  }
  // Rows may set another token or none, so the caller's is put back.
  api.bearerToken = token;
}

void runBrokenAnswerCases(FakeHomeserver& server, matrix::MatrixApi& api,
                          const std::vector<BrokenAnswerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(c.method, c.path).reply(200, c.answer);
    EXPECT_THAT(failureOf<matrix::TypeError>([&] { c.call(api); }).what(),
                ::testing::HasSubstr(c.reason));
  }
}

}  // namespace tandrel::testing
