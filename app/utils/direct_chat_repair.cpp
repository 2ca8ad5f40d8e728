#include "app/utils/direct_chat_repair.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

// The content's value under `key` when the room has that state (key "").
const json* stateValue(const matrix::Room& room, const std::string& type, const char* key) {
  auto state = room.getState(type);
  if (!state || !state->content.is_object()) return nullptr;
  auto found = state->content.find(key);
  return found == state->content.end() ? nullptr : &*found;
}

// The other user of a room that looks like a direct chat, else none.
std::optional<std::string> lookAlikePartner(const matrix::Room& room, const std::string& ownUserId) {
  // It runs after every sync answer over every room: the checks that cost
  // nothing come first, the look-ups in the room's state and in the
  // account's direct chats last.
  if (room.membership != matrix::Membership::join) return std::nullopt;
  const auto& summary = room.summary;
  if (summary.mJoinedMemberCount != 2 || summary.mInvitedMemberCount.value_or(0) != 0) return std::nullopt;
  const std::string* other = nullptr;
  if (summary.mHeroes) {
    for (const auto& hero : *summary.mHeroes) {
      if (hero == ownUserId) continue;
      if (other) return std::nullopt;
      other = &hero;
    }
  }
  if (!other) return std::nullopt;
  if (const auto* type = stateValue(room, "m.room.create", "type"); type && *type == "m.space") return std::nullopt;
  if (const auto* name = stateValue(room, "m.room.name", "name"); name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  if (const auto* alias = stateValue(room, "m.room.canonical_alias", "alias"); alias && alias->is_string()) {
    return std::nullopt;
  }
  if (room.directChatMatrixID()) return std::nullopt;
  return *other;
}

}  // namespace

async::Future<void> DirectChatRepair::repairDirectChats(std::shared_ptr<matrix::Client> client) {
  if (!client->userID) co_return;
  const auto ownUserId = *client->userID;
  std::vector<std::pair<std::string, std::string>> taken;  // user id, room id, in room order
  for (const auto& room : client->rooms) {
    if (auto partner = lookAlikePartner(*room, ownUserId)) taken.emplace_back(std::move(*partner), room->id);
  }
  if (taken.empty()) co_return;

  auto direct = client->directChats();
  std::map<std::string, std::vector<std::string>> added;
  for (auto& [userId, roomId] : taken) added[userId].push_back(std::move(roomId));
  for (auto& [userId, roomIds] : added) {
    std::vector<std::string> rooms;
    for (auto& roomId : direct[userId]) {
      if (std::find(rooms.begin(), rooms.end(), roomId) == rooms.end()) rooms.push_back(std::move(roomId));
    }
    for (auto& roomId : roomIds) {
      if (std::find(rooms.begin(), rooms.end(), roomId) == rooms.end()) rooms.push_back(std::move(roomId));
    }
    direct[userId] = std::move(rooms);
  }
  matrix::Logs::instance().i("Marking " + std::to_string(taken.size()) + " chats as direct");
  co_await client->setAccountData(ownUserId, "m.direct", json(direct));
}

}  // namespace tandrel::app
