/*
 * Turns the account names kept in the preferences into Matrix clients. getClients reads the names,
 * holds the store of each, builds the clients through createKept and createClient, starts them
 * through initLogged when asked, and writes a shorter list back if signed-out accounts were
 * dropped. A missing database key or a failed start costs one account and not the whole run, while
 * a held store or another failure in building a client ends getClients with that exception.
 */
#include "app/utils/client_manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/config/setting_keys.hpp"
#include "app/utils/custom_http_client.hpp"
#include "app/utils/init_notices.hpp"
#include "app/utils/init_with_restore.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_sdk_database_builder.hpp"
#include "app/utils/platform_infos.hpp"
#include "app/utils/preferences_store.hpp"
#include "app/utils/store_lock.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/native_implementations.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

struct Created {
  std::string name;
  std::shared_ptr<matrix::Client> client;
};

// The client, or nothing for an account whose database must wait for its key.
async::Future<std::optional<Created>> createKept(std::string name) {
  // A coroutine may not co_await inside a catch handler, so the exception is kept here and the
  // catalogue is awaited after the handler has ended.
  std::exception_ptr failure;
  try {
    co_return Created{name, co_await ClientManager::createClient(name)};
  } catch (const DatabaseKeyUnavailableError&) {
    // Other exceptions are not caught here: they travel through the future and surface where
    // getClients awaits it.
    failure = std::current_exception();
  }
  const auto errorText = matrix::describeException(failure);
  Logs::instance().w("Account " + name + " stays signed out for this run", errorText);
  auto l10n = co_await l10n::lookupDesktopL10n();
  ClientManager::sendInitNotification(*l10n, std::string(l10n->initAppError()), errorText);
  co_return std::nullopt;
}

// Logs a failed start and completes normally, so that getClients goes on to await the remaining
// clients. The failed client stays in the list and is judged by isLogged like the others.
async::Future<void> initLogged(std::shared_ptr<matrix::Client> client) {
  std::exception_ptr failure;
  try {
    co_await initWithRestore(client);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().e("Unable to initialize client", matrix::describeException(failure));
}

}  // namespace

std::vector<std::string> ClientManager::readNames(PreferencesStore& store) {
  std::vector<std::string> names;
  try {
    // value_or returns a vector by value that lives as long as the loop, so its strings can be
    // moved out. The first occurrence wins: a, b, a gives a, b.
    for (auto& name : store.getStringList(clientNamespace).value_or(std::vector<std::string>{})) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    Logs::instance().w("Client names in store are corrupted", e.what());
    async::spawn(store.remove(std::string(clientNamespace)));
    // Names gathered before the exception are dropped too, so getClients sees an empty list and
    // falls back to the default name.
    names.clear();
  }
  return names;
}

async::Future<std::vector<std::shared_ptr<matrix::Client>>> ClientManager::getClients(
    std::shared_ptr<PreferencesStore> store, bool initialize) {
  auto names = readNames(*store);
  if (names.empty()) {
    names.push_back(PlatformInfos::appDisplayName());
    co_await store->setStringList(std::string(clientNamespace), names);
  }

  // Every store is held before any opens: a start that finds them held by
  // another process stops here, having touched none.
  for (const auto& name : names) StoreLock::hold(databasePath(name));
  // The futures are all made before the first is awaited. Awaiting them in list order keeps the
  // clients in stored order, whichever finishes first.
  std::vector<async::Future<std::optional<Created>>> creating;
  for (const auto& name : names) creating.push_back(createKept(name));
  std::vector<std::shared_ptr<matrix::Client>> clients;
  for (auto& pending : creating) {
    // An empty result adds no client but leaves its name in names, so the list written further
    // down still contains that account.
    if (auto created = co_await std::move(pending)) clients.push_back(std::move(created->client));
  }

  if (initialize) {
    std::vector<async::Future<void>> starting;
    for (const auto& client : clients) starting.push_back(initLogged(client));
    // Each start has ended before the sign-in check below, so isLogged sees the outcome of the
    // restore.
    for (auto& pending : starting) co_await std::move(pending);
  }

  // The count covers the clients built in this run, not the stored names. With two names, one left
  // out for its key and the other signed out, there is one client and nothing is dropped.
  const bool someSignedOut =
      std::any_of(clients.begin(), clients.end(), [](const auto& client) { return !client->isLogged(); });
  if (clients.size() > 1 && someSignedOut) {
    std::vector<std::shared_ptr<matrix::Client>> kept;
    for (auto& client : clients) {
      if (client->isLogged()) {
        kept.push_back(std::move(client));
        continue;
      }
      Logs::instance().w("Multi account is enabled but client " + client->userID.value_or("null") +
                         " is not logged in. Removing...");
      // The name is erased from the list read at the start; the preferences change only with the
      // single write after the loop.
      std::erase(names, client->clientName);
    }
    clients = std::move(kept);
    co_await store->setStringList(std::string(clientNamespace), names);
  }
  co_return clients;
}

// The store is held before the database builder runs. On the way through getClients it is already
// held, so StoreLock::hold has to accept a second call from the same process.
async::Future<std::shared_ptr<matrix::Client>> ClientManager::createClient(std::string clientName) {
  matrix::ClientOptions options;
  options.shareKeysWith = shareKeysWithFromName(AppSettings::shareKeysWith.value());
  if (AppSettings::enableSoftLogout.value()) {
    // The client is passed in as an argument because it does not exist yet while its options are
    // being filled.
    options.onSoftLogout = [](matrix::Client& client) { return client.refreshAccessToken(); };
  }
  options.sendTimelineEventTimeout = std::chrono::seconds(AppSettings::sendTimelineEventTimeout.value());
  options.httpClient = CustomHttpClient::createHTTPClient();
  // One process at a time on one account's store.
  StoreLock::hold(databasePath(clientName));
  auto database = co_await matrixSdkDatabaseBuilder(clientName);
  options.verificationMethods = {matrix::KeyVerificationMethod::numbers, matrix::KeyVerificationMethod::emoji};
  options.importantStateEvents = {"im.ponies.room_emotes", "org.matrix.msc3401.call.member"};
  options.logLevel = matrix::Level::verbose;
  options.supportedLoginTypes = {"m.login.password", "m.login.sso"};
  options.nativeImplementations = nativeImplementations();
  options.defaultNetworkRequestTimeout = std::chrono::seconds(1800);
  options.enableDehydratedDevices = true;
  // clientName is moved only here, after the lock and the database builder have used it.
  co_return std::make_shared<matrix::Client>(std::move(clientName), std::move(database), std::move(options));
}

// A name added twice is stored twice; readNames folds the copies into one when getClients next
// reads the list.
async::Future<void> ClientManager::addClientNameToStore(std::string clientName,
                                                        std::shared_ptr<PreferencesStore> store) {
  auto names = store->getStringList(clientNamespace).value_or(std::vector<std::string>{});
  names.push_back(std::move(clientName));
  co_await store->setStringList(std::string(clientNamespace), std::move(names));
}

// The list is written back even when the name was not in it.
async::Future<void> ClientManager::removeClientNameFromStore(std::string clientName,
                                                             std::shared_ptr<PreferencesStore> store) {
  auto names = store->getStringList(clientNamespace).value_or(std::vector<std::string>{});
  if (auto found = std::find(names.begin(), names.end(), clientName); found != names.end()) names.erase(found);
  co_await store->setStringList(std::string(clientNamespace), std::move(names));
}

void ClientManager::sendInitNotification(const l10n::L10n& catalogue, std::string title, std::string body) {
  InitNotices::instance().add({std::move(title), std::move(body), catalogue.canonicalLocale()});
}

// The static is built once, on the first call, and every client made here shares it.
std::shared_ptr<matrix::NativeImplementations> ClientManager::nativeImplementations() {
  static const auto instance = std::make_shared<matrix::NativeImplementationsIsolate>(&matrix::olm::initOlmLibrary);
  return instance;
}

matrix::ShareKeysWith ClientManager::shareKeysWithFromName(std::string_view name) {
  using matrix::ShareKeysWith;
  for (auto member : {ShareKeysWith::all, ShareKeysWith::crossVerifiedIfEnabled, ShareKeysWith::crossVerified,
                      ShareKeysWith::directlyVerifiedOnly}) {
    // "ShareKeysWith.crossVerified" and so on.
    const auto text = matrix::toString(member);
    // For "ShareKeysWith.crossVerified" the dot is at index 13, so the text from 14 on is
    // compared. Without a dot, npos + 1 wraps to 0 and the whole text is compared.
    if (text.substr(text.find('.') + 1) == name) return member;
  }
  return ShareKeysWith::all;
}

}  // namespace tandrel::app
