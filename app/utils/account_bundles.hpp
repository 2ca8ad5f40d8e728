#pragma once

// Named groups of accounts, kept in each account's account data so that
// they follow it to every device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

struct AccountBundle {
  std::optional<std::string> name;
  std::optional<std::int64_t> priority;

  // A value of another type reads as missing.
  static AccountBundle fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
  bool operator==(const AccountBundle&) const = default;
};

// The account data "org.quorvelchat.account_bundles".
struct AccountBundles {
  static constexpr std::string_view type = "org.quorvelchat.account_bundles";

  // Carried along unchanged.
  std::optional<std::string> prefix;
  std::optional<std::vector<AccountBundle>> bundles;

  // A list element that is no object is dropped; "bundles" that is no list
  // gives none.
  static AccountBundles fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

struct AccountBundlesExtension {
  // The bundles of the account data as last synced; without any, one
  // bundle named with the user id (none when signed out), priority 0.
  static std::vector<AccountBundle> accountBundles(const matrix::Client& client);
  // Puts the client into the bundle (an entry already there loses its
  // priority) and writes the account data.
  static async::Future<void> setAccountBundle(std::shared_ptr<matrix::Client> client, std::string name);
  // Takes every entry of that name out, when there is a bundle list.
  static async::Future<void> removeFromAccountBundle(std::shared_ptr<matrix::Client> client, std::string name);
};

}  // namespace tandrel::app
