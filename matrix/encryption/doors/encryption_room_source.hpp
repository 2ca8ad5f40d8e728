#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/membership.hpp"

#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix::encryption {

// The rooms as the encryption reads them: committed state only, never a
// room object, so during an answer a room reads as it was before it; what
// the answer changes of members and encryption reaches the tracked users
// once it has committed. The client implements it.
class EncryptionRoomSource {
 public:
  virtual ~EncryptionRoomSource() = default;

  // The "algorithm" of the room's "m.room.encryption" state ("" when it has
  // none); none when the room is unknown or not encrypted.
  virtual std::optional<std::string> encryptionAlgorithm(const std::string& roomId) const = 0;
  // The ids of the rooms the account is in that are encrypted.
  virtual std::vector<std::string> encryptedRoomIds() const = 0;
  // The members in memory whose membership is join or (when asked) invite.
  virtual std::vector<std::string> memberIds(const std::string& roomId,
                                             bool withInvited) const = 0;
  // Every member whose membership is one of `memberships`, also of a
  // lazily loaded room, whose members in memory are only those its events
  // named: read from the store or the server (and kept) when memory lacks
  // some. Empty for an unknown room.
  virtual tandrel::async::Future<std::vector<std::string>> requestMemberIds(
      std::string roomId, std::vector<Membership> memberships) const = 0;
  // The content of a state event; none when the room does not hold it.
  virtual std::optional<nlohmann::json> stateContent(const std::string& roomId,
                                                     const std::string& type,
                                                     const std::string& stateKey) const = 0;
  // The type and content of the room's last event; none without one.
  struct LastEvent {
    std::string type;
    nlohmann::json content;
  };
  virtual std::optional<LastEvent> lastEvent(const std::string& roomId) const = 0;

  // The content of the account's global account data of that type, as
  // committed; none when it has none.
  virtual std::optional<nlohmann::json> accountData(const std::string& /*type*/) const {
    return std::nullopt;
  }
  // The types of the global account data as committed, in order.
  virtual std::vector<std::string> accountDataTypes() const { return {}; }
  // Completes once the account data has been read from the store.
  virtual tandrel::async::Future<void> accountDataLoaded() const { co_return; }
  // The type of each global account data event, once the answer that
  // brought it has committed and accountData() gives it.
  virtual tandrel::async::Stream<std::string> accountDataChanges() const {
    static const tandrel::async::StreamController<std::string> none;
    return none.stream();
  }
};

}  // namespace matrix::encryption
