#pragma once

// The chat list page's state and actions, on the account state's active
// client: the rows of its rooms, filters and user tags, the active space,
// the directory search, the rooms' context menu, the first-sync wait and
// the account switch. No GTK: the view draws from it, tests drive it
// headless.
//
// The rows follow the rooms and are never rebuilt. The client announces one
// RoomChangeNotice per room per answer; the notices of one answer are
// gathered and make one pass from the main loop, which takes the order from
// the client's room list, makes rows only for rooms new to the list and
// builds the values again only of the rooms named. What no answer announces
// comes in the same way: a room's own changes (its onUpdate), the end of
// typing (a notice of the room), and the short times passing midnight (a
// timer at the day change).

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/pages/chat_list/unread_bubble.hpp"
#include "app/widgets/list_model.hpp"
#include "app/widgets/page_controller.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/generated/model/user_directory.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class MatrixState;
class MatrixLocals;

enum class ActiveFilter { allChats, unread, groups, messages, tag };
// The member's name, as the setting chatFilter stores it.
std::string_view toString(ActiveFilter filter);
// The chip's label; `tag` has none (a programming error).
std::string localizedActiveFilter(ActiveFilter filter, const l10n::L10n& l10n);

enum class ChatContextAction {
  goToSpace, favorite, lowPriority, addTag, removeTag, markUnread, mute, leave, addToSpace, block, showMore
};

enum class EditBundleAction { addToBundle, removeFromBundle };

// The account chooser's global actions.
enum class SettingsAction { addAccount, newGroup, setStatus, settings, archive };

// One entry of the account chooser's menu, in the menu's order: the page's
// actions, a divider, the bundles with their signed-in accounts (a header
// above a bundle that is more than its one account) and adding an account.
struct ClientChooserEntry {
  enum class Kind { action, divider, bundleHeader, account };
  Kind kind = Kind::action;
  std::string label;
  // A themed icon name.
  std::optional<std::string> icon;
  std::optional<SettingsAction> action;
  // An account entry's client, its bundle and its avatar.
  std::shared_ptr<matrix::Client> client;
  std::string bundle;
  std::optional<std::string> avatarUrl;
  // "switch_account_" and the name, for an account entry.
  std::string id;
};

// What the chooser button shows of an account: its avatar and name.
struct AccountFace {
  std::optional<std::string> avatarUrl;
  std::string name;
  bool operator==(const AccountFace&) const = default;
};

// What one row draws; every text comes with it, so a row reads nothing of
// its context.
struct ChatListRow {
  enum class Status { none, sending, sent, seen };

  std::string roomId;
  std::string displayName;
  std::optional<std::string> avatarUrl;
  // The space that lists the room.
  std::optional<std::string> spaceId;
  std::string spaceName;
  std::optional<std::string> spaceAvatarUrl;
  bool isSpace = false;
  bool invited = false;
  // The direct-chat partner, for the presence dot.
  std::optional<std::string> directChatPartner;
  bool active = false;
  bool muted = false;
  bool lowPriority = false;
  bool favourite = false;
  Status status = Status::none;
  // Empty for a space or an invitation.
  std::string time;
  bool timeBold = false;
  bool highlighted = false;
  std::string subtitle;
  bool typing = false;
  bool thread = false;
  bool redacted = false;
  int subtitleLines = 1;
  UnreadBubbleLook bubble;
  // Hidden by the search's name filter.
  bool hidden = false;

  bool operator==(const ChatListRow&) const = default;
};

class ChatListController : public PageController {
 public:
  struct Inputs {
    std::optional<std::string> activeRoomId;
    std::optional<std::string> routeSpaceId;
  };

  ChatListController(std::shared_ptr<MatrixState> state, std::shared_ptr<const l10n::L10n> l10n, Inputs inputs = {});
  ~ChatListController() override;

  static constexpr std::chrono::milliseconds kSearchDebounce{500};
  static constexpr std::chrono::seconds kUnverifiedSnackBarDuration{15};
  static constexpr std::chrono::seconds kSearchErrorSnackBarDuration{4};
  // The rows whose values the page's first pass builds at once (a tall
  // window's first screen); the others follow in idle steps of this length
  // at most, from the top.
  static constexpr std::size_t kFirstScreenRows = 16;
  static constexpr std::chrono::microseconds kValuesStep{3000};

  // After the view's first frame: the route's space, the directory server.
  void onFirstFrame();

  const std::shared_ptr<matrix::Client>& client() const { return client_; }
  // The client's rooms that pass the active filter, in the client's order
  // (the client holds them: they outlive a pass).
  std::vector<matrix::Room*> filteredRooms() const;
  std::vector<std::shared_ptr<matrix::Room>> spaces() const;
  // Whether the client has a space, from the first one found.
  bool hasSpaces() const;
  ListModel<ChatListRow>& rows() { return rows_; }

  ActiveFilter activeFilter() const { return activeFilter_; }
  const std::optional<std::string>& activeTag() const { return activeTag_; }
  void setActiveFilter(ActiveFilter filter, std::optional<std::string> tag = std::nullopt);
  // User tag to how many rooms of the client carry it, in the order found.
  const std::vector<std::pair<std::string, int>>& userTagCounts() const { return userTagCounts_; }

  const std::optional<std::string>& activeSpaceId() const { return activeSpaceId_; }
  void setActiveSpace(std::string spaceId);
  void clearActiveSpace();
  // A new route: its space opens, a route without one changes nothing.
  void setInputs(Inputs inputs);

  bool searchMode() const { return searchMode_; }
  bool searching() const { return searching_; }
  const std::string& searchText() const { return searchText_; }
  const std::optional<std::string>& searchServer() const { return searchServer_; }
  const std::optional<matrix::QueryPublicRoomsResponse>& roomSearchResult() const { return roomSearchResult_; }
  const std::optional<matrix::SearchUserDirectoryResponse>& userSearchResult() const { return userSearchResult_; }
  void startSearch();
  void onSearchEnter(std::string text);
  void cancelSearch(bool unfocus = true);
  void setServer();

  void openNavrail();
  // The window's layout, which opening a space depends on.
  void setColumnMode(bool columnMode) { columnMode_ = columnMode; }
  void setScrolledToTop(bool top);
  bool scrolledToTop() const { return scrolledToTop_; }

  // The room's context menu, opened over `anchor`.
  void chatContextAction(std::string roomId, MenuAnchor anchor, std::optional<std::string> spaceId = std::nullopt);
  void setStatus();

  void setActiveClient(std::shared_ptr<matrix::Client> client);
  void setActiveBundle(std::string name);
  void editBundlesForAccount(std::string userId, std::string bundle);

  // The account chooser: the active account's face (its own profile once
  // fetched, else the localpart of its id), the menu's entries, and what
  // choosing one does. Profiles are fetched once per signed-in client.
  AccountFace activeAccountFace();
  std::vector<ClientChooserEntry> accountsMenu();
  void clientSelected(const ClientChooserEntry& entry);

  // Before the first sync: placeholder rows instead of the rooms.
  bool waitingForFirstSync() const;
  // The last sync status, waitingForResponse without one.
  matrix::SyncStatusUpdate syncStatus() const;
  // The header's search field is ready: a sync came, no error, a batch token.
  bool syncReady() const;

  // Where the page asks to go (the route table follows), with the id it
  // hands over (the inviter for the ignore list).
  sigc::signal<void(std::string, std::optional<std::string>)>& signal_goTo() { return goTo_; }
  // The search field takes the keyboard focus (true) or gives it up.
  sigc::signal<void(bool)>& signal_searchFocus() { return searchFocus_; }

  // How many passes the rows have had, and how many row values they built;
  // for tests and the benchmark.
  std::size_t passes() const { return passes_; }
  std::size_t valuesBuilt() const { return valuesBuilt_; }

 private:
  // What the rows of a space's children show of it.
  struct SpaceFace {
    std::vector<std::string> children;
    std::string name;
    std::optional<std::string> avatarUrl;
    bool operator==(const SpaceFace&) const = default;
  };

  void attachClient();
  void detachClient();
  void rebuildUserTagCounts();
  void onRoomChanged(const std::string& roomId);
  void onTypingEnded(const std::string& roomId);
  void rebuildAllRows();
  void schedulePass();
  static int runPass(void* self);
  // With `valuesAtOnce`, the rows made beyond that many get their values
  // later (deferred_).
  void pass(std::optional<std::size_t> valuesAtOnce = std::nullopt);
  static int runValues(void* self);
  // Builds the values still wanted, from the top, until `enough`.
  void buildDeferred(const std::function<bool()>& enough);
  std::vector<matrix::Room*> shownRooms() const;
  SpaceFace spaceFace(const matrix::Room& space) const;
  bool spaceFaceChanged(const matrix::Room& space) const;
  bool passesFilter(const matrix::Room& room) const;
  ChatListRow makeRow(const std::shared_ptr<matrix::Room>& room);
  std::string lastEventText(const std::shared_ptr<matrix::Room>& room);
  std::string typingText(const matrix::Room& room) const;
  void armDayChange();
  void restartSearchDebounce();
  async::Future<void> search();
  async::Future<void> waitForFirstSync(std::shared_ptr<matrix::Client> client);
  async::Future<void> contextMenu(std::string roomId, MenuAnchor anchor, std::optional<std::string> spaceId);
  async::Future<void> act(std::shared_ptr<matrix::Room> room, ChatContextAction action,
                          std::optional<std::string> spaceId);
  async::Future<std::optional<std::string>> pickTag(std::shared_ptr<matrix::Room> room);
  std::vector<std::shared_ptr<matrix::Room>> addableSpaces(const matrix::Room& room) const;
  void updateSearchMatches();
  AccountFace faceOf(const std::shared_ptr<matrix::Client>& client);

  std::shared_ptr<MatrixState> state_;
  std::shared_ptr<const l10n::L10n> l10n_;
  std::shared_ptr<const MatrixLocals> locals_;
  Inputs inputs_;
  std::shared_ptr<matrix::Client> client_;

  ActiveFilter activeFilter_ = ActiveFilter::allChats;
  std::optional<std::string> activeTag_;
  std::optional<std::string> activeSpaceId_;
  std::vector<std::pair<std::string, int>> userTagCounts_;

  bool searchMode_ = false;
  bool searching_ = false;
  std::string searchText_;
  std::optional<std::string> searchServer_;
  std::optional<matrix::QueryPublicRoomsResponse> roomSearchResult_;
  std::optional<matrix::SearchUserDirectoryResponse> userSearchResult_;
  async::Timer searchDebounce_;
  bool scrolledToTop_ = true;
  bool columnMode_ = false;

  ListModel<ChatListRow> rows_;
  // Rooms whose values the next pass builds again; all of them with rebuildAll_.
  std::unordered_set<std::string> pending_;
  bool rebuildAll_ = false;
  unsigned passSource_ = 0;
  // Rows holding only their room id yet, and the idle steps that build them.
  std::unordered_set<std::string> deferred_;
  unsigned valuesSource_ = 0;
  // The global push rules, read when a row is built first after they
  // changed: the rows' muted marks.
  std::optional<std::optional<matrix::PushRuleSet>> pushRules_;
  std::size_t passes_ = 0;
  std::size_t valuesBuilt_ = 0;
  // The space that lists each room, by room id.
  std::unordered_map<std::string, std::string> spaceOfRoom_;
  // What other rows show of each space, by its id, as the last pass that
  // built them all found it.
  std::unordered_map<std::string, SpaceFace> spaceFaces_;
  // The text of a last event whose sender had to be loaded, by room:
  // which event (id, type, redacted) and its text once ready.
  struct LoadedText {
    std::string key;
    std::optional<std::string> text;
  };
  std::unordered_map<std::string, LoadedText> loadedTexts_;
  std::unordered_set<std::string> heroesLoading_;
  // Own profiles by user id; an entry without value is being fetched.
  std::unordered_map<std::string, std::optional<matrix::Profile>> ownProfiles_;

  async::StreamSubscription roomChanges_;
  async::StreamSubscription tagChanges_;
  async::StreamSubscription syncStatusChanges_;
  async::StreamSubscription accountDataChanges_;
  std::unordered_map<std::string, async::StreamSubscription> roomUpdates_;
  async::Timer dayChange_;
  sigc::connection activeClientChanged_;

  sigc::signal<void(std::string, std::optional<std::string>)> goTo_;
  sigc::signal<void(bool)> searchFocus_;
};

}  // namespace tandrel::app
