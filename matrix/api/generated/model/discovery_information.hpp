#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

struct HomeserverInformation {
  Uri baseUrl{};  // "base_url"

  static HomeserverInformation fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const HomeserverInformation&) const = default;
};

struct IdentityServerInformation {
  Uri baseUrl{};  // "base_url"

  static IdentityServerInformation fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const IdentityServerInformation&) const = default;
};

// The client well-known record, also the "well_known" of a login answer.
// Keys it does not declare are kept and written back ahead of its own.
struct DiscoveryInformation {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  HomeserverInformation mHomeserver{};                         // "m.homeserver"
  std::optional<IdentityServerInformation> mIdentityServer{};  // "m.identity_server"

  // TypeError or UriFormatException when a declared key is malformed.
  static DiscoveryInformation fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  // The kept keys take no part.
  bool operator==(const DiscoveryInformation& other) const {
    return mHomeserver == other.mHomeserver && mIdentityServer == other.mIdentityServer;
  }
};

}  // namespace matrix
