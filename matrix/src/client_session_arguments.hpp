#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "matrix/api/generated/model/login_response.hpp"
#include "matrix/api/generated/model/presence_type.hpp"
#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

enum class InitState;

// The session Client::init takes instead of the stored one, and its options.
struct ClientInitArguments {
  std::optional<std::string> newToken{};
  std::optional<tandrel::async::TimePoint> newTokenExpiresAt{};
  std::optional<std::string> newRefreshToken{};
  std::optional<std::string> newUserID{};
  std::optional<Uri> newHomeserver{};
  std::optional<std::string> newDeviceName{};
  std::optional<std::string> newDeviceID{};
  std::optional<std::string> newOlmAccount{};
  std::optional<std::string> newOidcClientId{};
  std::function<void(InitState)> onInitStateChanged{};
  bool waitForFirstSync = true;
  bool waitUntilLoadCompletedLoaded = true;
};

// What Client::login sends besides the login type and device name.
struct ClientLoginArguments {
  std::shared_ptr<const AuthenticationIdentifier> identifier{};
  std::optional<std::string> password{};
  std::optional<std::string> token{};
  std::optional<std::string> user{};
};

}  // namespace matrix
