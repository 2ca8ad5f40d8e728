/*
 * Implements both encryption interfaces by handing payloads and events back unchanged and noting
 * the calls in one shared list, so a test can check their order across the two. The session
 * changes passed in are left untouched.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/encryption/doors/sync_encryption.hpp"
#include "matrix/encryption/room_event_encryption.hpp"

namespace tandrel::testing {

// Encryption doors that change nothing: a client with them counts as one
// with end-to-end encryption, and a test sees what passed each door.
class PassThroughEncryption : public matrix::encryption::SyncEncryption, public matrix::RoomEventEncryption {
 public:
  bool canEncrypt() const override { return true; }
  async::Future<nlohmann::json> encryptGroupMessagePayload(std::string /*roomId*/, nlohmann::json content,
                                                           std::string type) override {
    // Type "m.room.message" is noted as "encrypt m.room.message"; the content goes back as
    // plaintext, without an encrypted wrapper.
    calls.push_back("encrypt " + type);
    co_return content;
  }

  // Grows until the test clears it; the two constant answers, canEncrypt() and
  // maxNumberOfOneTimeKeys(), add nothing.
  std::vector<std::string> calls;

  async::Future<std::vector<matrix::ToDeviceEvent>> handleToDeviceEvents(
      std::vector<matrix::ToDeviceEvent> events,
      matrix::encryption::SessionChanges& /*changes*/) override {
    // One entry per batch, even an empty one.
    calls.push_back("toDevice");
    co_return events;
  }
  async::Future<matrix::MatrixEvent> decryptRoomEvent(
      std::string /*roomId*/, matrix::MatrixEvent event, bool /*live*/,
      matrix::encryption::SessionChanges& /*changes*/) override {
    calls.push_back("decrypt " + event.eventId);
    co_return event;
  }
  async::Future<void> handleDeviceLists(matrix::DeviceListsUpdate /*deviceLists*/,
                                        matrix::encryption::SessionChanges& /*changes*/) override {
    calls.push_back("deviceLists");
    // Makes this a coroutine, which creates the returned future; without it the function would end
    // without returning one.
    co_return;
  }
  void handleOneTimeKeyCounts(std::optional<std::map<std::string, std::int64_t>> /*counts*/,
                              std::optional<std::vector<std::string>> /*fallbackKeyTypes*/,
                              matrix::encryption::SessionChanges& /*changes*/) override {
    // Noted even when both arguments are absent.
    calls.push_back("oneTimeKeys");
  }
  std::int64_t maxNumberOfOneTimeKeys() const override { return 50; }
};

}  // namespace tandrel::testing
