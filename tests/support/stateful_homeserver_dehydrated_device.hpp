#pragma once

// The unstable dehydrated-device endpoints (MSC3814) for the stateful
// homeserver: each user's one dehydrated device (read, replace), whose keys
// join the key endpoints like any device's, and the to-device events sent
// to it, paged by "limit" (100 when not given) with a "next_batch" that is
// the position reached. A server without the feature answers 400. Build it
// after the key and to-device endpoints it uses.
//
//   StatefulHomeserver hs;
//   FakeKeyEndpoints keys(hs);
//   FakeToDevice toDevice(hs);
//   FakeDehydratedDevice dehydrated(hs, keys, toDevice);
//   dehydrated.device(alice.id);  // {"device_id", "device_data"}, or null

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"

namespace tandrel::testing {

class FakeDehydratedDevice {
 public:
  FakeDehydratedDevice(StatefulHomeserver& server, FakeKeyEndpoints& keys, FakeToDevice& toDevice);
  FakeDehydratedDevice(const FakeDehydratedDevice&) = delete;
  FakeDehydratedDevice& operator=(const FakeDehydratedDevice&) = delete;

  // The user's dehydrated device as the read answers it; null without one.
  nlohmann::json device(const std::string& userId) const;
  // Off: every endpoint answers 400 "M_UNRECOGNIZED".
  bool supported = true;
  // Bodies of the uploads it took, and the "next_batch" of each events
  // request (null for the first page), in order.
  std::vector<nlohmann::json> uploads;
  std::vector<nlohmann::json> eventRequests;

 private:
  Answer get(FakeCall& call) const;
  Answer put(FakeCall& call);
  Answer events(FakeCall& call);

  StatefulHomeserver& server_;
  FakeKeyEndpoints& keys_;
  FakeToDevice& toDevice_;
  std::map<std::string, nlohmann::json> devices_;  // user -> {"device_id", "device_data"}
};

}  // namespace tandrel::testing
