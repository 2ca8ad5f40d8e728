#include "tests/support/endpoint_cases.hpp"

#include <gtest/gtest.h>

namespace tandrel::testing {

void runEndpointCases(FakeHomeserver& server, matrix::MatrixApi& api,
                      const std::vector<EndpointCase>& cases) {
  const auto token = api.bearerToken;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.bearerToken = c.token;
    auto& route = server.on(c.method, c.rawPath).reply(200, c.answer);
    c.call(api);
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
  api.bearerToken = token;
}

}  // namespace tandrel::testing
