// The chat-backup page's view model headless, over a client on the stateful
// homeserver, the real keyring of the test session (KeyringAccountsTest) and
// the stand-in for the encryption's crypto set-up, with scripted dialogs.

#include "app/pages/bootstrap/bootstrap_view_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/secure_storage.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/crypto_setup_stand_in.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

constexpr CryptoIdentityState kInitialized{.connected = false, .crossSigningEnabled = true, .initialized = true,
                                           .keyBackupEnabled = true};
constexpr CryptoIdentityState kConnected{.connected = true, .crossSigningEnabled = true, .initialized = true,
                                         .keyBackupEnabled = true};

class BootstrapViewModelTest : public testing::KeyringAccountsTest {
 protected:
  BootstrapViewModelTest() { testing::signInWithoutRequest(account.client(), hs, user); }
  ~BootstrapViewModelTest() override {
    model.reset();
    runUntilComplete(keyring->deleteKey(entry()));
    pumpEventQueue();
  }

  // The view model as the page makes it, its first identity state known.
  BootstrapViewModel& open(bool reset = false) {
    model = std::make_unique<BootstrapViewModel>(BootstrapViewModel::Options{
        .client = account.shared(),
        .crypto = crypto,
        .keyring = keyring,
        .l10n = l10n,
        .reset = reset,
        .go = [this](std::string location) { went.push_back(std::move(location)); },
        .reportError = [this](std::string message, std::exception_ptr) { reported.push_back(std::move(message)); }});
    model->setDialogs(dialogs);
    runUntil([&] { return model->looked() && !model->changePending(); });
    return *model;
  }
  // Until the work the last action started has settled.
  void settle() {
    pumpEventQueue();
    runUntil([&] { return !model->changePending(); });
  }
  std::string entry() const { return BootstrapViewModel::kKeyringPrefix + user.id; }
  std::optional<std::string> stored() { return runUntilComplete(keyring->read(entry())); }

  // A user id of this test process alone: its keyring entry is too.
  testing::FakeUser user = hs.addUser("@backup" + std::to_string(getpid()) + ":localhost", "password");
  testing::TestClient account{dir.file("backup.sqlite"), {}, "", "backup-account"};
  std::shared_ptr<testing::CryptoSetupStandIn> crypto = std::make_shared<testing::CryptoSetupStandIn>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<const l10n::L10n> l10n = std::make_shared<const l10n::L10nEn>();
  std::unique_ptr<BootstrapViewModel> model;
  std::vector<std::string> went;
  std::vector<std::string> reported;
};

TEST(PassphraseRules, CountLengthLettersSpecialCharactersAndDigitsAsTheScreenShowsThem) {
  struct Case {
    std::string passphrase;
    std::string repeated;
    PassphraseChecks expected;
  };
  const std::vector<Case> cases = {
      {"Abcdefgh1!xy", "Abcdefgh1!xy", {true, true, true, true, true}},
      {"Abcdefgh1!x", "Abcdefgh1!x", {true, false, true, true, true}},
      {"Abcdefgh1!xy", "Abcdefgh1!xy ", {false, true, true, true, true}},
      {"", "", {false, false, false, false, false}},
      // Letters outside A-Z and a-z and a space count for nothing.
      {"ÄÖÜäöü 12345", "ÄÖÜäöü 12345", {true, true, false, false, true}},
      // Twelve UTF-16 units: two emoji are four of them.
      {"Ab1!xyzw\U0001F600\U0001F600", "x", {false, true, true, true, true}},
      {"Ab1!xyz\U0001F600", "x", {false, false, true, true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BootstrapViewModel::checkPassphrase(c.passphrase, c.repeated), c.expected) << c.passphrase;
  }
  for (const char special : std::string("!#$%^&*(),.?:{}@|<>\"")) {
    EXPECT_TRUE(BootstrapViewModel::checkPassphrase(std::string("a") + special, "").hasSpecialCharacter) << special;
  }
  for (const char plain : std::string(" -_+=~;'/\\[]`")) {
    EXPECT_FALSE(BootstrapViewModel::checkPassphrase(std::string("a") + plain, "").hasSpecialCharacter) << plain;
  }
}

TEST(RecoveryKeyFile, NamedByTheLocalTimeWithMillisecondsAndWrittenOneBytePerUnit) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileName(at), "QuorvelChat-Recovery-Key-2023-11-14T22:13:20.123.txt");
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileName(at + std::chrono::microseconds(5)),
            "QuorvelChat-Recovery-Key-2023-11-14T22:13:20.123005.txt");
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileBytes("EsTc 1Abc"), "EsTc 1Abc");
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileBytes("\xC4\x81"), "\x01") << "U+0101: its low byte";
}

TEST_F(BootstrapViewModelTest, AFreshAccountSetsAPassphraseGetsARecoveryKeyAndEveryFlag) {
  auto& m = open();
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(m.title(), "Set Up Crypto Identity");
  m.setPassphrase("Correct horse 1!");
  EXPECT_FALSE(m.canContinueWithPassphrase());
  m.setRepeatPassphrase("Correct horse 1!");
  EXPECT_TRUE(m.canContinueWithPassphrase());

  m.setOrSkipPassphrase(m.passphrase());
  EXPECT_TRUE(m.state().isLoading);
  EXPECT_FALSE(m.canContinueWithPassphrase()) << "not while it works";
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  settle();
  EXPECT_EQ(m.state().recoveryKey, crypto->recoveryKey);
  EXPECT_EQ(m.screen(), BootstrapScreen::storeRecoveryKey);
  EXPECT_EQ(crypto->calls, std::vector<std::string>{"initCryptoIdentity with passphrase"});
  EXPECT_EQ(runUntilComplete(crypto->getCryptoIdentityState()), kConnected);
  EXPECT_FALSE(m.shouldLeave()) << "the store screen stays until continue";
  m.continueToRooms();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
}

TEST_F(BootstrapViewModelTest, AFailedSetUpIsReportedInASnackBarAndTheUserMayTryAgain) {
  crypto->initFailure = "Bootstrap error!";
  dialogs->letSnackBarGo();
  auto& m = open();
  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return !dialogs->hasPendingSteps(); });
  settle();
  EXPECT_EQ(reported, std::vector<std::string>{"Unable to init crypto identity"});
  EXPECT_EQ(dialogs->asked().back().title, "Unfortunately, an unexpected error has occurred: Bootstrap error!");
  EXPECT_FALSE(m.state().isLoading);
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);
}

TEST_F(BootstrapViewModelTest, ASecondDeviceRestoresByTheRecoveryKeyReadFromAFileAndLeaves) {
  crypto->identity = kInitialized;
  const auto file = dir.path() / "key.txt";
  std::ofstream(file) << "  " << crypto->recoveryKey << "\n";
  dialogs->pickFiles(std::vector<std::filesystem::path>{file});
  auto& m = open();
  EXPECT_EQ(m.screen(), BootstrapScreen::restore);
  EXPECT_EQ(m.state().keyVerification, nullptr) << "no other connected device";
  m.openRecoveryKeyFile();
  runUntil([&] { return m.shouldLeave(); });
  EXPECT_EQ(crypto->calls.back(), "restoreCryptoIdentity " + crypto->recoveryKey) << "trimmed";
  EXPECT_EQ(dialogs->asked()[0].filters, std::vector<std::string>{"txt"});
  m.goToRoomsPageAfterSuccess();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
}

TEST_F(BootstrapViewModelTest, AStoredKeyIsOfferedNotUsedAndAFailedUnlockDeletesIt) {
  crypto->identity = kInitialized;
  runUntilComplete(keyring->write(entry(), std::string("an old key")));
  auto& m = open();
  EXPECT_EQ(m.recoveryKeyText(), "an old key");
  EXPECT_TRUE(m.state().passphraseOrRecoveryKeyEntered);
  EXPECT_TRUE(std::find(crypto->calls.begin(), crypto->calls.end(), "restoreCryptoIdentity an old key") ==
              crypto->calls.end());

  m.unlock();
  runUntil([&] { return m.state().error != nullptr; });
  runUntil([&] { return !stored().has_value(); });
  EXPECT_FALSE(m.state().isLoading);
  EXPECT_EQ(toLocalizedString(m.state().error, *l10n), "Sorry... this does not seem to be the correct recovery key.");
  EXPECT_TRUE(reported.empty()) << "a wrong key is no fault to report";

  // Only white space: nothing happens.
  const auto before = crypto->calls.size();
  m.setRecoveryKeyText(" \n ");
  m.unlock();
  settle();
  EXPECT_EQ(crypto->calls.size(), before);
}

TEST_F(BootstrapViewModelTest, AVerificationWithoutSecretsPollsElevenTimesThenOffersTryAgain) {
  async::ScopedFakeClock fakeClock;
  crypto->identity = kInitialized;
  crypto->devices = {{.deviceId = "OTHER", .displayName = "Laptop", .lastActive = fakeClock->now()}};
  auto& m = open();
  ASSERT_EQ(crypto->verifications.size(), 1u);
  ASSERT_EQ(m.state().keyVerification, crypto->verifications[0]);
  ASSERT_EQ(m.state().connectedDevices->size(), 1u);

  const int queriesBefore = crypto->identityQueries;
  crypto->verifications[0]->setState(VerificationState::done);
  runUntil([&] { return m.state().waitingForKeys; });
  while (m.polling()) {
    fakeClock->advance(BootstrapViewModel::kSecretPollInterval);
    pumpEventQueue();
  }
  settle();
  EXPECT_EQ(crypto->identityQueries - queriesBefore, 11);
  EXPECT_FALSE(m.state().waitingForKeys);
  EXPECT_TRUE(m.state().noKeysTransmitted);

  m.retryKeyVerification();
  runUntil([&] { return crypto->verifications.size() == 2u; });
  settle();
  EXPECT_FALSE(m.state().noKeysTransmitted);
  EXPECT_EQ(m.state().keyVerification, crypto->verifications[1]);
}

TEST_F(BootstrapViewModelTest, SecretsThatArriveWhilePollingLeadAwayAndClosingCancelsARunningRequest) {
  async::ScopedFakeClock fakeClock;
  crypto->identity = kInitialized;
  crypto->devices = {{.deviceId = "OTHER"}};
  auto& m = open();
  auto verification = crypto->verifications.at(0);
  verification->setState(VerificationState::done);
  runUntil([&] { return m.state().waitingForKeys; });
  crypto->identity = kConnected;
  fakeClock->advance(BootstrapViewModel::kSecretPollInterval);
  runUntil([&] { return m.shouldLeave(); });

  // A request still running when the page goes is cancelled.
  crypto->identity = kInitialized;
  model.reset();
  auto& again = open();
  auto running = crypto->verifications.back();
  ASSERT_EQ(again.state().keyVerification, running);
  model.reset();
  EXPECT_EQ(running->calls, std::vector<std::string>{"cancel m.unknown"});
  EXPECT_FALSE(running->onUpdate) << "the page's callback goes with it";
}

TEST_F(BootstrapViewModelTest, AResetOnAConnectedDeviceLoadsTheOldKeysFirstAndMarksSessionsForUpload) {
  crypto->identity = kConnected;
  auto& m = open(/*reset=*/true);
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(m.title(), "Reset Crypto Identity");
  EXPECT_FALSE(m.shouldLeave()) << "opened to reset, it stays";
  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  EXPECT_EQ(crypto->calls, (std::vector<std::string>{"loadAllKeys", "initCryptoIdentity",
                                                     "markInboundGroupSessionsAsNeedingUpload"}));
  settle();
  EXPECT_EQ(m.title(), "You are ready to start!");

  // Not connected: a new identity without the old keys.
  crypto->calls.clear();
  crypto->identity = kInitialized;
  model.reset();
  auto& other = open(true);
  other.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return other.state().recoveryKey.has_value(); });
  EXPECT_EQ(crypto->calls, (std::vector<std::string>{"connectedDevices", "initCryptoIdentity"}));
}

TEST_F(BootstrapViewModelTest, TheRecoveryKeyFileGoesWhereTheUserSaysReadableByThemAloneAndTheKeyringBoxKeepsIt) {
  auto& m = open();
  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  const auto path = dir.path() / "saved" / "my-key.txt";
  std::filesystem::create_directories(path.parent_path());
  dialogs->pressCancel().saveHere(path);

  m.toggleRecoveryKeyDownloaded(true);
  settle();
  EXPECT_FALSE(m.state().recoveryKeyDownloaded) << "cancelled: the box stays";
  m.toggleRecoveryKeyDownloaded(true);
  runUntil([&] { return m.state().recoveryKeyDownloaded; });
  EXPECT_TRUE(dialogs->asked()[0].suggestedName.starts_with("QuorvelChat-Recovery-Key-"));
  EXPECT_EQ(testing::readFile(path), crypto->recoveryKey);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<std::filesystem::path>{path}) << "nowhere else";

  m.toggleRecoveryKeyStoredInSecureStorage(true);
  runUntil([&] { return m.state().recoveryKeyStoredInSecureStorage; });
  EXPECT_EQ(stored(), crypto->recoveryKey);
  m.toggleRecoveryKeyStoredInSecureStorage(false);
  runUntil([&] { return !m.state().recoveryKeyStoredInSecureStorage; });
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(BootstrapViewModelTest, TheCloseButtonAsksBeforeSkippingUnlessResettingAndTheResetButtonAsksToo) {
  dialogs->pressCancel().pressOk();
  auto& m = open();
  m.close();
  settle();
  EXPECT_TRUE(went.empty());
  m.close();
  runUntil([&] { return !went.empty(); });
  EXPECT_EQ(dialogs->asked()[1].title, "Skip chat backup");
  EXPECT_TRUE(dialogs->asked()[1].isDestructive);

  went.clear();
  model.reset();
  auto& resetting = open(true);
  resetting.close();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});

  crypto->identity = kInitialized;
  model.reset();
  dialogs->dismiss().pressOk();
  auto& restoring = open();
  restoring.confirmResetAccount();
  settle();
  EXPECT_EQ(restoring.screen(), BootstrapScreen::restore);
  restoring.confirmResetAccount();
  runUntil([&] { return restoring.state().resetMode; });
  EXPECT_EQ(restoring.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(dialogs->asked().back().title, "Warning!");
}

TEST_F(BootstrapViewModelTest, LeavingRequestsTheKeysOfUndecryptableLastMessagesThatMayBeRequested) {
  crypto->identity = kConnected;
  struct Case {
    const char* name;
    nlohmann::json content;
    bool requested;
  };
  const std::vector<Case> cases = {
      {"requestable", {{"msgtype", "m.bad.encrypted"}, {"can_request_session", true}, {"session_id", "S1"}, {"sender_key", "K1"}}, true},
      {"not requestable", {{"msgtype", "m.bad.encrypted"}, {"session_id", "S2"}, {"sender_key", "K2"}}, false},
      {"session id not text", {{"msgtype", "m.bad.encrypted"}, {"can_request_session", true}, {"session_id", 3}, {"sender_key", "K3"}}, false},
      {"a plain message", {{"msgtype", "m.text"}, {"can_request_session", true}, {"session_id", "S4"}, {"sender_key", "K4"}}, false},
  };
  auto& client = account.client();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto room = std::make_shared<matrix::Room>(std::string("!") + c.name + ":localhost", client);
    matrix::Room::Fields fields;
    fields.lastEvent = matrix::Event(c.content, "m.room.message", std::string("$") + c.name, user.id,
                                     matrix::timestampFromMilliseconds(1), room);
    client.rooms.push_back(std::make_shared<matrix::Room>(room->id, client, fields));
    if (c.requested) expected.push_back("maybeAutoRequest " + room->id + " S1 K1");
  }
  auto& m = open();
  EXPECT_TRUE(m.shouldLeave());
  m.goToRoomsPageAfterSuccess();
  EXPECT_EQ(crypto->calls, expected);
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
  client.rooms.clear();
}

}  // namespace
}  // namespace tandrel::app
