#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
class NativeImplementations;
enum class ShareKeysWith;
}  // namespace matrix

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class PreferencesStore;

// Owns the list of account names in the preferences store and makes one
// client per name with this app's options. It keeps no state: the account
// state holds the clients it gives.
class ClientManager {
 public:
  static constexpr std::string_view clientNamespace = "org.quorvelchat.store.clients";

  // The client of every stored name, in stored order (a repeated name
  // counts once; no name at all gives the default one, written first). With
  // `initialize` each is started, all at once, and restored from its backup
  // where that fails. Of several accounts, those not signed in are dropped
  // with their names; one alone stays, for the sign-in pages. An account
  // whose database key could not be had this run is left out but keeps its
  // name, to be opened again at the next start.
  static async::Future<std::vector<std::shared_ptr<matrix::Client>>> getClients(
      std::shared_ptr<PreferencesStore> store, bool initialize = true);

  // Holds the account's store for this process (StoreLock: another process
  // holding it is StoreHeldElsewhereError), opens its database and builds
  // its client, not yet started.
  static async::Future<std::shared_ptr<matrix::Client>> createClient(std::string clientName);

  // Appends the name (no check for one already there).
  static async::Future<void> addClientNameToStore(std::string clientName,
                                                  std::shared_ptr<PreferencesStore> store);
  // Removes the name's first occurrence.
  static async::Future<void> removeClientNameFromStore(std::string clientName,
                                                       std::shared_ptr<PreferencesStore> store);

  // A start-up problem for the user in texts of `catalogue`, kept until the
  // root view shows it (InitNotices).
  static void sendInitNotification(const l10n::L10n& catalogue, std::string title, std::string body);

  // Heavy work in a fresh worker per call, which first readies the Olm
  // library.
  static std::shared_ptr<matrix::NativeImplementations> nativeImplementations();

  // The member of that name; `all` for any other text.
  static matrix::ShareKeysWith shareKeysWithFromName(std::string_view name);

 private:
  static std::vector<std::string> readNames(PreferencesStore& store);
};

}  // namespace tandrel::app
