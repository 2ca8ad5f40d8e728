#pragma once

// To-device messages for the stateful homeserver: the send endpoint, and
// delivery in the "to_device" section of every recipient device's sync
// answers after the message was sent ("*" reaches every device of the
// user). A transaction id sent again by the same device is taken once.
// Build it right after the server; it must live as long as the server
// answers requests.
//
//   StatefulHomeserver hs;
//   FakeToDevice toDevice(hs);
//   ... a client sends ...
//   toDevice.sent;  // every send it took, in order

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

class FakeToDevice {
 public:
  struct Send {
    FakeSession from;
    std::string type;
    std::string txnId;
    nlohmann::json messages;  // user id -> device id -> content
  };

  explicit FakeToDevice(StatefulHomeserver& server);
  FakeToDevice(const FakeToDevice&) = delete;
  FakeToDevice& operator=(const FakeToDevice&) = delete;

  // As a device would send it, without HTTP.
  void send(const FakeSession& from, const std::string& type, const nlohmann::json& messages);

  std::vector<Send> sent;

  // The events sent to one device (not to "*"), oldest first.
  std::vector<nlohmann::json> eventsFor(const std::string& userId, const std::string& deviceId) const;

 private:
  struct Message {
    std::int64_t stream;
    std::string userId;
    std::string deviceId;  // or "*"
    nlohmann::json event;  // sender, type, content
  };

  Answer put(FakeCall& call);
  void deliver(const FakeSession& session, std::optional<std::int64_t> since, nlohmann::json& answer) const;

  StatefulHomeserver& server_;
  std::vector<Message> messages_;
  std::set<std::tuple<std::string, std::string, std::string>> transactions_;  // user, device, txn id
};

}  // namespace tandrel::testing
