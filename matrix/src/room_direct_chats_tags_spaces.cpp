// Room: its place among the user's rooms: direct chats ("m.direct"), tags
// ("m.tag") and spaces ("m.space.child", "m.space.parent").

#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/model/tag_type.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/own_user_id.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

constexpr const char* kNotASpace = "Room is not a space!";

// "via" as a list of texts; anything else, or a list holding anything but
// texts, gives none.
std::vector<std::string> viaOf(const nlohmann::json& content) {
  if (!content.is_object()) return {};
  const auto via = content.find("via");
  if (via == content.end() || !via->is_array()) return {};
  std::vector<std::string> servers;
  for (const auto& server : *via) {
    if (!server.is_string()) return {};
    servers.push_back(server.get<std::string>());
  }
  return servers;
}

// The position of a code point in UTF-16 code unit order: code points above
// the basic plane start with a surrogate, which sorts below U+E000.
std::uint32_t utf16Rank(gunichar c) {
  // Three ranges that do not overlap. U+1F600 becomes 0xD800 + 0xF600 = 0x1CE00, while U+FF5E
  // becomes 0x10FF5E, so the emoji sorts first although its code point is larger. The highest code
  // point, U+10FFFF, gives 0x10D7FF, still below the 0x10E000 of U+E000.
  if (c < 0xD800) return c;
  if (c >= 0x10000) return 0xD800 + (c - 0x10000);
  return c + 0x100000;
}

// Compares two texts as sequences of UTF-16 code units.
bool utf16Less(const std::string& a, const std::string& b) {
  const char* x = a.c_str();
  const char* y = b.c_str();
  while (*x && *y) {
    const auto cx = utf16Rank(g_utf8_get_char(x));
    const auto cy = utf16Rank(g_utf8_get_char(y));
    if (cx != cy) return cx < cy;
    x = g_utf8_next_char(x);
    y = g_utf8_next_char(y);
  }
  // Reached when one text is a prefix of the other: "ab" comes before "abc". Equal texts give
  // false, which a sort's comparison must do.
  return !*x && *y;
}

// Replaces the whole "m.direct" content, so callers must pass the complete map and not just the
// entry they changed.
Future<void> writeDirectChats(std::shared_ptr<Room> room,
                              std::map<std::string, std::vector<std::string>> chats) {
  auto& client = room->client();
  co_await client.setAccountData(requireUserId(client), "m.direct", nlohmann::json(chats));
}

Future<void> addToDirectChatIn(std::shared_ptr<Room> room, std::string userId) {
  auto& client = room->client();
  requireUserId(client);
  auto chats = client.directChats();
  // The map is a local copy, and a user without direct chats gets an empty list here. Nothing
  // reaches the account until writeDirectChats runs.
  auto& rooms = chats[userId];
  // A room already listed for this user ends the call without a request, which also keeps the list
  // free of a second entry.
  if (std::find(rooms.begin(), rooms.end(), room->id) != rooms.end()) {
    Logs::instance().d("Already a direct chat.");
    co_return;
  }
  rooms.push_back(room->id);
  co_await writeDirectChats(room, std::move(chats));
}

Future<void> removeFromDirectChatIn(std::shared_ptr<Room> room) {
  auto& client = room->client();
  requireUserId(client);
  auto chats = client.directChats();
  bool removed = false;
  // The room may be listed under several users, so the loop goes on after the first hit.
  for (auto& [userId, rooms] : chats) {
    const auto found = std::find(rooms.begin(), rooms.end(), room->id);
    if (found == rooms.end()) continue;
    rooms.erase(found);
    removed = true;
  }
  if (!removed) co_return;
  // Users left without rooms are dropped from the map. Removing r1 from {a: [r1], b: [r1, r2]}
  // writes {b: [r2]}.
  std::erase_if(chats, [](const auto& entry) { return entry.second.empty(); });
  co_await writeDirectChats(room, std::move(chats));
}

Future<void> addTagIn(std::shared_ptr<Room> room, std::string tag) {
  auto& client = room->client();
  co_await client.setRoomTag(requireUserId(client), room->id, std::move(tag), Tag{});
}

Future<void> removeTagIn(std::shared_ptr<Room> room, std::string tag) {
  auto& client = room->client();
  co_await client.deleteRoomTag(requireUserId(client), room->id, std::move(tag));
}

// Links both ways: the space names the child and the child names the space, each using the other's
// room id as state key. The two requests are separate, so if the second fails, the future fails
// while the child entry in the space remains.
Future<void> setSpaceChildIn(std::shared_ptr<Room> space, std::string childId) {
  if (!space->isSpace()) throw Exception(kNotASpace);
  auto& client = space->client();
  const auto server = MatrixIdExtension::domain(requireUserId(client));
  if (!server) throw Exception("The client's user id names no server");
  // The server has to sit in a list, even alone: viaOf accepts nothing but an array of texts, and
  // an entry without servers is not counted as a child or parent.
  const nlohmann::json content = {{"via", {*server}}};
  co_await client.setRoomStateWithKey(space->id, "m.space.child", childId, content);
  co_await client.setRoomStateWithKey(childId, "m.space.parent", space->id, content);
}

Future<void> removeSpaceChildIn(std::shared_ptr<Room> space, std::string childId) {
  if (!space->isSpace()) throw Exception(kNotASpace);
  auto& client = space->client();
  // Room state cannot be deleted, only overwritten. The empty object has no "via", and that is
  // what makes spaceChildren and spaceParents pass over the entry.
  co_await client.setRoomStateWithKey(space->id, "m.space.child", childId,
                                      nlohmann::json::object());
  const auto child = client.getRoomById(childId);
  // The link back is cleared only if this client knows the child and may change that state there.
  // Otherwise it stays, and the removal from the space still succeeds.
  if (child && child->canChangeStateEvent("m.space.parent")) {
    co_await client.setRoomStateWithKey(childId, "m.space.parent", space->id,
                                        nlohmann::json::object());
  }
}

}  // namespace

// The closure keeps the room alive and hands copies to a coroutine that takes its parameters by
// value. The coroutine thus owns what it uses after its first suspension; reference parameters
// would tie it to the closure's lifetime. The other wrappers in this file follow the same pattern.
Future<void> Room::addToDirectChat(std::string userId) {
  return client().scope().run([room = shared_from_this(), userId = std::move(userId)] {
    return addToDirectChatIn(room, userId);
  });
}

Future<void> Room::removeFromDirectChat() {
  return client().scope().run([room = shared_from_this()] { return removeFromDirectChatIn(room); });
}

namespace {

// The "tags" object of the room's "m.tag" account data, or none.
const nlohmann::json* tagsOf(const std::map<std::string, BasicEvent>& accountData) {
  // The returned pointer leads into the map passed in, so it must not be kept beyond a change of
  // the account data.
  const auto found = accountData.find("m.tag");
  if (found == accountData.end() || !found->second.content.is_object()) return nullptr;
  const auto tags = found->second.content.find("tags");
  return tags != found->second.content.end() && tags->is_object() ? &*tags : nullptr;
}

}  // namespace

std::map<std::string, Tag> Room::tags() const {
  std::map<std::string, Tag> result;
  const auto* tags = tagsOf(roomAccountData);
  if (!tags) return result;
  for (const auto& [tagName, content] : tags->items()) {
    if (!TagType::isValid(tagName)) continue;
    Tag tag;
    // A tag whose content is not an object still counts as set, just without order or further
    // properties.
    if (content.is_object()) {
      for (const auto& [key, value] : content.items()) {
        // "order" is kept out of the additional properties even when it is not a number. {"order":
        // "0.5", "x": 1} yields only x, and the order is left unset.
        if (key != "order") tag.additionalProperties[key] = value;
      }
      if (const auto order = content.find("order"); order != content.end() && order->is_number()) {
        tag.order = order->get<double>();
      }
    }
    result.emplace(tagName, std::move(tag));
  }
  return result;
}

// Without reading all the tags: the room list asks these of each room at
// every sort.
bool Room::isFavourite() const {
  // Only the presence of the key counts here; its content is not looked at.
  const auto* tags = tagsOf(roomAccountData);
  return tags && tags->contains(TagType::Favourite);
}

bool Room::isLowPriority() const {
  const auto* tags = tagsOf(roomAccountData);
  return tags && tags->contains(TagType::LowPriority);
}

Future<void> Room::addTag(std::string tag) {
  return client().scope().run(
      [room = shared_from_this(), tag = std::move(tag)] { return addTagIn(room, tag); });
}

Future<void> Room::removeTag(std::string tag) {
  return client().scope().run(
      [room = shared_from_this(), tag = std::move(tag)] { return removeTagIn(room, tag); });
}

// Touches its own tag alone. Marking a room as favourite does not take away low priority, nor the
// other way round, so a room can carry both.
Future<void> Room::setFavourite(bool favourite) {
  const std::string tag(TagType::Favourite);
  return favourite ? addTag(tag) : removeTag(tag);
}

Future<void> Room::setLowPriority(bool lowPriority) {
  const std::string tag(TagType::LowPriority);
  return lowPriority ? addTag(tag) : removeTag(tag);
}

std::vector<SpaceChild> Room::spaceChildren() const {
  if (!isSpace()) throw Exception(kNotASpace);
  std::vector<SpaceChild> children;
  if (const auto found = states.find("m.space.child"); found != states.end()) {
    for (const auto& [stateKey, event] : found->second) {
      auto via = viaOf(event->content);
      // No usable servers means the child was removed or its entry is malformed; both are left
      // out.
      if (via.empty()) continue;
      // Stays empty when "order" is missing or not a text, which places the child behind those
      // that have one.
      std::string order;
      if (event->content.is_object()) {
        const auto value = event->content.find("order");
        if (value != event->content.end() && value->is_string()) order = value->get<std::string>();
      }
      children.push_back({stateKey, std::move(via), std::move(order)});
    }
  }
  // Children with an order come first, by UTF-16 code units; "b", "", "a" becomes "a", "b", "".
  // Two without an order compare as equal, as do two with the same one, and the stable sort then
  // keeps them in the sequence in which the states were read.
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    if (a.order.empty() || b.order.empty()) return !a.order.empty() && b.order.empty();
    return utf16Less(a.order, b.order);
  });
  return children;
}

// Unlike spaceChildren, this does not demand a space, since an ordinary room can have parents too.
// The parents are not sorted.
std::vector<SpaceParent> Room::spaceParents() const {
  std::vector<SpaceParent> parents;
  if (const auto found = states.find("m.space.parent"); found != states.end()) {
    for (const auto& [stateKey, event] : found->second) {
      auto via = viaOf(event->content);
      if (!via.empty()) parents.push_back({stateKey, std::move(via)});
    }
  }
  return parents;
}

Future<void> Room::setSpaceChild(std::string roomId) {
  return client().scope().run([space = shared_from_this(), roomId = std::move(roomId)] {
    return setSpaceChildIn(space, roomId);
  });
}

Future<void> Room::removeSpaceChild(std::string roomId) {
  return client().scope().run([space = shared_from_this(), roomId = std::move(roomId)] {
    return removeSpaceChildIn(space, roomId);
  });
}

}  // namespace matrix
