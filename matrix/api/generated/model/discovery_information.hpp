#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

struct HomeserverInformation {
  Uri baseUrl{};

  static constexpr auto fields = record::fields(
      "HomeserverInformation", record::required("base_url", &HomeserverInformation::baseUrl));

  bool operator==(const HomeserverInformation&) const = default;
};

struct IdentityServerInformation {
  Uri baseUrl{};

  static constexpr auto fields =
      record::fields("IdentityServerInformation",
                     record::required("base_url", &IdentityServerInformation::baseUrl));

  bool operator==(const IdentityServerInformation&) const = default;
};

// The client well-known record, also the "well_known" of a login answer.
// Keys it does not declare are kept and written back ahead of its own.
// TypeError or UriFormatException when a declared key is malformed.
struct DiscoveryInformation {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  HomeserverInformation mHomeserver{};
  std::optional<IdentityServerInformation> mIdentityServer{};

  static constexpr auto fields = record::fields(
      "DiscoveryInformation", record::rest(&DiscoveryInformation::additionalProperties),
      record::required("m.homeserver", &DiscoveryInformation::mHomeserver),
      record::optional("m.identity_server", &DiscoveryInformation::mIdentityServer));

  // The kept keys take no part.
  bool operator==(const DiscoveryInformation& other) const {
    return mHomeserver == other.mHomeserver && mIdentityServer == other.mIdentityServer;
  }
};

}  // namespace matrix
