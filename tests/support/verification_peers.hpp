#pragma once

// Two users who can verify each other on the stateful homeserver: Alice's
// and Bob's devices with their encryption, in an encrypted room they share
// (so each tracks the other's device keys), each syncing on its own, and
// the verifications each was asked for. Header only: for the app's pages
// and programs that drive a verification against a real partner.
//
//   VerificationPeers peers;
//   auto asked = runUntilComplete(peers.bob.devicesOf(peers.alice).at(0).startVerification());
//   runUntil([&] { return !peers.toAlice.empty(); });

#include <memory>
#include <vector>

#include "matrix/encryption/key_verification.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {

struct VerificationPeers {
  VerificationPeers() {
    const auto room = hs.createRoom(aliceUser, {.encrypted = true, .invite = {bobUser.id}});
    hs.join(room, bobUser);
    for (auto* device : {&alice, &bob}) {
      device->init();
      device->client->setBackgroundSync(true);
      offers.push_back(device->client->keyVerificationRequestStream.stream().listen(
          [this, device](const std::shared_ptr<matrix::encryption::KeyVerification>& verification) {
            (device == &alice ? toAlice : toBob).push_back(verification);
          }));
    }
    runUntil([&] { return !alice.devicesOf(bob).empty() && !bob.devicesOf(alice).empty(); });
  }
  ~VerificationPeers() { close(); }

  void close() {
    offers.clear();
    alice.close();
    bob.close();
  }

  bool olmReady = (matrix::olm::initOlmLibrary(), true);
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  // A verification dialog asks for the partner's profile.
  FakeAccountEndpoints profiles{hs};
  TempDir dir;
  FakeUser aliceUser = hs.addUser("@alice:localhost", "a");
  FakeUser bobUser = hs.addUser("@bob:localhost", "b");
  TestDevice alice{hs, aliceUser, dir, "alice", verifyingOptions()};
  TestDevice bob{hs, bobUser, dir, "bob", verifyingOptions()};
  std::vector<async::StreamSubscription> offers;
  std::vector<std::shared_ptr<matrix::encryption::KeyVerification>> toAlice;
  std::vector<std::shared_ptr<matrix::encryption::KeyVerification>> toBob;
};

}  // namespace tandrel::testing
