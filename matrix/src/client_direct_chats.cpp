// Client: the direct chats of the "m.direct" account data.

#include "matrix/src/client.hpp"

namespace matrix {

// Malformed parts are skipped, not reported: {"@a:x": "!r", "@b:x": ["!r", 5]} gives @a:x an empty
// list and @b:x just "!r". The result is a copy.
std::map<std::string, std::vector<std::string>> Client::directChats() const {
  std::map<std::string, std::vector<std::string>> chats;
  const auto found = accountData.find("m.direct");
  if (found == accountData.end() || !found->second.content.is_object()) return chats;
  for (const auto& [userId, rooms] : found->second.content.items()) {
    auto& list = chats[userId];
    if (!rooms.is_array()) continue;
    for (const auto& room : rooms) {
      if (room.is_string()) list.push_back(room.get<std::string>());
    }
  }
  return chats;
}

}  // namespace matrix
