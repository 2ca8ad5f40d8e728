#pragma once

// One device of a user on the stateful homeserver, with its encryption: its
// store (which outlives a restart), keyring and client, and the to-device
// messages it received.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/uia_request.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"
#include "tests/support/stateful_homeserver_to_device.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {

// Answers each interactive-authentication request of `client` with the
// password of `userId`, while the subscription lives.
inline async::StreamSubscription answerAuthWith(matrix::Client& client, std::string userId, std::string password) {
  return client.uiaRequestStream.stream().listen(
      [userId = std::move(userId), password = std::move(password)](const std::shared_ptr<matrix::UiaRequest>& uia) {
        if (uia->state() != matrix::UiaRequestState::waitForUser) return;
        async::spawn(uia->completeStage(std::make_shared<matrix::AuthenticationPassword>(
            password, matrix::AuthenticationUserIdentifier(userId), uia->session())));
      });
}

// The options of a client that verifies by numbers and emoji, as the app's.
inline matrix::ClientOptions verifyingOptions() {
  matrix::ClientOptions options;
  options.verificationMethods = {matrix::KeyVerificationMethod::numbers, matrix::KeyVerificationMethod::emoji};
  return options;
}

class TestDevice {
 public:
  TestDevice(StatefulHomeserver& hs, const FakeUser& user, const TempDir& dir, const std::string& name,
             matrix::ClientOptions options = {})
      : hs_(hs), session(hs.signIn(user)), path_(dir.file(name + ".sqlite")), options_(std::move(options)) {
    open();
  }
  ~TestDevice() { close(); }

  void open() {
    sqlite_ = matrix::SqliteDatabase::open(path_);
    auto store = runUntilComplete(matrix::MatrixSdkDatabase::init("account", sqlite_, std::nullopt, 0, keyring_));
    client = std::make_shared<matrix::Client>("test", store, options_);
    client->homeserver = hs_.homeserver();
    client->backgroundSync = false;
    received_ = client->toDeviceEventStream.stream().listen(
        [this](const matrix::ToDeviceEvent& event) { received.push_back(event); });
  }
  void close() {
    if (!client) return;
    received_ = {};
    authAnswers_ = {};
    runUntilComplete(client->dispose());
    client.reset();
    sqlite_.reset();
  }
  void init() {
    matrix::Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    runUntilComplete(client->init(std::move(arguments)));
  }
  // A new process on the same file and keyring.
  void restart() {
    close();
    open();
    runUntilComplete(client->init());
  }
  void sync() {
    runUntilComplete(client->oneShotSync());
    ASSERT_EQ(client->syncStatusStream.value()->status, matrix::SyncStatus::finished);
  }
  matrix::encryption::Encryption& encryption() { return *client->encryption(); }
  std::string identityKey() { return *encryption().identityKey(); }
  // This client's keys of another device.
  std::vector<matrix::DeviceKeys> devicesOf(const TestDevice& other) {
    const auto& lists = client->userDeviceKeys;
    const auto list = lists.find(other.session.userId);
    if (list == lists.end()) return {};
    const auto device = list->second.deviceKeys.find(other.session.deviceId);
    if (device == list->second.deviceKeys.end()) return {};
    return {device->second};
  }
  std::size_t storedSessionsWith(TestDevice& other) {
    return runUntilComplete(client->encryptionStorage().getOlmSessions(other.identityKey())).size();
  }
  // The encrypted content for `to`, made as a send would but not sent.
  nlohmann::json encryptedFor(TestDevice& to, const std::string& type, nlohmann::json payload) {
    auto messages = runUntilComplete(encryption().encryptToDeviceMessage(devicesOf(to), type, std::move(payload)));
    return messages.at(to.session.userId).at(to.session.deviceId);
  }

  // Answers each interactive-authentication request with the password.
  void answerAuthWith(std::string password) {
    authAnswers_ = testing::answerAuthWith(*client, session.userId, std::move(password));
  }
  FakeSecureStorage& keyring() { return *keyring_; }

  StatefulHomeserver& hs_;
  FakeSession session;
  std::shared_ptr<matrix::Client> client;
  std::vector<matrix::ToDeviceEvent> received;

 private:
  std::string path_;
  matrix::ClientOptions options_;
  std::shared_ptr<FakeSecureStorage> keyring_ = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<matrix::SqliteDatabase> sqlite_;
  async::StreamSubscription received_;
  async::StreamSubscription authAnswers_;
};

// What the devices of a test share: a fake clock, the homeserver with its
// key and to-device endpoints, and a directory for their stores. A fixture
// derives from it before it makes its devices.
struct EncryptedHomeserver {
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  FakeKeyEndpoints keys{hs};
  FakeToDevice toDevice{hs};
  TempDir dir;
};

}  // namespace tandrel::testing
