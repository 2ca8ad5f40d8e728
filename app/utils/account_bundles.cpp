/*
 * Reads and changes the list of bundles an account belongs to, stored as one account data event. A
 * change reads the stored event, edits the copy and writes the whole content back, so whatever
 * fromJson() does not take up is not written again. Reading falls back to a bundle made from the
 * user id, which is never stored by reading.
 */
#include "app/utils/account_bundles.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/src/client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

// None means the event is absent; an event with unusable content still gives a value, with its
// fields unset.
std::optional<AccountBundles> storedBundles(const matrix::Client& client) {
  const auto found = client.accountData.find(std::string(AccountBundles::type));
  if (found == client.accountData.end()) return std::nullopt;
  return AccountBundles::fromJson(found->second.content);
}

// Takes the client by value: the coroutine then holds it until the request has finished.
async::Future<void> write(std::shared_ptr<matrix::Client> client, AccountBundles bundles) {
  co_await client->setAccountData(client->userID.value_or(""), std::string(AccountBundles::type), bundles.toJson());
}

}  // namespace

AccountBundle AccountBundle::fromJson(const json& value) {
  AccountBundle bundle;
  if (auto name = value.find("name"); name != value.end() && name->is_string()) bundle.name = name->get<std::string>();
  if (auto priority = value.find("priority"); priority != value.end() && priority->is_number_integer()) {
    bundle.priority = priority->get<std::int64_t>();
  }
  return bundle;
}

json AccountBundle::toJson() const {
  json out = json::object();
  if (name) out["name"] = *name;
  if (priority) out["priority"] = *priority;
  return out;
}

AccountBundles AccountBundles::fromJson(const json& value) {
  AccountBundles read;
  if (!value.is_object()) return read;
  if (auto prefix = value.find("prefix"); prefix != value.end() && prefix->is_string()) {
    read.prefix = prefix->get<std::string>();
  }
  if (auto list = value.find("bundles"); list != value.end() && list->is_array()) {
    // Made before the elements are read, so that an empty list stays an empty list and differs
    // from a missing one. toJson() keeps the same difference.
    read.bundles.emplace();
    for (const auto& element : *list) {
      if (element.is_object()) read.bundles->push_back(AccountBundle::fromJson(element));
    }
  }
  return read;
}

json AccountBundles::toJson() const {
  json out = json::object();
  if (prefix) out["prefix"] = *prefix;
  if (bundles) {
    out["bundles"] = json::array();
    for (const auto& bundle : *bundles) out["bundles"].push_back(bundle.toJson());
  }
  return out;
}

std::vector<AccountBundle> AccountBundlesExtension::accountBundles(const matrix::Client& client) {
  // A missing event, a missing list and an empty list all lead to the fallback below.
  if (auto stored = storedBundles(client); stored && stored->bundles && !stored->bundles->empty()) {
    return *stored->bundles;
  }
  return {AccountBundle{.name = client.userID, .priority = 0}};
}

async::Future<void> AccountBundlesExtension::setAccountBundle(std::shared_ptr<matrix::Client> client,
                                                              std::string name) {
  auto bundles = storedBundles(*client).value_or(AccountBundles{});
  // The fallback of accountBundles() is not carried over: adding "work" to an account with nothing
  // stored writes a list with "work" as its one entry.
  if (!bundles.bundles) bundles.bundles.emplace();
  // An entry without a name matches no name. If several entries have this one, the first is
  // changed and the others keep their priority.
  auto entry = std::find_if(bundles.bundles->begin(), bundles.bundles->end(),
                            [&](const AccountBundle& bundle) { return bundle.name == name; });
  if (entry != bundles.bundles->end()) {
    entry->priority.reset();
  } else {
    bundles.bundles->push_back({.name = std::move(name)});
  }
  co_await write(std::move(client), std::move(bundles));
}

async::Future<void> AccountBundlesExtension::removeFromAccountBundle(std::shared_ptr<matrix::Client> client,
                                                                     std::string name) {
  auto bundles = storedBundles(*client);
  // Without a list there is nothing to take out, and no request is sent. With one, the event is
  // written even if no entry matched; an emptied list makes accountBundles() give its fallback
  // again.
  if (!bundles || !bundles->bundles) co_return;
  std::erase_if(*bundles->bundles, [&](const AccountBundle& bundle) { return bundle.name == name; });
  co_await write(std::move(client), std::move(*bundles));
}

}  // namespace tandrel::app
