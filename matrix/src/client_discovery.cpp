// Homeserver discovery and the server metadata the client keeps.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/bad_server_login_types_exception.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/request_and_cache.hpp"
#include "matrix/src/utils/homeserver_address.hpp"
#include "matrix/src/utils/versions_comparator.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// The opening bracket makes the size 1, so the comma starts with the second value: a and b give
// "[a, b]", no values give "[]".
std::string listText(const std::vector<std::string>& values) {
  std::string text = "[";
  for (const auto& value : values) {
    if (text.size() > 1) text += ", ";
    text += value;
  }
  return text + "]";
}

// One version at or above the target is enough, so a server listing only newer versions than the
// target also passes.
bool anyVersionAtLeast(const GetVersionsResponse& versions, std::string_view target) {
  return std::any_of(versions.versions.begin(), versions.versions.end(), [&](const auto& version) {
    return isVersionGreaterThanOrEqualTo(version, target);
  });
}

}  // namespace

// Matched by exact text in checkHomeserverIn, where a server with none of these gets a warning and
// is not refused.
const std::vector<std::string>& Client::kSupportedVersions() {
  static const std::vector<std::string> versions = {"v1.1",  "v1.2",  "v1.3",  "v1.4", "v1.5",
                                                    "v1.6",  "v1.7",  "v1.8",  "v1.9", "v1.10",
                                                    "v1.11", "v1.12", "v1.13", "v1.14"};
  return versions;
}

Future<Client::HomeserverSummary> Client::checkHomeserver(Uri homeserverUrl,
                                                          std::optional<bool> fetchAuthMetadata) {
  return scope().run([this, homeserverUrl = std::move(homeserverUrl), fetchAuthMetadata] {
    return checkHomeserverIn(homeserverUrl, fetchAuthMetadata);
  });
}

// Sets the homeserver member as it goes, because the requests below depend on it. If the check
// fails, the member ends up unset and does not return to its earlier value.
Future<Client::HomeserverSummary> Client::checkHomeserverIn(Uri homeserverUrl,
                                                            std::optional<bool> fetchAuthMetadata) {
  try {
    homeserver = stripTrailingSlash(homeserverUrl);
    HomeserverSummary summary;

    // Discovery is optional: if the document is missing, unreadable or names an insecure address,
    // the address given by the caller stays in use. The member is replaced only after the address
    // has passed the test.
    try {
      auto wellKnown = co_await getWellknown();
      const Uri& base = wellKnown.mHomeserver.baseUrl;
      // The document may come from anyone who can answer on that host; it
      // must not move the session to a plain-text address.
      if (!isSecureOrLoopback(base)) {
        throw Exception("The well-known homeserver must use https: " + base.toString());
      }
      homeserver = stripTrailingSlash(base);
      summary.discoveryInformation = std::move(wellKnown);
    } catch (...) {
      Logs::instance().v("Found no well known information",
                         describeException(std::current_exception()));
    }

    // Unlike the discovery above, a failure here fails the whole check.
    summary.versions = co_await getVersions();
    const auto& supported = kSupportedVersions();
    const bool speaksOne = std::any_of(
        summary.versions.versions.begin(), summary.versions.versions.end(), [&](const auto& v) {
          return std::find(supported.begin(), supported.end(), v) != supported.end();
        });
    if (!speaksOne) {
      Logs::instance().w("Server supports the versions: " + listText(summary.versions.versions) +
                         " but this application is only compatible with " +
                         BadServerLoginTypesException::setText(supported) + ".");
    }

    // An error answer from the server counts as offering no login flows, which the test below lets
    // through. Other failures, such as a broken connection, end the check.
    try {
      summary.loginFlows = (co_await getLoginFlows()).value_or(std::vector<LoginFlow>{});
    } catch (const MatrixException&) {
      summary.loginFlows.clear();
    }
    if (!summary.loginFlows.empty()) {
      std::vector<std::string> offered;
      bool usable = false;
      for (const auto& flow : summary.loginFlows) {
        // Each type is listed once for the exception, even if several flows share it.
        if (std::find(offered.begin(), offered.end(), flow.type) == offered.end()) {
          offered.push_back(flow.type);
        }
        usable = usable || supportedLoginTypes.contains(flow.type);
      }
      if (!usable) throw BadServerLoginTypesException(std::move(offered), supportedLoginTypes);
    }

    // The caller's choice wins. Without one, the metadata is fetched only from servers that list
    // v1.15 or later; one that stops at v1.14 is not asked.
    if (fetchAuthMetadata.value_or(anyVersionAtLeast(summary.versions, "v1.15"))) {
      try {
        summary.authMetadata = co_await getAuthMetadata();
      } catch (const MatrixException& error) {
        // M_UNRECOGNIZED just means the server doesn't know this endpoint, so it is not worth a
        // warning.
        if (error.errcode() != "M_UNRECOGNIZED") {
          Logs::instance().w("Unable to discover OIDC auth metadata.", error.what());
        }
      }
    }
    co_return summary;
  } catch (...) {
    homeserver.reset();
    throw;
  }
}

Future<DiscoveryInformation> Client::getWellknown() {
  return scope().run([this] {
    return requestAndCache<DiscoveryInformation>(
        *this, [this] { return fetchWellknown(); }, "well_known");
  });
}

Future<DiscoveryInformation> Client::fetchWellknown() {
  UriParts parts{.scheme = "https", .path = "/.well-known/matrix/client"};
  const auto server = userID ? MatrixIdExtension::domain(*userID) : std::nullopt;
  if (server) {
    // The server part of a user id may carry a port.
    const auto named = Uri::parse("https://" + *server);
    parts.host = named.host();
    parts.port = named.port();
  } else {
    parts.host = homeserver ? homeserver->host() : std::string();
  }
  const auto answer = co_await httpClient->get(Uri::build(std::move(parts)).toString());
  const auto json = parseJson(toText(answer.body));
  // Tested before reading, so that an array or a bare value gives a clear error.
  if (!json.is_object()) throw TypeError("The well-known document is no JSON object");
  co_return record::read<DiscoveryInformation>(json);
}

Future<bool> Client::offersTokenRefresh() {
  // Refresh tokens came with v1.3; a server that cannot say gets no request for one.
  try {
    co_return anyVersionAtLeast(co_await getVersions(), "v1.3");
  } catch (...) {
    co_return false;
  }
}

Future<GetVersionsResponse> Client::getVersions() {
  return scope().run([this] {
    return requestAndCache<GetVersionsResponse>(
        *this, [this] { return Api::getVersions(); }, "get_versions");
  });
}

Future<GetAuthMetadataResponse> Client::getAuthMetadata() {
  return scope().run([this] {
    return requestAndCache<GetAuthMetadataResponse>(
        *this, [this] { return Api::getAuthMetadata(); }, "auth_metadata");
  });
}

// True from v1.11 on, or if the server sets the unstable flag; a flag that is listed but false
// does not count.
Future<bool> Client::authenticatedMediaSupported() {
  return scope().run([this]() -> Future<bool> {
    const auto versions = co_await getVersions();
    if (anyVersionAtLeast(versions, "v1.11")) co_return true;
    if (!versions.unstableFeatures) co_return false;
    const auto feature = versions.unstableFeatures->find("org.matrix.msc3916.stable");
    co_return feature != versions.unstableFeatures->end() && feature->second;
  });
}

Future<MediaConfig> Client::getConfig() {
  return scope().run([this] {
    return requestAndCache<MediaConfig>(
        *this,
        [this]() -> Future<MediaConfig> {
          // The endpoint is chosen inside the callback, so the versions are looked up only when
          // the configuration is really fetched.
          if (co_await authenticatedMediaSupported()) co_return co_await getConfigAuthed();
          co_return co_await Api::getConfig();
        },
        "media_config");
  });
}

}  // namespace matrix
