#pragma once

// Where the send path hands an outgoing room event to end-to-end encryption.
// The client holds one once it can encrypt; until then a room marked
// encrypted sends nothing. It sees the room only by its id, never the client.

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class RoomEventEncryption {
 public:
  virtual ~RoomEventEncryption() = default;

  // Whether an outgoing event can be encrypted now (an Olm account is held).
  virtual bool canEncrypt() const = 0;

  // What goes out into the room in place of `content` of event type `type`:
  // an "m.room.encrypted" content, which holds "ciphertext", or content that
  // is sent in the clear as it is (one holding only "m.relates_to", such as
  // a reaction). Shares the room key with the members' devices first where
  // they lack it. A failure fails the attempt; nothing is sent.
  virtual tandrel::async::Future<nlohmann::json> encryptGroupMessagePayload(
      std::string roomId, nlohmann::json content, std::string type) = 0;
};

}  // namespace matrix
