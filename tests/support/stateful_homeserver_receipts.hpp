#pragma once

// Read receipts on the StatefulHomeserver: POST /rooms/{roomId}/receipt/
// {receiptType}/{eventId} and /rooms/{roomId}/read_markers, and receipts a test sets for a user of another
// device. Each reaches the room's members in their next sync as an
// "m.receipt" ephemeral event, and a user's own receipt counts the room's
// messages up to its event as read.
//
//   StatefulHomeserver hs;
//   FakeReceipts receipts(hs);
//   receipts.set(room, bob, eventId);  // bob read it on another device

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

class FakeReceipts {
 public:
  // Installs the endpoint and the sync section, which stay after this is gone.
  explicit FakeReceipts(StatefulHomeserver& server);
  FakeReceipts(const FakeReceipts&) = delete;
  FakeReceipts& operator=(const FakeReceipts&) = delete;

  void set(const FakeRoom& room, const FakeUser& user, const std::string& eventId, const std::string& type = "m.read");

  static constexpr const char* kPath = "/_matrix/client/v3/rooms/*/receipt/*/*";
  static constexpr const char* kReadMarkersPath = "/_matrix/client/v3/rooms/*/read_markers";

  struct Receipt {
    std::int64_t stream = 0;
    std::string roomId;
    std::string userId;
    std::string eventId;
    std::string type;
    std::int64_t ts = 0;
  };
  using Receipts = std::vector<Receipt>;

 private:
  StatefulHomeserver& server_;
  std::shared_ptr<Receipts> receipts_ = std::make_shared<Receipts>();
};

}  // namespace tandrel::testing
