#pragma once

// A test fixture with a loopback fake homeserver and an API object that talks
// to it over the real HTTP stack:
//
//   TEST_F(MatrixApiFixture, Something) {
//     server.on("GET", "/_matrix/client/v3/account/whoami").reply(200, {{"user_id", "@a:x"}});
//     auto answer = runUntilComplete(api.callEndpoint(...));
//     auto e = failureOf<MatrixException>(api.request(RequestType::GET, "/client/x"));
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <stdexcept>

#include "matrix/api/matrix_api.hpp"
#include "matrix/src/utils/http_timeout.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"

namespace tandrel::testing {

// The failure of `future`, which must be of type E; any other outcome fails the test.
template <class E, class T>
E failureOf(async::Future<T> future,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  try {
    runUntilComplete(future, limit);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "failed with another error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "expected a failure";
  throw std::logic_error("no failure");
}

// The failure of `run`, which must throw an E; any other outcome fails the test.
template <class E, std::invocable Run>
E failureOf(Run run) {
  try {
    run();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "failed with another error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "expected a failure";
  throw std::logic_error("no failure");
}

class MatrixApiFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "secret-token";

  MatrixApiFixture() {
    api.httpClient = std::make_shared<matrix::FixedTimeoutHttpClient>(
        std::make_shared<matrix::SoupHttpClient>(), std::chrono::seconds(5));
    api.homeserver = server.homeserver();
    api.bearerToken = kToken;
  }

  FakeHomeserver server;
  matrix::MatrixApi api;
};

}  // namespace tandrel::testing
