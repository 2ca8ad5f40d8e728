#pragma once

// The account state of the whole program: the one list of clients, the
// active client, the client of a sign-in, and per account the subscriptions
// to its streams. It has no GTK: the root view installs it for its widgets
// (MatrixState::of finds it from any of them, inside dialogs too), follows
// its signals (the route table turns "no account left" into "/", a completed
// sign-in into "/backup"), and shows the start-up notices it keeps.
//
//   auto state = std::make_shared<MatrixState>(co_await ClientManager::getClients(store), store);
//   MatrixState::install(*root, state);
//   ...
//   ChatListController controller(MatrixState::of(*this));  // in a page's view

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/account_export.hpp"
#include "app/utils/init_notices.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace Gtk {
class Widget;
}

namespace matrix {
class Client;
class Event;
namespace encryption {
class KeyVerification;
}
using encryption::KeyVerification;
class RoomKeyRequest;
class UiaRequest;
struct SyncUpdate;
}  // namespace matrix

namespace tandrel::app {

class PageDialogs;
class PreferencesStore;

// A value and the signal of its changes.
template <class T>
class ValueNotifier {
 public:
  explicit ValueNotifier(T value = {}) : value_(std::move(value)) {}
  const T& value() const { return value_; }
  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    changed_.emit();
  }
  sigc::signal<void()>& signal_changed() { return changed_; }

 private:
  T value_;
  sigc::signal<void()> changed_;
};

enum class CallPosition { fullScreen, top };

class MatrixState {
 public:
  using ClientPtr = std::shared_ptr<matrix::Client>;
  using Bundles = std::vector<std::pair<std::string, std::vector<ClientPtr>>>;

  // What other parts of the app do with what the accounts' streams bring.
  // Each is optional: a stream whose handler is not set is still followed.
  struct Handlers {
    // A notification to show (from the account's first sync answer on).
    std::function<async::Future<void>(ClientPtr, matrix::Event)> showLocalNotification;
    // A sync answer, to withdraw the notifications of rooms read elsewhere.
    std::function<void(const matrix::SyncUpdate&, const std::string& clientName, const std::string& userId)>
        cancelNotificationsOnSync;
    // An incoming key verification, its update callback cleared; the
    // future ends when its dialog closes.
    std::function<async::Future<void>(std::shared_ptr<matrix::KeyVerification>)> showKeyVerification;
    // One publication of an interactive-auth request, answered (or left)
    // when the future ends; it runs under the state's scope.
    std::function<async::Future<void>(ClientPtr, std::shared_ptr<matrix::UiaRequest>)> handleUiaRequest;
  };

  MatrixState(std::vector<ClientPtr> clients, std::shared_ptr<PreferencesStore> store, Handlers handlers = {});
  // Cancels every subscription.
  ~MatrixState();
  MatrixState(const MatrixState&) = delete;
  MatrixState& operator=(const MatrixState&) = delete;

  // The state installed above `widget` (through the view context, so also
  // from a dialog or a page not yet placed). None installed is a
  // programming error and aborts.
  static MatrixState& of(const Gtk::Widget& widget);
  static std::shared_ptr<MatrixState> sharedOf(const Gtk::Widget& widget);
  static void install(Gtk::Widget& root, std::shared_ptr<MatrixState> state);

  // The one list of accounts.
  const std::vector<ClientPtr>& clients() const { return clients_; }
  const std::shared_ptr<PreferencesStore>& store() const { return store_; }

  // The client at the active position; past the end (or none chosen), the
  // first client of the current bundle. None while there is no client.
  ClientPtr client() const;
  // Sets the active position to the client's; an unknown client is logged.
  void setActiveClient(const ClientPtr& client);
  int activeClientIndex() const { return activeClientIndex_; }
  ClientPtr getClientByName(std::string_view name) const;
  int getClientIndexByMatrixId(std::string_view userId) const;

  // Bundle name to its clients, in client order, each bundle sorted by
  // priority (none last).
  Bundles accountBundles() const;
  bool hasComplexBundles() const;
  std::vector<ClientPtr> currentBundle() const;
  bool isMultiAccount() const { return clients_.size() > 1; }
  const std::optional<std::string>& activeBundle() const { return activeBundle_; }
  void setActiveBundle(std::optional<std::string> name) { activeBundle_ = std::move(name); }

  // The room a location ("/rooms/<id>/...") names, else none.
  static std::optional<std::string> activeRoomIdOf(std::string_view location);

  // The client to sign in with: the active one while it is signed out, else
  // a new candidate named "<application name>-<epoch ms>" (put into an
  // empty client list). Once it signs in it joins the list as the active
  // client and signal_signedIn() announces it.
  async::Future<ClientPtr> getLoginClient();
  const ClientPtr& loginClientCandidate() const { return loginClientCandidate_; }

  // The export of the active client (account_export.hpp).
  async::Future<bool> dehydrateAction(std::shared_ptr<PageDialogs> dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                      ChooseSaveLocation chooseLocation);

  // Sync presence of every client: none while the app is in front,
  // "unavailable" otherwise.
  void setAppInForeground(bool resumed);

  // The start-up notices not yet shown, in order.
  const std::vector<InitNotice>& pendingNotices() const { return notices_; }
  // Shows them one after another (and any that arrive meanwhile).
  async::Future<void> showPendingNotices(std::shared_ptr<PageDialogs> dialogs);

  // Whether this device (user id, Curve25519 identity key) is one of the
  // program's own signed-in accounts.
  bool isOwnAccountDevice(std::string_view userId, std::string_view identityKey) const;

  // Announcements (the state never navigates).
  sigc::signal<void()>& signal_activeClientChanged() { return activeClientChanged_; }
  sigc::signal<void()>& signal_clientListChanged() { return clientListChanged_; }
  // The last account signed out: the route table leads to "/".
  sigc::signal<void()>& signal_noAccountLeft() { return noAccountLeft_; }
  // One of several accounts signed out: a snack bar `oneClientLoggedOut`.
  sigc::signal<void()>& signal_oneClientLoggedOut() { return oneClientLoggedOut_; }
  // A sign-in completed with this client: the route table leads to "/backup".
  sigc::signal<void(ClientPtr)>& signal_signedIn() { return signedIn_; }
  sigc::signal<void()>& signal_noticesChanged() { return noticesChanged_; }

  // The call overlay's fields and the voice message that plays.
  ValueNotifier<std::optional<std::string>> activeCallRoomId;
  ValueNotifier<CallPosition> callPosition{CallPosition::fullScreen};
  ValueNotifier<std::optional<std::string>> voiceMessageEventId;

  static constexpr std::chrono::seconds kLoggedOutSnackBarDuration{4};

 private:
  struct Subscriptions;

  void registerSubscriptions(const std::string& clientName);
  void cancelSubscriptions(const std::string& clientName);
  void onLoggedOut(const ClientPtr& client);
  void onSync(const ClientPtr& client);
  void takeNotices();
  void forwardRoomKeyIfOwnAccount(const std::shared_ptr<matrix::RoomKeyRequest>& request);
  async::Future<void> repairDirectChats(ClientPtr client);
  async::Future<void> showNotification(ClientPtr client, matrix::Event event);
  async::Future<void> showKeyVerification(std::shared_ptr<matrix::KeyVerification> verification);

  std::vector<ClientPtr> clients_;
  std::shared_ptr<PreferencesStore> store_;
  Handlers handlers_;
  int activeClientIndex_ = -1;
  std::optional<std::string> activeBundle_;
  ClientPtr loginClientCandidate_;
  async::StreamSubscription loginCandidateSubscription_;
  std::map<std::string, std::unique_ptr<Subscriptions>> subscriptions_;
  std::vector<InitNotice> notices_;
  sigc::connection noticesAdded_;
  bool showingNotices_ = false;

  sigc::signal<void()> activeClientChanged_;
  sigc::signal<void()> clientListChanged_;
  sigc::signal<void()> noAccountLeft_;
  sigc::signal<void()> oneClientLoggedOut_;
  sigc::signal<void(ClientPtr)> signedIn_;
  sigc::signal<void()> noticesChanged_;
  // Last: it ends before the state its work uses.
  async::CancellationScope scope_;
};

// The client's Curve25519 identity key; "" while it has no encryption.
std::string identityKeyOf(const matrix::Client& client);

}  // namespace tandrel::app
