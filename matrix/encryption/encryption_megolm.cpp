// Encryption: room events with the room's Megolm session, and their
// decryption with the inbound sessions.

#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/decrypt_exception.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

// The server marks a redacted event with redacted_because in its unsigned data. Both decryption
// paths hand such an event back as it is, since redaction strips the content that would be
// decrypted.
bool isRedacted(const MatrixEvent& event) {
  return event.unsignedData && event.unsignedData->is_object() && event.unsignedData->contains("redacted_because");
}

// The pointer leads into the object itself, so it holds only while that object lives unchanged. A
// value that is not an object, a missing key and a value that is not a string all give null, so
// callers need one check for malformed content.
const std::string* textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool Encryption::canEncrypt() const { return enabled() && keyManager_.canShareRoomKeys(); }

Future<nlohmann::json> Encryption::encryptGroupMessagePayload(std::string roomId, nlohmann::json content,
                                                              std::string type) {
  // Content that is not an object is encrypted as an empty one. Work goes on in a copy because the
  // untouched content is still needed if the room turns out not to be encrypted.
  auto inner = content.is_object() ? content : nlohmann::json::object();
  std::optional<nlohmann::json> relation;
  if (const auto found = inner.find("m.relates_to"); found != inner.end()) {
    // The relation travels beside the ciphertext, where the server can read it to group replies
    // and edits. For example {"body":"hi","m.relates_to":R} encrypts {"body":"hi"} and sets R next
    // to the ciphertext.
    relation = std::move(*found);
    inner.erase("m.relates_to");
    // A reaction and the like say nothing but the relation: in the clear.
    if (inner.empty()) co_return nlohmann::json{{"m.relates_to", std::move(*relation)}};
  }
  const auto algorithm = rooms_.encryptionAlgorithm(roomId);
  // This returns content, not inner, which has already lost its relation.
  if (!algorithm || !enabled()) co_return content;
  if (*algorithm != kMegolmAlgorithm) throw std::runtime_error("Unknown encryption algorithm");

  // Keys in the order content, type, room_id.
  auto plaintext = "{\"content\":" + inner.dump() + ",\"type\":" + nlohmann::json(type).dump() +
                   ",\"room_id\":" + nlohmann::json(roomId).dump() + "}";
  // The session id comes back with the ciphertext because this call may replace the room's session
  // before it encrypts, so an id read earlier could name the wrong one.
  const auto message = co_await keyManager_.encryptGroupMessage(roomId, std::move(plaintext));
  nlohmann::json encrypted = {{"algorithm", kMegolmAlgorithm},
                              {"ciphertext", message.ciphertext},
                              {"device_id", ourDeviceId_},
                              {"sender_key", identityKey().value_or("")},
                              {"session_id", message.sessionId}};
  if (relation) encrypted["m.relates_to"] = std::move(*relation);
  co_return encrypted;
}

// Looks only at sessions already in memory; decryptWithLoading brings a stored one in first. A
// failed decryption is not thrown but returned as an m.room.encrypted event whose content has
// msgtype m.bad.encrypted and the error as its body.
MatrixEvent Encryption::decryptRoomEventSync(const std::string& roomId, const MatrixEvent& event) {
  if (event.type != "m.room.encrypted" || isRedacted(event)) return event;
  const auto& content = event.content;
  const auto* ciphertext = textAt(content, "ciphertext");
  if (!ciphertext) return event;

  // True while the failure is one that another copy of the key might cure. It ends up as
  // can_request_session in the result, which is what starts a request to the backup.
  bool canRequest = false;
  std::optional<nlohmann::json> decrypted;
  std::string error;
  std::string errorMessage;
  const auto* sessionId = textAt(content, "session_id");
  try {
    const auto* algorithm = textAt(content, "algorithm");
    if (!algorithm || *algorithm != kMegolmAlgorithm) throw DecryptException(DecryptException::kUnknownAlgorithm);
    if (!sessionId) throw DecryptException(DecryptException::kUnknownSession);
    // The event, the session and the plaintext must all name this room.
    if (event.roomId && *event.roomId != roomId) throw DecryptException(DecryptException::kWrongRoom);
    const auto session = keyManager_.getInboundGroupSession(roomId, *sessionId);
    // Asked before the missing-session case, which would otherwise mark the event as requestable
    // although the key is known to belong to another room.
    if (!session && keyManager_.isSessionOfAnotherRoom(roomId, *sessionId)) {
      throw DecryptException(DecryptException::kWrongRoom);
    }
    if (!session || !session->isValid()) {
      canRequest = true;
      throw DecryptException(DecryptException::kUnknownSession);
    }
    if (session->roomId != roomId) throw DecryptException(DecryptException::kWrongRoom);
    canRequest = true;
    // If this throws, canRequest is still true: a session known from index 5 cannot open message
    // 3, but a copy that starts earlier can. Once it succeeds, no other key would help with the
    // checks that follow.
    const auto result = session->inboundGroupSession->decrypt(*ciphertext);
    canRequest = false;

    const auto key = "key-" + std::to_string(result.messageIndex);
    const auto value = event.eventId + "|" + std::to_string(millisecondsSinceEpoch(event.originServerTs));
    // Replay check: the first event seen at a message index claims it, and emplace leaves that
    // claim in place. If index 7 belongs to "$a|1000", decrypting $a again passes, while "$b|1000"
    // at index 7 is refused.
    const auto [entry, isNew] = session->indexes.emplace(key, value);
    if (!isNew && entry->second != value) {
      Logs::instance().e("[Decrypt] Could not decrypt due to a corrupted session.");
      throw DecryptException(DecryptException::kChannelCorrupted);
    }
    if (isNew) keyManager_.persistIndexes(session);

    auto payload = parseJson<nlohmann::json>(result.plaintext);
    if (!payload.is_object()) throw DecryptException("The decrypted message is not a JSON object.");
    const auto* payloadRoom = textAt(payload, "room_id");
    if (!payloadRoom || *payloadRoom != roomId) throw DecryptException(DecryptException::kWrongRoom);
    decrypted = std::move(payload);
  } catch (const DecryptException& e) {
    error = e.what();
    errorMessage = e.message();
  } catch (const std::exception& e) {
    error = e.what();
  }

  std::string type;
  nlohmann::json result;
  if (decrypted) {
    const auto found = decrypted->find("content");
    const auto* payloadType = textAt(*decrypted, "type");
    if (found == decrypted->end() || !found->is_object() || !payloadType) {
      // Thrown outside the try block above, so it reaches the caller instead of becoming a
      // bad-encrypted event. decryptWithLoading catches it and returns the event undecrypted.
      throw std::runtime_error("The decrypted payload holds no content or no type");
    }
    type = *payloadType;
    result = std::move(*found);
  } else {
    Logs::instance().d("Could not decrypt event", error);
    // errorMessage stays empty for exceptions other than DecryptException, so a failure inside the
    // library passes this test too. An unknown session is left out because it says nothing about
    // the state of the outbound one.
    if (errorMessage != DecryptException::kUnknownSession && sessionId) {
      // Our own session failed to open our own message: it is broken.
      const auto* own = keyManager_.getOutboundGroupSession(roomId);
      if (own && own->isValid() && own->outboundGroupSession->id() == *sessionId) {
        // This function cannot wait, so the discard runs detached with its own copy of the room
        // id. It takes the room's turn and therefore queues behind an encryption in progress.
        startDetached([this, roomId] { return keyManager_.discardOutboundGroupSession(roomId); });
      }
    }
    type = "m.room.encrypted";
    if (canRequest) {
      // The encrypted content is kept so that session_id and sender_key survive:
      // KeyManager::backupKeyCached reads them from the room's last event to ask for the key
      // again.
      result = content;
      result["body"] = error;
      result["msgtype"] = "m.bad.encrypted";
      result["can_request_session"] = true;
    } else {
      result = {{"msgtype", "m.bad.encrypted"}, {"body", error}};
    }
  }
  // The relation outside the ciphertext replaces one inside the payload, matching where
  // encryptGroupMessagePayload puts it. Without an outer relation, one in the payload stays.
  if (const auto relation = content.find("m.relates_to"); relation != content.end()) {
    result["m.relates_to"] = *relation;
  }
  return MatrixEvent(std::move(type), std::move(result), event.senderId, event.eventId, event.originServerTs,
                     event.stateKey, event.roomId, event.unsignedData);
}

std::optional<Encryption::MissingSession> Encryption::missingSession(const MatrixEvent& encrypted,
                                                                   const MatrixEvent& result) {
  // A missing flag reads as null, which is not equal to true, so an absent flag or one of another
  // type means that nothing is to be requested.
  if (result.type != "m.room.encrypted" || result.content.value("can_request_session", nlohmann::json()) != true) {
    return std::nullopt;
  }
  const auto* sessionId = textAt(encrypted.content, "session_id");
  if (!sessionId) return std::nullopt;
  const auto* senderKey = textAt(encrypted.content, "sender_key");
  return MissingSession{*sessionId, senderKey ? *senderKey : std::string()};
}

void Encryption::requestMissingSession(const std::string& roomId, const MissingSession& missing) {
  // Once per room and session, from the backup only, and not awaited.
  tandrel::async::spawn(keyManager_.maybeAutoRequest(roomId, missing.sessionId, missing.senderKey));
}

Future<MatrixEvent> Encryption::decryptRoomEventLoaded(std::string roomId, MatrixEvent event) {
  auto result = co_await decryptWithLoading(roomId, event);
  // The undecrypted result is returned without waiting for the backup.
  if (const auto missing = missingSession(event, result)) requestMissingSession(roomId, *missing);
  co_return result;
}

Future<MatrixEvent> Encryption::decryptWithLoading(std::string roomId, MatrixEvent event) {
  if (event.type != "m.room.encrypted" || isRedacted(event)) co_return event;
  try {
    if (const auto* sessionId = textAt(event.content, "session_id")) {
      const auto held = keyManager_.getInboundGroupSession(roomId, *sessionId);
      // The synchronous path cannot read the database, so the session has to be in memory before
      // it is called. The result is ignored here because that path looks it up again and reports
      // what is missing.
      if (!held || !held->isValid()) co_await keyManager_.loadInboundGroupSession(roomId, *sessionId);
    }
    co_return decryptRoomEventSync(roomId, event);
  } catch (const tandrel::async::CancelledException&) {
    // Cancellation is passed on, so that a stopped caller does not receive the event as if
    // decryption had merely failed.
    throw;
  } catch (...) {
    Logs::instance().e("[Decrypt] Could not decrpyt event", describeException(std::current_exception()));
  }
  co_return event;
}

}  // namespace matrix::encryption
