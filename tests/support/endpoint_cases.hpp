#pragma once

// Table-driven endpoint tests: one row per operation says what the server
// must receive and what it answers, and checks the parsed result.
//
//   const std::vector<EndpointCase> cases = {
//       {.name = "whoami", .method = "GET", .rawPath = "/_matrix/client/v3/account/whoami",
//        .answer = {{"user_id", "@a:x"}},
//        .call = [](matrix::MatrixApi& api) {
//          EXPECT_EQ(runUntilComplete(api.getTokenOwner()).userId, "@a:x");
//        }},
//   };
//   runEndpointCases(server, api, cases);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/matrix_api.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace tandrel::testing {

inline constexpr const char* kBearer = "Bearer secret-token";

struct EndpointCase {
  std::string name{};
  std::string method{};
  // The path exactly as it must arrive, percent escapes included.
  std::string rawPath{};
  // The query exactly as it must arrive; "" for a bare "?", none for no "?".
  std::optional<std::string> rawQuery{};
  // The exact body text; none for no body and no content type.
  std::optional<std::string> body{};
  // The authorization header that must arrive; none for no header.
  std::optional<std::string> authorization = kBearer;
  nlohmann::json answer = nlohmann::json::object();
  // Makes the call on the API, runs it to completion and checks its result.
  std::function<void(matrix::MatrixApi&)> call{};
  // The API's token while the call runs (the fixture's token by default).
  std::optional<std::string> token = "secret-token";
};

// Runs every row against a fresh route of its own and checks that exactly one
// request with the row's shape arrived.
void runEndpointCases(FakeHomeserver& server, matrix::MatrixApi& api,
                      const std::vector<EndpointCase>& cases);

// An answer that breaks the record its operation reads: with `answer` on
// `method` `path`, `call` must fail with a TypeError whose text contains
// `reason`.
struct BrokenAnswerCase {
  std::string name;
  std::string method;
  std::string path;
  nlohmann::json answer;
  std::function<void(matrix::MatrixApi&)> call;
  std::string reason;
};

void runBrokenAnswerCases(FakeHomeserver& server, matrix::MatrixApi& api,
                          const std::vector<BrokenAnswerCase>& cases);

// Keeps the address and headers of every request handed to it and fails it:
// shows them exactly as written, where the loopback server would refuse the
// request or libsoup would respell a header name.
class RecordingHttpClient : public matrix::HttpClient {
 public:
  async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override {
    urls.push_back(request.url);
    headers.push_back(request.headers);
    return async::Future<matrix::StreamedResponse>::error(
        std::make_exception_ptr(matrix::HttpClientException("not sent")));
  }

  std::vector<std::string> urls;
  std::vector<matrix::HttpHeaders> headers;
};

}  // namespace tandrel::testing
