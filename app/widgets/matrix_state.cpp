/*
 * Keeps the list of accounts and turns what their streams bring into list changes, signals and
 * handler calls. A client in the list gets one set of subscriptions under its name; their
 * callbacks either change the state directly or start asynchronous work in scope_, which ends
 * before the other members do. Signing in appends a client, subscribes to it and makes it active,
 * while signing out undoes this in onLoggedOut. The active client is stored as a position, so code
 * that changes the list compares client() before and after to decide whether to announce a change.
 */
#include "app/widgets/matrix_state.hpp"

#include <glib-object.h>
#include <glib.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <exception>

#include "app/config/setting_keys.hpp"
#include "app/utils/account_bundles.hpp"
#include "app/utils/client_manager.hpp"
#include "app/utils/direct_chat_repair.hpp"
#include "app/utils/init_with_restore.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "engine/view_context.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/room_key_request.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

GQuark installedQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-matrix-state");
  return quark;
}

// Heap holder that lets a GObject data slot own a share of the state.
struct Installed {
  std::shared_ptr<MatrixState> state;
};

// Walks the view context from the widget and yields the first holder found, or null when there is
// none.
Installed* installedAbove(const Gtk::Widget& widget) {
  return engine::findInContext<Installed>(widget, [](GtkWidget* at) {
    return static_cast<Installed*>(g_object_get_qdata(G_OBJECT(at), installedQuark()));
  });
}

// Work whose failure is only worth a line in the log.
async::Future<void> logged(async::Future<void> work, std::string what) {
  // The failure is carried out of the handler and logged afterwards, so the returned future
  // completes normally and a detached caller has nothing to catch.
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().w(what, matrix::describeException(failure));
}

}  // namespace

// The subscriptions of one account, held by pointer in the map so that their address stays the
// same while other accounts come and go. Erasing the map entry drops them all together.
struct MatrixState::Subscriptions {
  async::StreamSubscription roomKeyRequests;
  async::StreamSubscription keyVerifications;
  async::StreamSubscription loggedOut;
  async::StreamSubscription uiaRequests;
  async::StreamSubscription notifications;
  async::StreamSubscription readElsewhere;
  async::StreamSubscription directChatRepair;
  // Set while a direct chat repair runs for this account; a sync answer that arrives meanwhile
  // starts no second one.
  bool repairRunning = false;
};

std::string identityKeyOf(const matrix::Client& client) { return client.identityKey(); }

MatrixState::MatrixState(std::vector<ClientPtr> clients, std::shared_ptr<PreferencesStore> store, Handlers handlers)
    : clients_(std::move(clients)), store_(std::move(store)), handlers_(std::move(handlers)) {
  // Collects the notices that were raised before this object existed; the connection on the next
  // line brings the later ones.
  takeNotices();
  noticesAdded_ = InitNotices::instance().signal_added().connect([this] { takeNotices(); });
  // Needs clients_ to be filled already, because registration looks the client up by name.
  for (const auto& client : clients_) registerSubscriptions(client->clientName);
}

// Cuts off the sources of new work first. The members then go in reverse order, so scope_ ends its
// running work while the maps and handlers it uses still exist.
MatrixState::~MatrixState() {
  noticesAdded_.disconnect();
  subscriptions_.clear();
  loginCandidateSubscription_.cancel();
}

MatrixState& MatrixState::of(const Gtk::Widget& widget) {
  if (auto* installed = installedAbove(widget)) return *installed->state;
  g_error("MatrixState::of: no account state is installed above this widget");
}

// Unlike of(), this shares ownership, so the result stays valid after the root widget has gone.
std::shared_ptr<MatrixState> MatrixState::sharedOf(const Gtk::Widget& widget) {
  if (auto* installed = installedAbove(widget)) return installed->state;
  g_error("MatrixState::sharedOf: no account state is installed above this widget");
}

// The widget's data slot owns the holder: it is deleted when the widget is finalized or when a
// second install on the same root replaces it.
void MatrixState::install(Gtk::Widget& root, std::shared_ptr<MatrixState> state) {
  g_object_set_qdata_full(G_OBJECT(root.gobj()), installedQuark(), new Installed{std::move(state)},
                          [](gpointer data) { delete static_cast<Installed*>(data); });
}

// The position starts at -1 and can also point past the end after the last client in the list
// leaves; both cases fall through to the current bundle.
MatrixState::ClientPtr MatrixState::client() const {
  if (activeClientIndex_ >= 0 && static_cast<std::size_t>(activeClientIndex_) < clients_.size()) {
    return clients_[activeClientIndex_];
  }
  auto bundle = currentBundle();
  return bundle.empty() ? nullptr : bundle.front();
}

void MatrixState::setActiveClient(const ClientPtr& client) {
  const auto found = std::find(clients_.begin(), clients_.end(), client);
  if (found == clients_.end()) {
    Logs::instance().w("Tried to set an unknown client " + (client ? client->userID.value_or("null") : "null") +
                       " as active");
    return;
  }
  const auto before = this->client();
  activeClientIndex_ = static_cast<int>(found - clients_.begin());
  // Compares clients, not positions. With a single client, going from -1 to 0 emits nothing, since
  // client() already returned that one as the fallback.
  if (this->client() != before) activeClientChanged_.emit();
}

MatrixState::ClientPtr MatrixState::getClientByName(std::string_view name) const {
  for (const auto& client : clients_) {
    if (client->clientName == name) return client;
  }
  return nullptr;
}

// Returns the first match, or -1. A client without a user id matches nothing, not even an empty
// string.
int MatrixState::getClientIndexByMatrixId(std::string_view userId) const {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i]->userID == userId) return static_cast<int>(i);
  }
  return -1;
}

// Groups in two passes: the first collects members under each bundle name in order of first
// appearance, the second sorts each group and drops the priorities. A client can appear in several
// bundles; unnamed bundle entries are skipped.
MatrixState::Bundles MatrixState::accountBundles() const {
  struct Member {
    ClientPtr client;
    std::optional<std::int64_t> priority;
  };
  std::vector<std::pair<std::string, std::vector<Member>>> bundles;
  for (const auto& client : clients_) {
    for (const auto& bundle : AccountBundlesExtension::accountBundles(*client)) {
      if (!bundle.name) continue;
      auto entry = std::find_if(bundles.begin(), bundles.end(), [&](const auto& b) { return b.first == *bundle.name; });
      if (entry == bundles.end()) entry = bundles.insert(bundles.end(), {*bundle.name, {}});
      entry->second.push_back({client, bundle.priority});
    }
  }
  Bundles sorted;
  for (auto& [name, members] : bundles) {
    // Priorities none, 2, 1 come out as 1, 2, none. The stable sort keeps client order among equal
    // priorities and among members without one.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      if (!a.priority || !b.priority) return a.priority.has_value() && !b.priority;
      return *a.priority < *b.priority;
    });
    std::vector<ClientPtr> clients;
    for (auto& member : members) clients.push_back(std::move(member.client));
    sorted.emplace_back(std::move(name), std::move(clients));
  }
  return sorted;
}

bool MatrixState::hasComplexBundles() const {
  const auto bundles = accountBundles();
  return std::any_of(bundles.begin(), bundles.end(), [](const auto& bundle) { return bundle.second.size() > 1; });
}

// Bundles count only when at least one has two or more clients; otherwise the whole list is the
// bundle. An active name that no longer exists falls back to the first bundle.
std::vector<MatrixState::ClientPtr> MatrixState::currentBundle() const {
  if (!hasComplexBundles()) return clients_;
  auto bundles = accountBundles();
  if (activeBundle_) {
    for (auto& [name, clients] : bundles) {
      if (name == *activeBundle_) return clients;
    }
  }
  // Cannot be empty here: hasComplexBundles() has just found a bundle with more than one client.
  return bundles.front().second;
}

// "/rooms/abc/details" gives "abc" and "/rooms/abc" gives "abc" too. "/rooms/" gives an empty
// string, while "/rooms" gives none.
std::optional<std::string> MatrixState::activeRoomIdOf(std::string_view location) {
  constexpr std::string_view prefix = "/rooms/";
  if (!location.starts_with(prefix)) return std::nullopt;
  auto rest = location.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

// Can be called again for the same name: each stream is followed only if its subscription is not
// active, so no event is handled twice. The client must already be in clients_.
void MatrixState::registerSubscriptions(const std::string& clientName) {
  auto client = getClientByName(clientName);
  if (!client) {
    Logs::instance().w("Attempted to register subscriptions for non-existing client " + clientName);
    return;
  }
  auto& subscriptions = subscriptions_[clientName];
  if (!subscriptions) subscriptions = std::make_unique<Subscriptions>();
  auto& s = *subscriptions;
  // The callbacks hold the client weakly, so that a subscription to its own stream does not keep
  // it alive.
  std::weak_ptr<matrix::Client> weak = client;
  auto ignoreErrors = [](std::exception_ptr) {};

  if (!s.roomKeyRequests.isActive()) {
    s.roomKeyRequests = client->roomKeyRequestStream.stream().listen(
        [this](const std::shared_ptr<matrix::RoomKeyRequest>& request) { forwardRoomKeyIfOwnAccount(request); },
        ignoreErrors);
  }
  if (!s.keyVerifications.isActive()) {
    s.keyVerifications = client->keyVerificationRequestStream.stream().listen(
        [this](const std::shared_ptr<matrix::KeyVerification>& verification) {
          scope_.spawn([this, verification] { return showKeyVerification(verification); });
        },
        ignoreErrors);
  }
  if (!s.loggedOut.isActive()) {
    s.loggedOut = client->loginStateStream.stream().listen(
        [this, weak](const matrix::LoginState& state) {
          if (state != matrix::LoginState::loggedOut) return;
          if (auto client = weak.lock()) onLoggedOut(client);
        },
        ignoreErrors);
  }
  if (!s.uiaRequests.isActive()) {
    s.uiaRequests = client->uiaRequestStream.stream().listen(
        [this, weak](const std::shared_ptr<matrix::UiaRequest>& request) {
          auto client = weak.lock();
          if (!client || !handlers_.handleUiaRequest) return;
          scope_.spawn([this, client, request] { return handlers_.handleUiaRequest(client, request); });
        },
        ignoreErrors);
  }
  if (!s.readElsewhere.isActive()) {
    s.readElsewhere = client->syncStream.stream().listen(
        [this, weak](const matrix::SyncUpdate& update) {
          auto client = weak.lock();
          if (!client) return;
          // Runs before the handler, so the first sync answer is what opens the notification
          // stream.
          onSync(client);
          if (handlers_.cancelNotificationsOnSync) {
            handlers_.cancelNotificationsOnSync(update, client->clientName, client->userID.value_or(""));
          }
        },
        ignoreErrors);
  }
  if (!s.directChatRepair.isActive()) {
    s.directChatRepair = client->syncStream.stream().listen(
        [this, weak, &s](const matrix::SyncUpdate&) {
          auto client = weak.lock();
          if (!client || s.repairRunning) return;
          // Set before the work is started, and cleared at the end of repairDirectChats.
          s.repairRunning = true;
          scope_.spawn([this, client] { return repairDirectChats(client); });
        },
        ignoreErrors);
  }
}

// Follows notifications from the first sync answer on; later answers find the subscription active
// and return. An account whose subscriptions were erased is left alone.
void MatrixState::onSync(const ClientPtr& client) {
  auto found = subscriptions_.find(client->clientName);
  if (found == subscriptions_.end() || found->second->notifications.isActive()) return;
  std::weak_ptr<matrix::Client> weak = client;
  found->second->notifications = client->notificationEventStream.stream().listen(
      [this, weak](const matrix::Event& event) {
        if (auto client = weak.lock()) scope_.spawn([this, client, event] { return showNotification(client, event); });
      },
      [](std::exception_ptr) {});
}

// A failed notification is logged and goes no further, so one bad event does not affect the next.
async::Future<void> MatrixState::showNotification(ClientPtr client, matrix::Event event) {
  if (!handlers_.showLocalNotification) co_return;
  std::exception_ptr failure;
  try {
    co_await handlers_.showLocalNotification(std::move(client), std::move(event));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().e("Unable to show a notification", matrix::describeException(failure));
}

async::Future<void> MatrixState::showKeyVerification(std::shared_ptr<matrix::KeyVerification> verification) {
  if (handlers_.showKeyVerification) co_await handlers_.showKeyVerification(std::move(verification));
}

async::Future<void> MatrixState::repairDirectChats(ClientPtr client) {
  const auto name = client->clientName;
  std::exception_ptr failure;
  try {
    co_await DirectChatRepair::repairDirectChats(client);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Logs::instance().w("Unable to repair direct chats", matrix::describeException(failure));
  // Looks the entry up again by the name saved at the start, because the account may have signed
  // out during the wait and its subscriptions been erased.
  if (auto found = subscriptions_.find(name); found != subscriptions_.end()) found->second->repairRunning = false;
}

// Forwards a key only when both the user id and the identity key of the asking device match a
// signed-in client of this program; other requests are ignored here. A device without a Curve25519
// key counts as an empty key and is refused.
void MatrixState::forwardRoomKeyIfOwnAccount(const std::shared_ptr<matrix::RoomKeyRequest>& request) {
  const auto& device = request->requestingDevice();
  if (!isOwnAccountDevice(device.userId, device.curve25519Key().value_or(""))) return;
  Logs::instance().i("[Key Request] Request is from one of our own clients, forwarding the key...");
  scope_.spawn([request]() -> async::Future<void> {
    try {
      co_await request->forwardKey();
    } catch (const async::CancelledException&) {
      // Cancellation is passed on so that the scope sees it, and is not logged as a failed
      // forward.
      throw;
    } catch (...) {
      Logs::instance().w("[Key Request] Could not forward the key",
                         matrix::describeException(std::current_exception()));
    }
  });
}

bool MatrixState::isOwnAccountDevice(std::string_view userId, std::string_view identityKey) const {
  // identityKeyOf() is empty for a client without encryption, so without this check an empty key
  // would match such a client.
  if (identityKey.empty()) return false;
  return std::any_of(clients_.begin(), clients_.end(), [&](const ClientPtr& client) {
    return client->isLogged() && client->userID == userId && identityKeyOf(*client) == identityKey;
  });
}

void MatrixState::cancelSubscriptions(const std::string& clientName) { subscriptions_.erase(clientName); }

// Works in a fixed order: note the old count and active client, drop the subscriptions and list
// entry, start the stored-data clean-up, then emit. Signal handlers therefore see the finished
// list.
void MatrixState::onLoggedOut(const ClientPtr& client) {
  const auto count = clients_.size();
  const auto before = this->client();
  const auto name = client->clientName;
  cancelSubscriptions(name);
  const auto found = std::find(clients_.begin(), clients_.end(), client);
  if (found != clients_.end()) {
    const auto position = static_cast<int>(found - clients_.begin());
    clients_.erase(found);
    // The active client stays active when another one leaves before it.
    if (position < activeClientIndex_) --activeClientIndex_;
  }
  // Both clean-ups start outside scope_, so its end does not cancel them; a failure becomes a log
  // line.
  async::spawn(logged(ClientManager::removeClientNameFromStore(name, store_), "Unable to remove the client name " + name));
  async::spawn(logged(deleteSessionBackup(name), "Unable to delete the session backup of " + name));
  clientListChanged_.emit();
  if (this->client() != before) activeClientChanged_.emit();
  // Uses the count from before the removal: 1 means the list is now empty, 2 means one account
  // remains.
  if (count < 2) {
    noAccountLeft_.emit();
  } else {
    oneClientLoggedOut_.emit();
  }
}

// Reuses a signed-out active client or an earlier candidate before creating one, so repeated calls
// do not pile up clients.
async::Future<MatrixState::ClientPtr> MatrixState::getLoginClient() {
  return scope_.run([this]() -> async::Future<ClientPtr> {
    if (!clients_.empty()) {
      if (auto active = client(); active && !active->isLogged()) co_return active;
    }
    if (!loginClientCandidate_) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          async::Clock::current()->now().time_since_epoch());
      auto candidate =
          co_await ClientManager::createClient(AppSettings::applicationName.value() + "-" + std::to_string(now.count()));
      // Checked again because another call may have stored its candidate during the wait; the
      // first one stored wins and both calls return it.
      if (!loginClientCandidate_) {
        loginClientCandidate_ = candidate;
        std::weak_ptr<matrix::Client> weak = candidate;
        loginCandidateSubscription_ = candidate->loginStateStream.stream().listen(
            [this, weak](const matrix::LoginState& state) {
              auto client = weak.lock();
              if (state != matrix::LoginState::loggedIn || !client) return;
              // Cancelled first, so a later login state of this client does not run the sign-in
              // steps again.
              loginCandidateSubscription_.cancel();
              // The candidate is already in the list if the list was empty when it was requested;
              // it must not be added twice.
              if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
              async::spawn(logged(ClientManager::addClientNameToStore(client->clientName, store_),
                                  "Unable to store the client name " + client->clientName));
              // Comes after the client has joined the list, since registration finds it there by
              // name.
              registerSubscriptions(client->clientName);
              clientListChanged_.emit();
              // Emits a change only if client() differs: a candidate that was alone in the list
              // was already returned as the fallback.
              setActiveClient(client);
              loginClientCandidate_.reset();
              signedIn_.emit(client);
            },
            [](std::exception_ptr) {});
      }
    }
    // Gives client() something to return while nobody is signed in. With other accounts present,
    // the candidate stays out of the list until it signs in.
    if (clients_.empty()) {
      clients_.push_back(loginClientCandidate_);
      clientListChanged_.emit();
    }
    co_return loginClientCandidate_;
  });
}

// Without a client the answer is an immediate false and no dialog is opened.
async::Future<bool> MatrixState::dehydrateAction(std::shared_ptr<PageDialogs> dialogs,
                                                 std::shared_ptr<const l10n::L10n> l10n,
                                                 ChooseSaveLocation chooseLocation) {
  auto active = client();
  if (!active) return async::Future<bool>::value(false);
  return scope_.run([&] {
    return app::dehydrateAction(std::move(active), std::move(dialogs), std::move(l10n), std::move(chooseLocation));
  });
}

void MatrixState::setAppInForeground(bool resumed) {
  for (const auto& client : clients_) {
    if (resumed) {
      client->presenceForSync.reset();
    } else {
      client->presenceForSync = matrix::PresenceType::unavailable;
    }
  }
}

// Moves the waiting notices to the end of the list, keeping their order, and signals only when
// something arrived.
void MatrixState::takeNotices() {
  auto arrived = InitNotices::instance().take();
  if (arrived.empty()) return;
  notices_.insert(notices_.end(), std::make_move_iterator(arrived.begin()), std::make_move_iterator(arrived.end()));
  noticesChanged_.emit();
}

async::Future<void> MatrixState::showPendingNotices(std::shared_ptr<PageDialogs> dialogs) {
  return scope_.run([this, dialogs]() -> async::Future<void> {
    // A second call while notices are being shown returns at once; the running loop also picks up
    // whatever is added meanwhile.
    if (showingNotices_) co_return;
    showingNotices_ = true;
    // Clears the flag on every way out, including an exception or a cancelled wait, so that a
    // later call can show the rest.
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{showingNotices_};
    while (!notices_.empty()) {
      // A copy, because notices that arrive while the dialog is open can reallocate the vector.
      const auto notice = notices_.front();
      co_await dialogs->alert({.title = notice.title, .message = notice.body});
      // Taken off once seen: a view that closes first leaves it for the next.
      notices_.erase(notices_.begin());
      noticesChanged_.emit();
    }
  });
}

}  // namespace tandrel::app
