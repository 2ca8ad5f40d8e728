#pragma once

// The account's chat wallpaper, kept in its account data
// "org.quorvelchat.account_config".

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

struct ApplicationAccountConfig {
  static constexpr std::string_view type = "org.quorvelchat.account_config";

  std::optional<matrix::Uri> wallpaperUrl;
  // Read as a floating-point number from 0 to 1; anything else reads as 1.
  std::optional<double> wallpaperOpacity;
  std::optional<double> wallpaperBlur;

  static ApplicationAccountConfig fromJson(const nlohmann::json& json);
  // Every key, null where unset.
  nlohmann::json toJson() const;
};

struct ApplicationAccountConfigExtension {
  // Missing account data reads as no wallpaper, opacity 1, no blur.
  static ApplicationAccountConfig applicationAccountConfig(const matrix::Client& client);
  // The given values over the current ones; none keeps the current value.
  static async::Future<void> updateApplicationAccountConfig(std::shared_ptr<matrix::Client> client,
                                                            ApplicationAccountConfig config);
  // No wallpaper: all three null.
  static async::Future<void> setApplicationAccountConfig(std::shared_ptr<matrix::Client> client);
};

}  // namespace tandrel::app
