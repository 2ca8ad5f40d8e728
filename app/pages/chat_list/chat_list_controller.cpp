/*
 * Keeps the rows of the chat list in step with the active account and handles the list's filters,
 * spaces, search, account switch and context menu. Changes from the client's streams do not touch
 * rows directly: they add a room to pending_ or set rebuildAll_, and one idle callback then runs
 * pass(), which orders the rows and rebuilds those concerned. Rows beyond a given number start as
 * placeholders in deferred_ and are filled in short idle steps. What is cached per account is
 * dropped in detachClient() before attachClient() listens to the next. Questions to the user run
 * as coroutines started with spawn().
 */
#include "app/pages/chat_list/chat_list_controller.hpp"

#include <glib.h>

#include <algorithm>
#include <stdexcept>

#include "app/config/setting_keys.hpp"
#include "app/pages/chat/events/call_summary.hpp"
#include "app/utils/account_bundles.hpp"
#include "app/utils/date_time_extension.hpp"
#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_locals.hpp"
#include "app/utils/matrix_sdk_extensions/message_seen.hpp"
#include "app/utils/preferences_store.hpp"
#include "app/widgets/matrix_state.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace tandrel::app {

namespace {

// setServer() writes this key and onFirstFrame() reads it back, so the chosen search server
// outlasts the session.
constexpr const char* kSearchServerKey = "org.quorvelchat.search.server";

// Works on whole Unicode characters, so accented capitals match their small forms too. GLib
// allocates the result, which is copied and then freed.
std::string lowerCase(std::string_view text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::optional<std::string> uriText(const std::optional<matrix::Uri>& uri) {
  if (!uri) return std::nullopt;
  return uri->toString();
}

// Line breaks of a one-line preview become spaces; white space at the ends goes.
std::string oneLine(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto first = text.find_first_not_of(" \t\f\v");
  if (first == std::string::npos) return {};
  // The set needs no '\n' or '\r', as the loop above has turned them into spaces. A last character
  // exists, because the first one was found.
  return text.substr(first, text.find_last_not_of(" \t\f\v") - first + 1);
}

bool hasUserTag(const matrix::Room& room, const std::string& tag) { return room.tags().contains(tag); }

}  // namespace

// These names are stored in AppSettings::chatFilter and compared at the next start, so renaming
// one loses the choice users have saved.
std::string_view toString(ActiveFilter filter) {
  switch (filter) {
    case ActiveFilter::allChats: return "allChats";
    case ActiveFilter::unread: return "unread";
    case ActiveFilter::groups: return "groups";
    case ActiveFilter::messages: return "messages";
    case ActiveFilter::tag: return "tag";
  }
  return "allChats";
}

std::string localizedActiveFilter(ActiveFilter filter, const l10n::L10n& l10n) {
  switch (filter) {
    case ActiveFilter::allChats: return std::string(l10n.all());
    case ActiveFilter::unread: return std::string(l10n.unread());
    case ActiveFilter::groups: return std::string(l10n.groups());
    case ActiveFilter::messages: return std::string(l10n.messages());
    case ActiveFilter::tag: break;
  }
  // Reached for tag: such a filter is shown by the tag's own name, so asking for a label here is a
  // programming error.
  throw std::logic_error("Tags should not directly be displayed!");
}

// The order matters: attachClient() counts the tags, the stored filter is checked against those
// counts, and only then are the first rows made, so that they already obey the filter.
ChatListController::ChatListController(std::shared_ptr<MatrixState> state, std::shared_ptr<const l10n::L10n> l10n,
                                       Inputs inputs)
    : state_(std::move(state)),
      l10n_(std::move(l10n)),
      locals_(std::make_shared<MatrixLocals>(l10n_)),
      inputs_(std::move(inputs)) {
  client_ = state_->client();
  attachClient();
  if (client_) spawn([this, client = client_] { return waitForFirstSync(client); });
  // The stored filter: a tag still in use, else the filter of that name.
  const auto stored = AppSettings::chatFilter.value();
  const bool tagInUse = std::any_of(userTagCounts_.begin(), userTagCounts_.end(),
                                    [&](const auto& entry) { return entry.first == stored; });
  if (tagInUse) {
    activeFilter_ = ActiveFilter::tag;
    activeTag_ = stored;
  } else {
    for (auto filter : {ActiveFilter::allChats, ActiveFilter::unread, ActiveFilter::groups, ActiveFilter::messages}) {
      // A stored value that matches no name, such as a tag no room carries any more, leaves
      // activeFilter_ at its initial value.
      if (toString(filter) == stored) activeFilter_ = filter;
    }
  }
  // The rows of the first frame, now: the first screen's values at once,
  // the others' in idle steps.
  rebuildAllRows();
  // Runs at once instead of in an idle callback, so the first frame has rows; values past
  // kFirstScreenRows are left to the idle steps.
  pass(kFirstScreenRows);
  // A switch of account starts fresh listeners and rows.
  activeClientChanged_ = state_->signal_activeClientChanged().connect([this] {
    // The signal can come without a change of client, and starting over would then throw away good
    // rows.
    if (state_->client() == client_) return;
    detachClient();
    client_ = state_->client();
    attachClient();
    rebuildAllRows();
    schedulePass();
    notifyChanged();
  });
}

// Both idle sources hold a plain pointer to this controller, so they are removed before it goes.
ChatListController::~ChatListController() {
  activeClientChanged_.disconnect();
  if (passSource_ != 0) g_source_remove(passSource_);
  if (valuesSource_ != 0) g_source_remove(valuesSource_);
}

// Work that can wait until something is on the screen: opening the space named by the route and
// reading the stored search server.
void ChatListController::onFirstFrame() {
  if (inputs_.routeSpaceId) setActiveSpace(*inputs_.routeSpaceId);
  searchServer_ = state_->store()->getString(kSearchServerKey);
  notifyChanged();
}

// Starts the listeners for client_. They are stored in members that detachClient() empties, so a
// new listener added here needs its line there as well.
void ChatListController::attachClient() {
  if (!client_) return;
  auto client = client_;
  roomChanges_ = client->roomChangeStream.stream().listen([this](const matrix::RoomChangeNotice& notice) {
    // A space's children, name and avatar are shown in other rows: those
    // rows follow when one of them changes (and not for a member joining).
    if (notice.state || notice.added || notice.removed) {
      // A room that is gone, or a space whose looks changed, can alter rows other than its own, so
      // one row is not enough and all are rebuilt.
      const auto room = client_->getRoomById(notice.roomId);
      if (!room || notice.removed || (room->isSpace() && spaceFaceChanged(*room))) rebuildAll_ = true;
    }
    onRoomChanged(notice.roomId);
  });
  // Tag counts follow the tags of the client that is active now, and again
  // after every switch.
  tagChanges_ = client->syncStream.stream()
                    .where([](const matrix::SyncUpdate& update) {
                      // Lets through only syncs in which a joined room brings an "m.tag" event,
                      // since counting walks over every room and its tags.
                      if (!update.rooms || !update.rooms->join) return false;
                      for (const auto& [id, joined] : *update.rooms->join) {
                        if (!joined.accountData) continue;
                        for (const auto& event : *joined.accountData) {
                          if (event.type == "m.tag") return true;
                        }
                      }
                      return false;
                    })
                    .listen([this](const matrix::SyncUpdate&) { rebuildUserTagCounts(); });
  // Push rules name the muted rooms, "m.direct" the direct chats.
  accountDataChanges_ = client->accountDataStream.stream().listen([this](const matrix::BasicEvent& event) {
    if (event.type != "m.push_rules" && event.type != "m.direct") return;
    // makeRow() reads the rules from this cache, so it has to be emptied before the rows are
    // rebuilt or they would keep the old muting.
    if (event.type == "m.push_rules") pushRules_.reset();
    rebuildAllRows();
    schedulePass();
  });
  syncStatusChanges_ = client->syncStatusStream.stream().listen([this](const matrix::SyncStatusUpdate&) {
    notifyChanged();
  });
  // The listeners report changes from now on; what the client already holds is counted here.
  rebuildUserTagCounts();
  armDayChange();
}

// Everything here belongs to the old account: its listeners, the rooms waiting for a row, the push
// rules and the loaded texts. Left in place, an entry for a room both accounts share would be
// taken for the new account's.
void ChatListController::detachClient() {
  roomChanges_ = {};
  tagChanges_ = {};
  syncStatusChanges_ = {};
  accountDataChanges_ = {};
  roomUpdates_.clear();
  dayChange_.cancel();
  pending_.clear();
  deferred_.clear();
  pushRules_.reset();
  loadedTexts_.clear();
  heroesLoading_.clear();
}

// --- Filters and tags ---

void ChatListController::rebuildUserTagCounts() {
  // Counts from scratch. The result is a vector searched in sequence, so the tags keep the order
  // in which the rooms first show them.
  userTagCounts_.clear();
  if (client_) {
    for (const auto& room : client_->rooms) {
      for (const auto& [tag, value] : room->tags()) {
        // The "u." namespace is for tags users make themselves; tags such as "m.favourite" are not
        // offered as filters.
        if (!tag.starts_with("u.")) continue;
        auto found = std::find_if(userTagCounts_.begin(), userTagCounts_.end(),
                                  [&](const auto& entry) { return entry.first == tag; });
        if (found == userTagCounts_.end()) {
          userTagCounts_.emplace_back(tag, 1);
        } else {
          ++found->second;
        }
      }
    }
  }
  // When the last room loses the active tag, the filter would show an empty list for a tag no
  // longer on offer, so it returns to all chats.
  if (activeTag_ && std::none_of(userTagCounts_.begin(), userTagCounts_.end(),
                                 [&](const auto& entry) { return entry.first == *activeTag_; })) {
    activeTag_.reset();
    activeFilter_ = ActiveFilter::allChats;
    rebuildAllRows();
    schedulePass();
  }
  notifyChanged();
}

// An invitation counts as unread even without a notification. A space is neither a group nor a
// message, so it shows under those two filters not at all, but may show under the others.
bool ChatListController::passesFilter(const matrix::Room& room) const {
  switch (activeFilter_) {
    case ActiveFilter::allChats: return true;
    case ActiveFilter::unread:
      return room.notificationCount >= 1 || room.markedUnread() || room.membership == matrix::Membership::invite;
    case ActiveFilter::groups: return !room.isSpace() && !room.directChatMatrixID();
    case ActiveFilter::messages: return !room.isSpace() && room.directChatMatrixID().has_value();
    case ActiveFilter::tag: return activeTag_ && hasUserTag(room, *activeTag_);
  }
  return true;
}

// Returns plain pointers into the client's room list: use them at once and do not keep them across
// an await or a sync.
std::vector<matrix::Room*> ChatListController::filteredRooms() const {
  std::vector<matrix::Room*> rooms;
  if (!client_) return rooms;
  rooms.reserve(client_->rooms.size());
  for (const auto& room : client_->rooms) {
    if (passesFilter(*room)) rooms.push_back(room.get());
  }
  return rooms;
}

std::vector<std::shared_ptr<matrix::Room>> ChatListController::spaces() const {
  std::vector<std::shared_ptr<matrix::Room>> spaces;
  if (!client_) return spaces;
  for (const auto& room : client_->rooms) {
    if (room->isSpace()) spaces.push_back(room);
  }
  return spaces;
}

bool ChatListController::hasSpaces() const {
  return client_ && std::any_of(client_->rooms.begin(), client_->rooms.end(),
                                [](const auto& room) { return room->isSpace(); });
}

// Relies on spaceOfRoom_, so pass() has to renew that map before it asks for the rooms; otherwise
// rooms would be hidden by the old memberships.
std::vector<matrix::Room*> ChatListController::shownRooms() const {
  auto rooms = filteredRooms();
  if (AppSettings::hideRoomsInSpaces.value()) {
    std::erase_if(rooms, [&](const auto& room) { return spaceOfRoom_.contains(room->id); });
  }
  return rooms;
}

void ChatListController::setActiveFilter(ActiveFilter filter, std::optional<std::string> tag) {
  // Checked before any field changes, so a wrong call leaves the current filter intact.
  if (filter == ActiveFilter::tag && !tag) throw std::logic_error("Must set a tag when setting filter to tags!");
  activeTag_ = std::move(tag);
  activeFilter_ = filter;
  // Stores the tag itself, such as "u.work", or else the filter's name; the constructor tells the
  // two apart by looking for a tag in use. The value is worked out now, so a later change of
  // filter cannot alter this write.
  spawn([value = filter == ActiveFilter::tag ? *activeTag_ : std::string(toString(filter))] {
    return AppSettings::chatFilter.setItem(value);
  });
  rebuildAllRows();
  schedulePass();
  notifyChanged();
}

// --- Rows ---

void ChatListController::onRoomChanged(const std::string& roomId) {
  // Being a set, pending_ holds a room once, however many changes it reports before the pass runs.
  pending_.insert(roomId);
  schedulePass();
}

// Only sets the flag. The caller must also call schedulePass() or pass(), or nothing happens until
// some other change starts one.
void ChatListController::rebuildAllRows() { rebuildAll_ = true; }

// At most one idle callback waits at a time, so a burst of changes in one sync ends in a single
// pass.
void ChatListController::schedulePass() {
  if (passSource_ == 0) passSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &ChatListController::runPass, this, nullptr);
}

int ChatListController::runPass(void* self) {
  auto* controller = static_cast<ChatListController*>(self);
  // Cleared before pass() runs, because pass() would otherwise remove the source whose callback is
  // running now. Returning G_SOURCE_REMOVE then ends it.
  controller->passSource_ = 0;
  controller->pass();
  return G_SOURCE_REMOVE;
}

// Brings rows_ in line with the client in four steps: renew the space maps if all is rebuilt, put
// the rows in order and make the new ones, rebuild the rows named as changed, and listen to the
// rooms now shown. With valuesAtOnce set, new rows past that number are left as placeholders.
void ChatListController::pass(std::optional<std::size_t> valuesAtOnce) {
  // A direct call does the work of the waiting callback too, so that one is taken back.
  if (passSource_ != 0) {
    g_source_remove(passSource_);
    passSource_ = 0;
  }
  ++passes_;
  // Which space lists each room: a later space overwrites an earlier one.
  if (rebuildAll_) {
    spaceOfRoom_.clear();
    spaceFaces_.clear();
    for (const auto& space : spaces()) {
      auto face = spaceFace(*space);
      for (const auto& child : face.children) spaceOfRoom_.insert_or_assign(child, space->id);
      spaceFaces_.emplace(space->id, std::move(face));
    }
  }
  // The rooms and their ids as the client holds them: a pass copies
  // nothing of the hundreds of rooms that stay where they are.
  const auto rooms = shownRooms();
  // Holds views into the rooms' own ids, which stay valid because nothing in this function awaits
  // or changes the client's rooms.
  std::vector<std::string_view> order;
  order.reserve(rooms.size());
  for (const auto* room : rooms) order.push_back(room->id);
  std::unordered_set<std::string_view> made;
  const auto key = [](const ChatListRow& row) { return std::string_view(row.roomId); };
  rows_.reorder(order, key, [&](std::string_view id) {
    made.insert(id);
    // The id is inserted before the test. With a limit of 2 and five new rooms, the sizes run from
    // 1 to 5: the first two get full rows, the other three a row with just the id.
    if (valuesAtOnce && made.size() > *valuesAtOnce) {
      deferred_.emplace(id);
      return ChatListRow{.roomId = std::string(id)};
    }
    return makeRow(client_->getRoomById(std::string(id)));
  });

  // Both are taken and emptied before rows are made, so a change reported while they are being
  // made counts for the next pass instead of being lost.
  const bool all = std::exchange(rebuildAll_, false);
  const auto named = std::exchange(pending_, {});
  if (all || !named.empty()) {
    // After reorder() row i belongs to rooms[i], which lets the index serve both lists.
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      const auto& id = rooms[i]->id;
      // A row made in this pass is current already or waits in deferred_, so making it here would
      // be double work and would undo the limit.
      if (made.contains(id) || (!all && !named.contains(id))) continue;
      // The full row is made now, so a placeholder waiting from an earlier pass needs no further
      // step.
      deferred_.erase(id);
      auto row = makeRow(rooms[i]->shared_from_this());
      // set() is skipped for an equal row, so a change that does not show causes no redraw of that
      // row.
      if (!(row == rows_.at(i))) rows_.set(i, std::move(row));
    }
  }
  if (!deferred_.empty() && valuesSource_ == 0) {
    // Below the priority of redraws: frames come between the steps.
    valuesSource_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &ChatListController::runValues, this, nullptr);
  }
  // A room's own changes, announced by the room alone. The rooms listed are
  // those of the pass before unless some came or went.
  if (made.empty() && roomUpdates_.size() == order.size()) return;
  // Listeners of rooms that left the list are dropped first; the loop then adds those still
  // missing and leaves the others running.
  const std::unordered_set<std::string_view> listed(order.begin(), order.end());
  std::erase_if(roomUpdates_, [&](const auto& entry) { return !listed.contains(entry.first); });
  for (auto* room : rooms) {
    if (roomUpdates_.contains(room->id)) continue;
    roomUpdates_.emplace(room->id, room->onUpdate.stream().listen([this, id = room->id](const std::string&) {
      onRoomChanged(id);
    }));
  }
}

// Gathers what other rows show of a space, its name and avatar, and the children that decide which
// rooms it lists. A new value taken from spaces in makeRow() has to be added here to be noticed.
ChatListController::SpaceFace ChatListController::spaceFace(const matrix::Room& space) const {
  SpaceFace face{.name = space.getLocalizedDisplayname(*locals_), .avatarUrl = uriText(space.avatar())};
  for (const auto& child : space.spaceChildren()) face.children.push_back(child.roomId);
  return face;
}

// Compares with what the last full rebuild saw. A space not yet known counts as changed, so its
// children pick up their new space.
bool ChatListController::spaceFaceChanged(const matrix::Room& space) const {
  const auto known = spaceFaces_.find(space.id);
  return known == spaceFaces_.end() || !(known->second == spaceFace(space));
}

// Works for at most about kValuesStep before giving way to the main loop. g_get_monotonic_time()
// counts microseconds, so the constant has to be in that unit.
int ChatListController::runValues(void* self) {
  auto* controller = static_cast<ChatListController*>(self);
  const auto start = g_get_monotonic_time();
  controller->buildDeferred([&] { return g_get_monotonic_time() - start >= kValuesStep.count(); });
  // Continuing keeps the same source, so valuesSource_ stays right. At the end it is zeroed, or
  // pass() would believe a callback was still waiting and start none for later placeholders.
  if (!controller->deferred_.empty()) return G_SOURCE_CONTINUE;
  controller->valuesSource_ = 0;
  return G_SOURCE_REMOVE;
}

// Fills placeholders until enough() says stop. Stopping early returns from inside the loop, so the
// remaining ids stay in deferred_ for the next step; the clearing at the end is reached only when
// the loop has run out.
void ChatListController::buildDeferred(const std::function<bool()>& enough) {
  // From the top, as the rows are shown.
  std::size_t i = 0;
  bool built = false;
  for (; i < rows_.size() && !deferred_.empty(); ++i) {
    const auto found = deferred_.find(rows_.at(i).roomId);
    if (found == deferred_.end()) continue;
    // At least one a step, however long finding it took.
    if (built && enough()) return;
    built = true;
    deferred_.erase(found);
    if (const auto room = client_->getRoomById(rows_.at(i).roomId)) rows_.set(i, makeRow(room));
  }
  // The rest went from the list meanwhile.
  if (i == rows_.size()) deferred_.clear();
}

// Reads everything a row shows in one go, so the view never has to ask the room itself. Besides
// returning the row it can start loading heroes or a sender's name, which later names the room as
// changed and leads back here.
ChatListRow ChatListController::makeRow(const std::shared_ptr<matrix::Room>& room) {
  ++valuesBuilt_;
  ChatListRow row;
  row.roomId = room->id;
  const auto& ownId = client_->userID;
  row.displayName = room->getLocalizedDisplayname(*locals_);
  row.avatarUrl = uriText(room->avatar());
  row.isSpace = room->isSpace();
  row.invited = room->membership == matrix::Membership::invite;
  row.directChatPartner = room->directChatMatrixID();
  row.active = inputs_.activeRoomId == room->id;
  // Read once for all the rows a pass builds, and only when it builds one.
  if (!pushRules_) pushRules_ = client_->globalPushRules();
  // Anything short of full notification counts as muted, including a room that notifies for
  // mentions alone.
  row.muted = room->pushRuleState(*pushRules_) != matrix::PushRuleState::notify;
  row.lowPriority = room->isLowPriority();
  row.favourite = room->isFavourite();
  const auto& last = room->lastEvent;
  // Without a known user id no message counts as the user's own, and no delivery status is shown.
  const bool own = last && ownId && last->senderId == *ownId;
  if (!row.isSpace && !row.invited && own &&
      (last->status == matrix::EventStatus::synced || last->status == matrix::EventStatus::sending)) {
    // Sending is tested first, as a message still on its way cannot have been seen. An own message
    // in another state, such as a failed one, keeps the default status.
    row.status = last->status == matrix::EventStatus::sending ? ChatListRow::Status::sending
                 : seenByOthers(*last)                         ? ChatListRow::Status::seen
                                                               : ChatListRow::Status::sent;
  }
  // Spaces and invitations have no message time worth showing, so the field keeps its default.
  if (!row.isSpace && !row.invited) {
    row.time = localizedTimeShort(
        toLocalDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(room->latestEventReceivedTime())),
        *l10n_);
  }
  row.timeBold = room->hasNewMessages();
  row.highlighted = room->highlightCount >= 1;
  const auto typing = typingText(*room);
  row.typing = !typing.empty();
  // A joined space shows how many chats it has; one the user is merely invited to goes on to
  // lastEventText(), which words the invitation.
  if (row.isSpace && room->membership == matrix::Membership::join) {
    row.subtitle = l10n_->countChats(static_cast<std::int64_t>(room->spaceChildren().size()));
  } else if (row.typing) {
    row.subtitle = typing;
  } else {
    // Can start a load of the sender's name; the text returned here is then a preliminary one.
    row.subtitle = lastEventText(room);
    row.thread = last && last->hasRelationshipType("m.thread");
  }
  row.redacted = last && last->redacted();
  row.subtitleLines = room->notificationCount > 0 ? 2 : 1;
  row.bubble = unreadBubbleLook({.notificationCount = room->notificationCount,
                                 .highlightCount = room->highlightCount,
                                 .markedUnread = room->markedUnread(),
                                 .invited = row.invited,
                                 .hasNewMessages = room->hasNewMessages()});
  // The space is named through the client rather than spaceFaces_, and a space the client does not
  // know leaves the three fields empty.
  if (const auto space = spaceOfRoom_.find(room->id); space != spaceOfRoom_.end()) {
    if (const auto spaceRoom = client_->getRoomById(space->second)) {
      row.spaceId = spaceRoom->id;
      row.spaceName = spaceRoom->getLocalizedDisplayname(*locals_);
      row.spaceAvatarUrl = uriText(spaceRoom->avatar());
    }
  }
  // The same test as in updateSearchMatches(), so a row made while a search is open starts out
  // hidden or shown correctly: "ann" finds "Joanna".
  if (searchMode_ && !searchText_.empty()) {
    row.hidden = lowerCase(row.displayName).find(lowerCase(searchText_)) == std::string::npos;
  }
  // A room without a name is named after its heroes once they are loaded.
  if (room->name().empty() && heroesLoading_.insert(room->id).second) {
    // heroesLoading_ lets this start once per room until detachClient() empties it. Without it the
    // row rebuilt at the end would start the next load, and so on without end.
    spawn([this, room]() -> async::Future<void> {
      try {
        co_await room->loadHeroUsers();
      } catch (const async::CancelledException&) {
        // Cancellation is not a failure to load, so it is passed on instead of being logged.
        throw;
      } catch (const std::exception& error) {
        // The name stays what the room knows.
        matrix::Logs::instance().w("Unable to load the heroes of " + room->id, error.what());
        co_return;
      }
      onRoomChanged(room->id);
    });
  }
  return row;
}

// Picks the first that applies: the text of an invitation, a note that there are no messages, a
// call summary, or the last event as plain text.
std::string ChatListController::lastEventText(const std::shared_ptr<matrix::Room>& room) {
  if (room->membership == matrix::Membership::invite) {
    // The inviter's reason stands in the user's own member event, as that event is the invitation.
    // An empty reason falls back to a general text.
    if (const auto own = client_->userID ? room->getState("m.room.member", *client_->userID) : nullptr;
        own && own->content.is_object()) {
      const auto reason = own->content.find("reason");
      if (reason != own->content.end() && reason->is_string() && !reason->get<std::string>().empty()) {
        return reason->get<std::string>();
      }
    }
    return std::string(room->directChatMatrixID() ? l10n_->newChatRequest() : l10n_->inviteGroupChat());
  }
  const auto& last = room->lastEvent;
  if (!last) return std::string(l10n_->noMessagesYet());
  // Tried before the general text, because a call record is an ordinary notice with an English
  // body and would show as that. An answered call of 65 seconds ends in "1:05"; a missed one has
  // no length.
  if (const auto summary = CallSummary::fromEvent(*last)) {
    auto text = "\U0001F4DE " + summary->title(*l10n_, client_->userID.value_or(""));
    if (!summary->missed) text += " \u00b7 " + summary->durationText();
    return text;
  }
  const auto partner = room->directChatMatrixID();
  // In a direct chat the partner's messages need no name in front; everyone else's are passed on
  // with the prefix asked for.
  const bool prefix = !(partner && last->senderId == *partner);
  std::string text;
  // Without the sender's member event the name is loaded first; its text
  // shows once ready, for this very event.
  const auto key = last->eventId + "\n" + last->type + (last->redacted() ? "\nredacted" : "");
  // An entry is in one of three states: matching key with text, which is used; matching key
  // without text, meaning a load is running and none is started; another key, meaning it belongs
  // to an older event. Redaction is part of the key, so a redacted message does not keep its
  // loaded text.
  auto& loaded = loadedTexts_[room->id];
  if (loaded.key == key && loaded.text) {
    text = *loaded.text;
  } else {
    text = last->calcLocalizedBodyFallback(*locals_, {.withSenderNamePrefix = prefix,
                                                      .hideReply = true,
                                                      .hideEdit = true,
                                                      .plaintextBody = true,
                                                      .removeMarkdown = true});
    if (loaded.key != key && !room->getState("m.room.member", last->senderId)) {
      loaded = {key, std::nullopt};
      // Takes a copy of the event, since room->lastEvent may be another one when the name arrives,
      // and keeps the text now shown to compare with later.
      spawn([this, room, event = *last, key, prefix, shown = text]() -> async::Future<void> {
        auto body = co_await event.calcLocalizedBody(locals_, prefix);
        auto& entry = loadedTexts_[room->id];
        // A newer event has taken over the entry, so this text must not overwrite it.
        if (entry.key != key) co_return;
        // A sender that could not be loaded leaves the text the row shows:
        // nothing to announce.
        const bool same = body == shown;
        entry.text = std::move(body);
        if (!same) onRoomChanged(room->id);
      });
    } else if (loaded.key != key) {
      // The sender is known and the text above is final, so the older entry, or the empty one made
      // by the lookup, is removed.
      loadedTexts_.erase(room->id);
    }
  }
  text = oneLine(std::move(text));
  // A body of nothing but white space would leave the line blank, so it gets the same words as an
  // empty chat.
  return text.empty() ? std::string(l10n_->noMessagesYet()) : text;
}

// Leaves out the user's own typing, which may come from another device. An empty result means
// nobody is typing, and makeRow() relies on that.
std::string ChatListController::typingText(const matrix::Room& room) const {
  std::vector<matrix::User> users;
  for (auto& user : room.typingUsers()) {
    if (user.id() != client_->userID) users.push_back(std::move(user));
  }
  if (users.empty()) return {};
  const auto name = [&](const matrix::User& user) { return user.calcDisplayname(*locals_); };
  if (users.size() == 1) {
    // In a direct chat the row already carries the partner's name, so the short form is enough.
    if (users[0].id() == room.directChatMatrixID()) return std::string(l10n_->isTyping());
    return l10n_->userIsTyping(name(users[0]));
  }
  if (users.size() == 2) return l10n_->userAndUserAreTyping(name(users[0]), name(users[1]));
  // With three people typing, the first is named and the count given is 3 - 1 = 2.
  return l10n_->userAndOthersAreTyping(name(users[0]), static_cast<std::int64_t>(users.size() - 1));
}

// The short times in the rows depend on today's date, so all rows are rebuilt after midnight and
// the timer is set again. The cast drops part of a millisecond: half a millisecond before midnight
// becomes 0, and the added 1 makes the timer end at 1, past midnight instead of before it.
void ChatListController::armDayChange() {
  const auto now = localNow();
  const auto midnight = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  dayChange_ = async::Timer(std::chrono::duration_cast<std::chrono::milliseconds>(midnight - now) +
                                std::chrono::milliseconds(1),
                            [this] {
                              rebuildAllRows();
                              schedulePass();
                              armDayChange();
                            });
}

// Placeholders have no name yet and would all be hidden by a search, so they are filled first,
// with a test that never asks to stop.
void ChatListController::updateSearchMatches() {
  // The names of every row, now.
  buildDeferred([] { return false; });
  // An empty needle hides nothing, which is how cancelSearch() brings all rows back.
  const auto needle = searchMode_ ? lowerCase(searchText_) : std::string();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool hidden = !needle.empty() && lowerCase(rows_.at(i).displayName).find(needle) == std::string::npos;
    if (hidden != rows_.at(i).hidden) rows_.update(i, [&](ChatListRow& row) { row.hidden = hidden; });
  }
}

bool ChatListController::waitingForFirstSync() const { return client_ && !client_->prevBatch; }

// Before the first status arrives, the client is described as waiting for a response.
matrix::SyncStatusUpdate ChatListController::syncStatus() const {
  if (client_) {
    if (const auto status = client_->syncStatusStream.value()) return *status;
  }
  return matrix::SyncStatusUpdate{.status = matrix::SyncStatus::waitingForResponse};
}

// The stream's value is tested as well as the status, because syncStatus() fills a missing one
// with waitingForResponse, which would pass for no error.
bool ChatListController::syncReady() const {
  return client_ && client_->syncStatusStream.value() && syncStatus().status != matrix::SyncStatus::error &&
         client_->prevBatch.has_value();
}

// --- Spaces ---

void ChatListController::setActiveSpace(std::string spaceId) {
  const auto room = client_ ? client_->getRoomById(spaceId) : nullptr;
  if (!room) return;
  spawn([this, room, spaceId]() -> async::Future<void> {
    // The space is loaded in full before it becomes active, so the view does not open it half
    // filled.
    co_await room->postLoad();
    // Outside column mode the navigation rail is switched on, and the setting is stored before the
    // space is shown.
    if (!AppSettings::displayNavigationRail.value() && !columnMode_) {
      co_await AppSettings::displayNavigationRail.setItem(true);
    }
    activeSpaceId_ = spaceId;
    notifyChanged();
  });
}

void ChatListController::clearActiveSpace() {
  activeSpaceId_.reset();
  notifyChanged();
}

// Both comparisons are made before inputs_ is overwritten. A route without a space leaves the
// active space alone; clearing it is up to clearActiveSpace().
void ChatListController::setInputs(Inputs inputs) {
  const bool newSpace = inputs.routeSpaceId && inputs.routeSpaceId != inputs_.routeSpaceId;
  const bool newActive = inputs.activeRoomId != inputs_.activeRoomId;
  inputs_ = std::move(inputs);
  if (newActive) {
    rebuildAllRows();
    schedulePass();
  }
  if (newSpace) setActiveSpace(*inputs_.routeSpaceId);
}

void ChatListController::openNavrail() {
  // The opposite value is worked out here, before the write starts, so the write does not depend
  // on the setting at a later time.
  spawn([on = !AppSettings::displayNavigationRail.value()] { return AppSettings::displayNavigationRail.setItem(on); });
  notifyChanged();
}

void ChatListController::setScrolledToTop(bool top) {
  // Scrolling reports its position again and again; only a change between top and elsewhere
  // concerns the view.
  if (top == scrolledToTop_) return;
  scrolledToTop_ = top;
  notifyChanged();
}

// --- Search ---

void ChatListController::startSearch() {
  searchMode_ = true;
  searchFocus_.emit(true);
  // Starts a server search even without text, so the search page can open with public rooms.
  restartSearchDebounce();
  updateSearchMatches();
  notifyChanged();
}

// Emptying the entry ends the search but passes false, so the entry keeps the focus and the user
// can go on typing.
void ChatListController::onSearchEnter(std::string text) {
  if (text.empty()) {
    cancelSearch(false);
    return;
  }
  searchText_ = std::move(text);
  searchMode_ = true;
  restartSearchDebounce();
  updateSearchMatches();
  notifyChanged();
}

// Text and mode are cleared before updateSearchMatches(), which reads both to show every row
// again. A server search still running sees searchMode_ off and drops its results.
void ChatListController::cancelSearch(bool unfocus) {
  searchText_.clear();
  searchMode_ = false;
  roomSearchResult_.reset();
  userSearchResult_.reset();
  searching_ = false;
  updateSearchMatches();
  notifyChanged();
  if (unfocus) searchFocus_.emit(false);
}

// A new timer takes the place of the one before, so each keystroke starts the wait over and the
// server is asked once typing pauses.
void ChatListController::restartSearchDebounce() {
  searchDebounce_ = async::Timer(kSearchDebounce, [this] { spawn([this] { return search(); }); });
}

// Asks the server for public rooms and then for users, in one coroutine, and publishes both
// results together. The local rows are not touched here; updateSearchMatches() has filtered them
// already.
async::Future<void> ChatListController::search() {
  if (!searching_) {
    searching_ = true;
    notifyChanged();
  }
  auto client = client_;
  // A copy, because searchText_ can change during the awaits. Rooms are searched with the trimmed
  // text, users with the text as typed.
  const auto typed = searchText_;
  const auto trimmed = [&] {
    const auto first = typed.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::string();
    return typed.substr(first, typed.find_last_not_of(" \t\n\r\f\v") - first + 1);
  }();
  std::optional<matrix::QueryPublicRoomsResponse> rooms;
  std::optional<matrix::SearchUserDirectoryResponse> users;
  try {
    rooms = co_await client->queryPublicRooms({.genericSearchTerm = trimmed}, searchServer_, 20);
    // A complete alias the room directory does not return may still exist, so it is resolved
    // directly and added as an entry of its own, with the alias as its name.
    if (matrix::MatrixIdExtension::isValidMatrixIdStrict(trimmed) &&
        matrix::MatrixIdExtension::sigil(trimmed) == '#' &&
        std::none_of(rooms->chunk.begin(), rooms->chunk.end(),
                     [&](const auto& entry) { return entry.canonicalAlias == trimmed; })) {
      const auto resolved = co_await client->getRoomIdByAlias(trimmed);
      if (resolved.roomId) {
        matrix::PublishedRoomsChunk entry;
        entry.canonicalAlias = trimmed;
        entry.name = trimmed;
        entry.roomId = *resolved.roomId;
        rooms->chunk.push_back(std::move(entry));
      }
    }
    // If this call fails, rooms is already set, so the rooms found are still shown while the user
    // results stay empty.
    users = co_await client->searchUserDirectory(typed, 20);
  } catch (const async::CancelledException&) {
    throw;
  } catch (const std::exception& error) {
    matrix::Logs::instance().w("Searching has crashed", error.what());
    // The message is made in the capture, while the exception is still being handled; afterwards
    // current_exception() would no longer give it.
    spawn([this, text = toLocalizedString(std::current_exception(), *l10n_)]() -> async::Future<void> {
      co_await dialogs().showSnackBar({.text = text, .duration = kSearchErrorSnackBarDuration});
    });
  }
  // The user may have closed the search during the awaits; storing results now would bring back
  // what cancelSearch() has cleared.
  if (!searchMode_) co_return;
  searching_ = false;
  roomSearchResult_ = std::move(rooms);
  userSearchResult_ = std::move(users);
  notifyChanged();
}

void ChatListController::setServer() {
  spawn([this]() -> async::Future<void> {
    // The answer must contain a dot, so a bare host name is refused. The question starts with the
    // server in use now.
    auto server = co_await dialogs().askText({
        .title = std::string(l10n_->changeTheHomeserver()),
        .okLabel = std::string(l10n_->ok()),
        .cancelLabel = std::string(l10n_->cancel()),
        .hintText = client_ && client_->homeserver ? client_->homeserver->host() : std::string(),
        .initialText = searchServer_,
        .prefixText = "https://",
        .validator = [l10n = l10n_](const std::string& text) -> std::optional<std::string> {
          if (text.find('.') == std::string::npos) return std::string(l10n->invalidServerName());
          return std::nullopt;
        },
    });
    if (!server) co_return;
    // The store gets its own copy, as the line below moves the answer into searchServer_.
    spawn([store = state_->store(), server = *server] { return store->setString(kSearchServerKey, server); });
    searchServer_ = std::move(server);
    notifyChanged();
    // Results shown so far came from the old server, so the search is run again.
    restartSearchDebounce();
  });
}

// --- First sync ---

async::Future<void> ChatListController::waitForFirstSync(std::shared_ptr<matrix::Client> client) {
  // What is stored on the device is loaded first; the device keys checked further down depend on
  // it.
  if (client->roomsLoaded) co_await *client->roomsLoaded;
  if (client->accountDataLoaded) co_await *client->accountDataLoaded;
  if (client->deviceKeysLoaded) co_await *client->deviceKeysLoaded;
  if (!client->prevBatch) {
    // Without a batch token from an earlier session, the account has never finished a sync, so the
    // first finished one is awaited.
    co_await client->syncStatusStream.stream().firstWhere(
        [](const matrix::SyncStatusUpdate& update) { return update.status == matrix::SyncStatus::finished; });
    notifyChanged();
  }
  notifyChanged();
  if (!client->userID) co_return;
  const auto own = client->userDeviceKeys.find(*client->userID);
  if (own == client->userDeviceKeys.end()) co_return;
  // A device the user has blocked is settled and raises no warning; one that is neither verified
  // nor blocked does.
  const bool unverified = std::any_of(own->second.deviceKeys.begin(), own->second.deviceKeys.end(),
                                      [](const auto& entry) { return !entry.second.verified() && !entry.second.blocked(); });
  if (!unverified) co_return;
  const auto closed = co_await dialogs().showSnackBar({.text = std::string(l10n_->oneOfYourDevicesIsNotVerified()),
                                                       .actionLabel = std::string(l10n_->settings()),
                                                       .showCloseIcon = true,
                                                       .duration = kUnverifiedSnackBarDuration,
                                                       .persist = true,
                                                       .errorColors = true});
  // Closing the message in any other way than by its action button leads nowhere.
  if (closed == SnackBarClosed::action) goTo_.emit("/rooms/settings/devices", std::nullopt);
}

// --- Accounts ---

void ChatListController::setActiveClient(std::shared_ptr<matrix::Client> client) {
  // Filter, tag and space belong to the account being left. They are cleared before the switch,
  // because the switch can run the activeClientChanged handler, which counts the new account's
  // tags and makes rows by the filter then set.
  goTo_.emit("/rooms", std::nullopt);
  activeFilter_ = ActiveFilter::allChats;
  activeTag_.reset();
  activeSpaceId_.reset();
  state_->setActiveClient(client);
  rebuildAllRows();
  schedulePass();
  notifyChanged();
}

void ChatListController::setActiveBundle(std::string name) {
  goTo_.emit("/rooms", std::nullopt);
  activeSpaceId_.reset();
  state_->setActiveBundle(std::move(name));
  const auto bundle = state_->currentBundle();
  // The active account must belong to the active bundle. If it does not, the bundle's first
  // account takes over; an empty bundle changes nothing.
  if (!bundle.empty() && std::find(bundle.begin(), bundle.end(), state_->client()) == bundle.end()) {
    state_->setActiveClient(bundle.front());
  }
  notifyChanged();
}

void ChatListController::editBundlesForAccount(std::string userId, std::string bundle) {
  spawn([this, userId, bundle]() -> async::Future<void> {
    const auto index = state_->getClientIndexByMatrixId(userId);
    // A negative index means no account has this id; without the test it would become a huge
    // position in the vector.
    if (index < 0) co_return;
    const auto client = state_->clients()[static_cast<std::size_t>(index)];
    ChoiceQuestion<EditBundleAction> question{.title = std::string(l10n_->editBundlesForAccount()),
                                              .cancelLabel = std::string(l10n_->cancel())};
    question.choices.push_back({.label = std::string(l10n_->addToBundle()), .value = EditBundleAction::addToBundle});
    // A bundle named by the account's own id gets no removal choice.
    if (bundle != userId) {
      question.choices.push_back({.label = std::string(l10n_->removeFromBundle()), .value = EditBundleAction::removeFromBundle});
    }
    const auto action = co_await dialogs().choose(std::move(question));
    if (!action) co_return;
    if (*action == EditBundleAction::removeFromBundle) {
      co_await dialogs().load<void>({.future = [client, bundle] {
        return AccountBundlesExtension::removeFromAccountBundle(client, bundle);
      }});
      co_return;
    }
    const auto name = co_await dialogs().askText(
        {.title = std::string(l10n_->bundleName()), .hintText = std::string(l10n_->bundleName())});
    if (!name || name->empty()) co_return;
    co_await dialogs().load<void>({.future = [client, name = *name] {
      return AccountBundlesExtension::setAccountBundle(client, name);
    }});
  });
}

void ChatListController::setStatus() {
  spawn([this]() -> async::Future<void> {
    auto client = client_;
    if (!client || !client->userID) co_return;
    // The present status is fetched first, so the user edits it rather than starting from an empty
    // field.
    const auto presence = co_await client->fetchCurrentPresence(*client->userID);
    auto status = co_await dialogs().askText({.title = std::string(l10n_->setStatus()),
                                              .message = std::string(l10n_->leaveEmptyToClearStatus()),
                                              .okLabel = std::string(l10n_->ok()),
                                              .cancelLabel = std::string(l10n_->cancel()),
                                              .hintText = std::string(l10n_->statusExampleMessage()),
                                              .initialText = presence.statusMsg,
                                              .minLines = 1,
                                              .maxLines = 6,
                                              .maxLength = 255});
    // Cancelling gives no value and changes nothing, while an empty text is a value and is sent on
    // to clear the status.
    if (!status) co_return;
    co_await dialogs().load<void>({.future = [client, status = *status] {
      return client->setPresence(*client->userID, status);
    }});
  });
}

// --- Account chooser ---

AccountFace ChatListController::faceOf(const std::shared_ptr<matrix::Client>& client) {
  AccountFace face;
  if (!client) return face;
  const auto userId = client->userID.value_or("");
  // The part of the id before the server name serves until a profile is known, or the whole id if
  // it cannot be split.
  face.name = matrix::MatrixIdExtension::localpart(userId).value_or(userId);
  if (!client->isLogged() || userId.empty()) return face;
  const auto found = ownProfiles_.find(userId);
  if (found == ownProfiles_.end()) {
    // Makes an empty entry at once, marking the fetch as started. The notification at its end
    // draws the view again, and further calls in between must not start a second fetch.
    ownProfiles_[userId];
    spawn([this, client, userId]() -> async::Future<void> {
      auto profile = co_await client->fetchOwnProfile();
      ownProfiles_[userId] = std::move(profile);
      notifyChanged();
    });
    return face;
  }
  // An entry without a profile means the fetch has not delivered one, and the fallback name stays.
  if (const auto& profile = found->second) {
    if (profile->displayName && !profile->displayName->empty()) face.name = *profile->displayName;
    face.avatarUrl = uriText(profile->avatarUrl);
  }
  return face;
}

AccountFace ChatListController::activeAccountFace() { return faceOf(state_->client()); }

// Built anew on each call. Names and avatars come from faceOf(), so an entry may first show a
// fallback name and get the real one after the profile arrives.
std::vector<ClientChooserEntry> ChatListController::accountsMenu() {
  using Kind = ClientChooserEntry::Kind;
  std::vector<ClientChooserEntry> entries;
  const auto action = [&](std::string_view label, const char* icon, SettingsAction value) {
    entries.push_back({.kind = Kind::action, .label = std::string(label), .icon = icon, .action = value});
  };
  action(l10n_->createGroup(), "system-users-symbolic", SettingsAction::newGroup);
  action(l10n_->setStatus(), "document-edit-symbolic", SettingsAction::setStatus);
  action(l10n_->archive(), "folder-symbolic", SettingsAction::archive);
  action(l10n_->settings(), "emblem-system-symbolic", SettingsAction::settings);
  entries.push_back({.kind = Kind::divider});
  // Bundles named by a Matrix id first; each kind keeps its order.
  auto bundles = state_->accountBundles();
  // Bundles in the order work, id A, home, id B become id A, id B, work, home.
  std::stable_partition(bundles.begin(), bundles.end(),
                        [](const auto& bundle) { return matrix::MatrixIdExtension::isValidMatrixIdStrict(bundle.first); });
  for (const auto& [name, clients] : bundles) {
    // A single account listed under its own id needs no heading. front() requires that every
    // bundle holds at least one client.
    if (clients.size() > 1 || clients.front()->userID != name) {
      entries.push_back({.kind = Kind::bundleHeader, .label = name, .bundle = name});
    }
    for (const auto& client : clients) {
      if (!client->isLogged()) continue;
      auto face = faceOf(client);
      entries.push_back({.kind = Kind::account,
                         .label = face.name,
                         .client = client,
                         .bundle = name,
                         .avatarUrl = face.avatarUrl,
                         .id = "switch_account_" + face.name});
    }
  }
  action(l10n_->addAccount(), "contact-new-symbolic", SettingsAction::addAccount);
  return entries;
}

void ChatListController::clientSelected(const ClientChooserEntry& entry) {
  if (entry.kind == ClientChooserEntry::Kind::account && entry.client) {
    setActiveClient(entry.client);
    return;
  }
  // Headings and dividers carry no action, so choosing one does nothing.
  if (!entry.action) return;
  switch (*entry.action) {
    case SettingsAction::addAccount: goTo_.emit("/rooms/settings/addaccount", std::nullopt); break;
    case SettingsAction::newGroup: goTo_.emit("/rooms/newgroup", std::nullopt); break;
    case SettingsAction::setStatus: setStatus(); break;
    case SettingsAction::settings: goTo_.emit("/rooms/settings", std::nullopt); break;
    case SettingsAction::archive: goTo_.emit("/rooms/archive", std::nullopt); break;
  }
}

// --- Context menu ---

void ChatListController::chatContextAction(std::string roomId, MenuAnchor anchor, std::optional<std::string> spaceId) {
  // The closure owns its arguments, since the menu stays open long after this call has returned.
  spawn([this, roomId = std::move(roomId), anchor = std::move(anchor), spaceId = std::move(spaceId)] {
    return contextMenu(roomId, anchor, spaceId);
  });
}

// A space qualifies if the user may send its "m.space.child" event and the room is not among its
// children yet.
std::vector<std::shared_ptr<matrix::Room>> ChatListController::addableSpaces(const matrix::Room& room) const {
  std::vector<std::shared_ptr<matrix::Room>> addable;
  for (const auto& space : spaces()) {
    if (!space->canChangeStateEvent("m.space.child")) continue;
    const auto children = space->spaceChildren();
    if (std::any_of(children.begin(), children.end(), [&](const auto& child) { return child.roomId == room.id; })) {
      continue;
    }
    addable.push_back(space);
  }
  return addable;
}

async::Future<void> ChatListController::contextMenu(std::string roomId, MenuAnchor anchor,
                                                    std::optional<std::string> spaceId) {
  // Held for the whole coroutine, so the menu stays with the account it was opened for even if
  // client_ changes meanwhile.
  const auto client = client_;
  const auto room = client ? client->getRoomById(roomId) : nullptr;
  if (!room) co_return;
  const auto space = spaceId ? client->getRoomById(*spaceId) : nullptr;
  const bool joined = room->membership == matrix::Membership::join;
  const bool invited = room->membership == matrix::Membership::invite;

  std::vector<MenuEntry> entries;
  std::vector<ChatContextAction> actions;
  // Adds to both lists, which must stay the same length and order: the menu answers with an index
  // into entries that is looked up in actions.
  const auto add = [&](ChatContextAction action, std::string label, std::string icon, bool destructive = false) {
    entries.push_back({.label = std::move(label), .icon = std::move(icon), .isDestructive = destructive});
    actions.push_back(action);
  };
  // The heading takes an index of its own, so it needs an action beside it; without one, every
  // later choice would be off by one.
  if (space) {
    entries.push_back({.label = l10n_->goToSpace(space->getLocalizedDisplayname(*locals_)),
                       .isHeader = true,
                       .avatarUrl = uriText(space->avatar())});
    actions.push_back(ChatContextAction::goToSpace);
  }
  if (joined) {
    const bool notify = room->pushRuleState() == matrix::PushRuleState::notify;
    add(ChatContextAction::mute, std::string(notify ? l10n_->muteChat() : l10n_->unmuteChat()),
        notify ? "notifications-disabled-symbolic" : "notifications-disabled");
    const bool marked = room->markedUnread();
    add(ChatContextAction::markUnread, std::string(marked ? l10n_->markAsRead() : l10n_->markAsUnread()),
        marked ? "mail-read-symbolic" : "mail-unread-symbolic");
    // Pinned and low priority exclude each other in the menus: a low priority room is not offered
    // the pin, and a pinned one not the low priority further down.
    if (!room->isLowPriority()) {
      add(ChatContextAction::favorite, std::string(room->isFavourite() ? l10n_->unpin() : l10n_->pin()),
          room->isFavourite() ? "view-pin" : "view-pin-symbolic");
    }
  }
  add(ChatContextAction::leave, std::string(invited ? l10n_->delete_() : l10n_->leave()), "user-trash-symbolic", true);
  if (invited) add(ChatContextAction::block, std::string(l10n_->block()), "action-unavailable-symbolic", true);
  if (joined) add(ChatContextAction::showMore, std::string(l10n_->more()), "view-more-symbolic");

  auto chosen = co_await dialogs().chooseFromMenu({.entries = entries, .anchor = anchor, .client = client});
  if (!chosen || *chosen >= actions.size()) co_return;
  auto action = actions[*chosen];
  if (action == ChatContextAction::showMore) {
    // The second menu counts from zero again, so both lists are emptied before they are reused.
    entries.clear();
    actions.clear();
    if (!room->isFavourite()) {
      add(ChatContextAction::lowPriority,
          std::string(room->isLowPriority() ? l10n_->unsetLowPriority() : l10n_->setLowPriority()),
          room->isLowPriority() ? "go-bottom" : "go-bottom-symbolic");
    }
    // While a tag filter is active, the rooms in view carry that tag, so removing it is offered in
    // place of adding one.
    if (!activeTag_) {
      add(ChatContextAction::addTag, std::string(l10n_->addTag()), "tag-new-symbolic");
    } else {
      add(ChatContextAction::removeTag, std::string(l10n_->removeTag()), "edit-clear-symbolic");
    }
    if (!addableSpaces(*room).empty()) add(ChatContextAction::addToSpace, std::string(l10n_->addToSpace()), "list-add-symbolic");
    chosen = co_await dialogs().chooseFromMenu({.entries = entries, .anchor = anchor, .client = client});
    if (!chosen || *chosen >= actions.size()) co_return;
    action = actions[*chosen];
  }
  co_await act(room, action, spaceId);
}

// Returns the tag's name without "u.", which act() puts in front again, or nothing when no name
// was given.
async::Future<std::optional<std::string>> ChatListController::pickTag(std::shared_ptr<matrix::Room> room) {
  const auto carried = room->tags();
  ChoiceQuestion<std::optional<std::string>> question;
  for (const auto& [tag, count] : userTagCounts_) {
    // Tags the room already has are left out. Every counted tag starts with "u.", so dropping two
    // characters turns "u.work" into "work".
    if (!carried.contains(tag)) question.choices.push_back({.label = tag.substr(2), .value = tag.substr(2)});
  }
  std::optional<std::string> picked;
  if (!question.choices.empty()) {
    // This choice has an empty value, so picked stays empty and the question for a new name
    // follows. With no tags to offer, that question comes first.
    question.choices.push_back({.label = std::string(l10n_->createNewTag()), .value = std::nullopt});
    if (auto choice = co_await dialogs().choose(std::move(question))) picked = std::move(*choice);
  }
  if (!picked) {
    picked = co_await dialogs().askText(
        {.title = std::string(l10n_->addTag()), .hintText = std::string(l10n_->tagName())});
  }
  if (!picked || picked->empty()) co_return std::nullopt;
  co_return picked;
}

async::Future<void> ChatListController::act(std::shared_ptr<matrix::Room> room, ChatContextAction action,
                                            std::optional<std::string> spaceId) {
  // Shows the loading dialog while the given work runs; the work is passed as a function, so the
  // dialog is what starts it.
  const auto run = [this](std::function<async::Future<void>()> work) -> async::Future<void> {
    co_await dialogs().load<void>({.future = std::move(work)});
  };
  switch (action) {
    case ChatContextAction::goToSpace:
      if (spaceId) setActiveSpace(*spaceId);
      co_return;
    case ChatContextAction::favorite:
      // The opposite of the room's present state is taken in the capture, before the dialog opens,
      // so a sync during the wait cannot turn the request round.
      co_await run([room, favourite = !room->isFavourite()] { return room->setFavourite(favourite); });
      co_return;
    case ChatContextAction::lowPriority:
      co_await run([room, low = !room->isLowPriority()] { return room->setLowPriority(low); });
      co_return;
    case ChatContextAction::addTag: {
      const auto label = co_await pickTag(room);
      if (!label) co_return;
      co_await run([room, tag = "u." + *label] { return room->addTag(tag); });
      co_return;
    }
    case ChatContextAction::removeTag:
      // The filter may have changed while the menu was open, and then there is no tag left to
      // remove.
      if (!activeTag_) co_return;
      co_await run([room, tag = *activeTag_] { return room->removeTag(tag); });
      co_return;
    case ChatContextAction::markUnread:
      co_await run([room, unread = !room->markedUnread()] { return room->markUnread(unread); });
      co_return;
    case ChatContextAction::mute:
      // Switches between full notification and mentions only. A room in any other state goes to
      // full notification.
      co_await run([room, state = room->pushRuleState() == matrix::PushRuleState::notify
                                      ? matrix::PushRuleState::mentionsOnly
                                      : matrix::PushRuleState::notify] { return room->setPushRuleState(state); });
      co_return;
    case ChatContextAction::leave: {
      const auto sure = co_await dialogs().confirm({.title = std::string(l10n_->areYouSure()),
                                                    .message = std::string(l10n_->archiveRoomDescription()),
                                                    .okLabel = std::string(l10n_->leave()),
                                                    .cancelLabel = std::string(l10n_->cancel()),
                                                    .isDestructive = true});
      if (sure != OkCancelResult::ok) co_return;
      co_await run([room] { return room->leave(); });
      co_return;
    }
    case ChatContextAction::addToSpace: {
      ChoiceQuestion<std::string> question{.title = std::string(l10n_->space())};
      // The spaces are gathered again here, after the menus, so the list reflects what is possible
      // now.
      for (const auto& space : addableSpaces(*room)) {
        question.choices.push_back({.label = space->getLocalizedDisplayname(*locals_), .value = space->id});
      }
      const auto chosen = co_await dialogs().choose(std::move(question));
      if (!chosen) co_return;
      // The account's rooms may have changed while the question was open, so the chosen space is
      // looked up once more.
      const auto space = client_->getRoomById(*chosen);
      if (!space) co_return;
      // Membership is recorded in the space, not in the room, so the call goes to the space with
      // the room's id.
      co_await run([space, id = room->id] { return space->setSpaceChild(id); });
      co_return;
    }
    case ChatContextAction::block: {
      const auto own = co_await room->requestUser(client_->userID.value_or(""));
      std::optional<std::string> inviter;
      // The sender of the user's own member event in an invitation is the person who invited them.
      // If it cannot be had, the ignore list opens without a name filled in.
      if (own) inviter = own->senderId;
      goTo_.emit("/rooms/settings/security/ignorelist", inviter);
      co_return;
    }
    // contextMenu() has already turned this choice into one from the second menu, so there is
    // nothing to do.
    case ChatContextAction::showMore:
      co_return;
  }
}

}  // namespace tandrel::app
