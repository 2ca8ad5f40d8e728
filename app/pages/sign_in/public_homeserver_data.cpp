/*
 * Turns the homeserver list's JSON into entries for the picker, all or nothing. listFromJson
 * checks the outer shape, then reads each server twice, once for types alone and once for the
 * values kept; an exception on the way leaves the caller without a partial list.
 */
#include "app/pages/sign_in/public_homeserver_data.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/type_error.hpp"

namespace tandrel::app {
namespace {

namespace record = matrix::record;

// The keys the picker does not show, read for their types alone.
struct UnshownKeys {
  // Optional, so a missing key is accepted, while a present one must have the type given here.
  std::optional<std::string> clientDomain, isp, staffJur, rules, privacy, software, version, serverDomain;
  std::optional<bool> usingVanillaReg, captcha, email, slidingSync, ipv6;
  std::optional<std::int64_t> onlineStatus, verStatus, roomDirectory;

  static constexpr auto fields = record::fields(
      "PublicHomeserverData", record::optional("client_domain", &UnshownKeys::clientDomain),
      record::optional("isp", &UnshownKeys::isp), record::optional("staff_jur", &UnshownKeys::staffJur),
      record::optional("rules", &UnshownKeys::rules), record::optional("privacy", &UnshownKeys::privacy),
      record::optional("software", &UnshownKeys::software), record::optional("version", &UnshownKeys::version),
      record::optional("server_domain", &UnshownKeys::serverDomain),
      record::optional("using_vanilla_reg", &UnshownKeys::usingVanillaReg),
      record::optional("captcha", &UnshownKeys::captcha), record::optional("email", &UnshownKeys::email),
      record::optional("sliding_sync", &UnshownKeys::slidingSync), record::optional("ipv6", &UnshownKeys::ipv6),
      record::optional("online_status", &UnshownKeys::onlineStatus),
      record::optional("ver_status", &UnshownKeys::verStatus),
      record::optional("room_directory", &UnshownKeys::roomDirectory));
};

}  // namespace

// The empty fields count in comparisons: equality covers them too, so this entry differs from a
// listed one of the same name that has a website.
PublicHomeserverData PublicHomeserverData::named(std::string name) {
  PublicHomeserverData entry;
  entry.name = std::move(name);
  return entry;
}

std::vector<PublicHomeserverData> PublicHomeserverData::listFromJson(const nlohmann::json& document) {
  if (!document.is_object()) throw matrix::TypeError("The homeserver list is no JSON object");
  const auto servers = document.find("public_servers");
  // An empty array passes and gives an empty list.
  if (servers == document.end() || !servers->is_array()) {
    throw matrix::TypeError("The homeserver list has no \"public_servers\"");
  }
  std::vector<PublicHomeserverData> entries;
  for (const auto& server : *servers) {
    // The result is dropped: a "captcha" holding text instead of true or false throws here, before
    // the entry is added.
    record::read<UnshownKeys>(server);
    entries.push_back(record::read<PublicHomeserverData>(server));
  }
  return entries;
}

}  // namespace tandrel::app
