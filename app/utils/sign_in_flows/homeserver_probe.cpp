/*
 * Works out a server's base address and tests it with requests of its own. The well-known lookup
 * is optional, and its failure leaves https on the named host. The versions request is required,
 * so its failure ends the probe. Login types are compared last, and a server that lists none
 * passes.
 */
#include "app/utils/sign_in_flows/homeserver_probe.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/discovery_information.hpp"
#include "matrix/api/matrix_api.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/bad_server_login_types_exception.hpp"
#include "matrix/src/utils/homeserver_address.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace tandrel::app {

async::Future<matrix::Uri> probeHomeserver(std::shared_ptr<matrix::HttpClient> httpClient, std::string serverName,
                                           std::set<std::string> supportedLoginTypes) {
  // The server part may carry a port; anything else it holds is no part of the address.
  const auto named = matrix::Uri::parse("https://" + serverName);
  // The fallback address: "example.org:8448/x" gives host example.org with port 8448, and "/x" is
  // dropped.
  auto base = matrix::Uri::build({.scheme = "https", .host = named.host(), .port = named.port(), .path = ""});
  try {
    const auto answer = co_await httpClient->get(
        matrix::Uri::build(
            {.scheme = "https", .host = named.host(), .port = named.port(), .path = "/.well-known/matrix/client"})
            .toString());
    // Caught just below, so a missing document is treated like an unreadable one: logged, with the
    // fallback kept.
    if (answer.statusCode != 200) throw std::runtime_error("No well-known document");
    const auto json = matrix::parseJson<nlohmann::json>(answer.bodyText());
    const auto document = matrix::record::read<matrix::DiscoveryInformation>(json);
    const auto& found = document.mHomeserver.baseUrl;
    // Anyone who answers on that host could name a plain-text address.
    if (!found.empty() && matrix::isSecureOrLoopback(found)) base = matrix::stripTrailingSlash(found);
  } catch (...) {
    matrix::Logs::instance().v("Found no well known information", matrix::describeException(std::current_exception()));
  }

  matrix::MatrixApi api;
  // Moved only now, since the well-known request above still needed the client.
  api.httpClient = std::move(httpClient);
  api.homeserver = base;
  // The answer itself is not used; what counts is that the request does not throw.
  co_await api.getVersions();
  std::vector<matrix::LoginFlow> flows;
  try {
    flows = (co_await api.getLoginFlows()).value_or(std::vector<matrix::LoginFlow>{});
  } catch (const matrix::MatrixException&) {
    // Only a Matrix error reply counts as no listed flows; other exceptions, such as a lost
    // connection, still end the probe.
    flows.clear();
  }
  if (!flows.empty()) {
    std::vector<std::string> offered;
    bool usable = false;
    for (const auto& flow : flows) {
      // Keeps the server's order and drops repeats: types A, B, A are reported as A, B.
      if (std::find(offered.begin(), offered.end(), flow.type) == offered.end()) offered.push_back(flow.type);
      usable = usable || supportedLoginTypes.contains(flow.type);
    }
    // One supported type is enough; the lists go into the exception so that its receiver can tell
    // what was offered and what was wanted.
    if (!usable) throw matrix::BadServerLoginTypesException(std::move(offered), std::move(supportedLoginTypes));
  }
  co_return base;
}

}  // namespace tandrel::app
