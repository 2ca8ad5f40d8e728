#pragma once

// What a room list asks of the stateful homeserver beyond rooms and events:
// room tags, room account data, per-room push rules, the public room
// directory, room aliases, the user directory and typing notices, added
// through its extension hooks. Build it right after the server; it must
// live as long as the server answers requests.
//
//   StatefulHomeserver hs;
//   FakeRoomDataEndpoints data(hs);
//   data.setTags(alice, room, {{"u.work", json::object()}});
//   data.setTyping(room, {bob});

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

class FakeRoomDataEndpoints {
 public:
  explicit FakeRoomDataEndpoints(StatefulHomeserver& server);
  FakeRoomDataEndpoints(const FakeRoomDataEndpoints&) = delete;
  FakeRoomDataEndpoints& operator=(const FakeRoomDataEndpoints&) = delete;

  // The room's "m.tag" of the user: tag name to its content.
  nlohmann::json tags(const FakeUser& user, const FakeRoom& room) const;
  void setTags(const FakeUser& user, const FakeRoom& room, nlohmann::json tags);
  // The user's push rules as "m.push_rules" holds them (null: none set).
  nlohmann::json pushRules(const FakeUser& user) const;
  // The room account data of this type the user stored (null: none).
  nlohmann::json roomAccountData(const FakeUser& user, const FakeRoom& room, const std::string& type) const;

  // Listed in the public directory, found by its name.
  void publish(const FakeRoom& room, std::string name, std::optional<std::string> alias = std::nullopt);
  // An alias that resolves without being listed.
  void addAlias(std::string alias, const FakeRoom& room);
  // Found in the user directory by a part of the id or the name.
  void addToUserDirectory(const FakeUser& user, std::string displayName);
  // Who types in the room, in the next sync answer of every member.
  void setTyping(const FakeRoom& room, const std::vector<FakeUser>& users);

 private:
  StatefulHomeserver& server_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> tags_;  // (user, room)
  std::map<std::tuple<std::string, std::string, std::string>, nlohmann::json> roomData_;
  std::map<std::string, nlohmann::json> pushRules_;  // user -> content
  std::vector<nlohmann::json> published_;
  std::map<std::string, std::string> aliases_;
  std::vector<std::pair<std::string, std::string>> directory_;  // user id, name
  // Room -> typing user ids and the stream position they were set at.
  std::map<std::string, std::pair<std::vector<std::string>, std::int64_t>> typing_;
};

}  // namespace tandrel::testing
