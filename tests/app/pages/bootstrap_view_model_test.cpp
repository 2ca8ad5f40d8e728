// The chat-backup page's view model headless, with scripted dialogs and the
// real keyring of the test session (KeyringAccountsTest): over real clients
// of one user on the stateful homeserver, with their encryption, for the
// set-up, the restore by key, passphrase or verification, a wrong key and
// the reset; over the stand-in for the
// crypto set-up where a test must move a verification or count the
// identity queries.

#include "app/pages/bootstrap/bootstrap_view_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/secure_storage.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/key_manager.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/crypto_setup_stand_in.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_key_backup.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_device.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::app {
namespace {

using matrix::encryption::InvalidPassphraseException;
using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;
using testing::TestDevice;

// The account has an identity and a key backup, but the device asked does not hold the secrets. It
// differs from kConnected in that one flag, so comparing with the two tells whether a device was
// let in or merely sees that an identity exists.
constexpr CryptoIdentityState kInitialized{.connected = false, .crossSigningEnabled = true, .initialized = true,
                                           .keyBackupEnabled = true};
constexpr CryptoIdentityState kConnected{.connected = true, .crossSigningEnabled = true, .initialized = true,
                                         .keyBackupEnabled = true};
constexpr const char* kPassphrase = "Correct horse 1!";
// A key from a passphrase takes its time to derive, more so under the
// sanitizers on a loaded machine.
constexpr std::chrono::minutes kDerivingKeys{4};

// The keyring, the dialogs and the view model as the page makes it.
class BootstrapTestBase : public testing::KeyringAccountsTest {
 protected:
  // The model goes first, while the members its callbacks write to still exist: went and reported
  // are declared after it, so by member order alone they would be destroyed before it. The keyring
  // is real and outlives the fixture, so the entry is deleted here, or the next test would open
  // with a key already offered.
  ~BootstrapTestBase() override {
    model.reset();
    runUntilComplete(keyring->deleteKey(entry()));
    pumpEventQueue();
  }

  // Its first identity state known.
  BootstrapViewModel& open(std::shared_ptr<matrix::Client> client, std::shared_ptr<CryptoSetup> crypto,
                           bool reset = false) {
    // The new model is built before the assignment destroys the old one, so for a moment both
    // exist. Tests that need the old page gone first call model.reset() themselves.
    model = std::make_unique<BootstrapViewModel>(BootstrapViewModel::Options{
        .client = std::move(client),
        .crypto = std::move(crypto),
        .keyring = keyring,
        .l10n = l10n,
        .reset = reset,
        .go = [this](std::string location) { went.push_back(std::move(location)); },
        .reportError = [this](std::string message, std::exception_ptr) { reported.push_back(std::move(message)); }});
    model->setDialogs(dialogs);
    // The screen depends on the identity state, which arrives asynchronously. Returning earlier
    // would let a test read the screen before the first look has been taken.
    runUntil([&] { return model->looked() && !model->changePending(); });
    return *model;
  }
  // Until the work the last action started has settled.
  void settle() {
    // The queue gets a turn before changePending is read, so work that has merely been queued can
    // start and be waited for.
    pumpEventQueue();
    runUntil([&] { return !model->changePending(); });
  }
  std::string entry() const { return BootstrapViewModel::kKeyringPrefix + user.id; }
  std::optional<std::string> stored() { return runUntilComplete(keyring->read(entry())); }
  std::string shownError() const { return toLocalizedString(model->state().error, *l10n); }

  // A user id of this test process alone: its keyring entry is too.
  testing::FakeUser user = hs.addUser("@backup" + std::to_string(getpid()) + ":localhost", "password");
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<const l10n::L10n> l10n = std::make_shared<const l10n::L10nEn>();
  std::unique_ptr<BootstrapViewModel> model;
  std::vector<std::string> went;
  std::vector<std::string> reported;
};

// Three devices of the user with their encryption, each syncing on its own
// and answering the password question of a key upload.
class BootstrapViewModelTest : public BootstrapTestBase {
 protected:
  BootstrapViewModelTest() {
    for (auto* device : devices()) {
      device->init();
      device->answerAuthWith("password");
      device->client->setBackgroundSync(true);
    }
  }
  ~BootstrapViewModelTest() override {
    // The model and the listener are dropped while the clients they use are still open, and then
    // the devices are closed. Timers run on the fake clock and would otherwise never come due, so
    // it is moved two hours on and the queue is run to let leftovers finish before the members go.
    model.reset();
    offers = {};
    for (auto* device : devices()) device->close();
    clock.advance(std::chrono::hours(2));
    pumpEventQueue();
  }

  std::vector<TestDevice*> devices() { return {&first, &second, &third}; }
  // The first device's user takes the request the model sent, both see the
  // same emoji and confirm, the model's device first. Unless `answering`,
  // the first device stops syncing before it confirms: it never hears the
  // asks for the secrets.
  void verifyFromFirst(BootstrapViewModel& m, bool answering) {
    // Kept in a local of its own, because the model's state may move on to something else while
    // the two devices exchange their steps.
    const auto asking = m.state().keyVerification;
    ASSERT_TRUE(asking) << "a request to the other devices";
    runUntil([&] { return !toFirst.empty(); });
    const auto holding = toFirst.back();
    runUntilComplete(holding->acceptVerification());
    // Both sides must have reached the comparison step before the emoji are read, as each device
    // works them out for itself from the exchanged keys.
    runUntil([&] {
      return asking->state() == VerificationState::askSas && holding->state() == VerificationState::askSas;
    });
    // The emoji are compared by number, in order. Seven of them out of a table of 64 carry 6 bits
    // each, 42 bits in all, and equal lists show that both devices derived the same shared secret.
    std::vector<int> here;
    std::vector<int> there;
    for (const auto& emoji : asking->sasEmojis()) here.push_back(emoji.number);
    for (const auto& emoji : holding->sasEmojis()) there.push_back(emoji.number);
    EXPECT_EQ(here.size(), 7u);
    EXPECT_EQ(here, there);

    runUntilComplete(asking->acceptSas());
    if (!answering) {
      // The first device must have received the other side's MAC before its sync stops, or the
      // verification could not finish. Stopping it after that point and before it confirms leaves
      // a completed verification whose requests for secrets are never heard. abortSync ends the
      // sync already under way, which could otherwise still bring them in.
      runUntil([&] { return holding->lastStepType() == "m.key.verification.mac"; });
      first.client->setBackgroundSync(false);
      runUntilComplete(first.client->abortSync());
    }
    runUntilComplete(holding->acceptSas());
    runUntil([&] { return holding->state() == VerificationState::done; });
    runUntil([&] {
      return asking->state() == VerificationState::done || asking->state() == VerificationState::askSSSS;
    });
    // Signed by the first device already, it would sign the first device
    // back after an unlock: the dialog's skip.
    if (asking->state() == VerificationState::askSSSS) runUntilComplete(asking->openSSSS(std::nullopt, true));
  }
  // Each call makes a fresh wrapper around the same client. A state read through it therefore
  // comes from the device and not from anything the model has remembered.
  static std::shared_ptr<ClientCryptoSetup> cryptoOf(TestDevice& device) {
    return std::make_shared<ClientCryptoSetup>(device.client);
  }
  BootstrapViewModel& openOn(TestDevice& device, bool reset = false) {
    return open(device.client, cryptoOf(device), reset);
  }
  CryptoIdentityState stateOf(TestDevice& device) {
    return runUntilComplete(cryptoOf(device)->getCryptoIdentityState());
  }
  // The identity set up on the first device; its recovery key.
  std::string setUp(std::optional<std::string> passphrase = std::nullopt) {
    return runUntilComplete(cryptoOf(first)->initCryptoIdentity(std::move(passphrase)), kDerivingKeys);
  }
  // This device's own list of the user's devices, fetched afresh.
  matrix::DeviceKeys& ownKeysOf(TestDevice& device, const TestDevice& of) {
    // The fetch comes first because a signature made by another device is not known here until the
    // key list is loaded again. Which device looks and which is looked at are separate arguments,
    // so a test can check both a device's view of itself and another's view of it. A device
    // missing from the list makes at() throw and fails the test.
    runUntilComplete(device.client->updateUserDeviceKeys({user.id}));
    return device.client->userDeviceKeys.at(user.id).deviceKeys.at(of.session.deviceId);
  }
  // A room key only this device holds, as a member's device would have sent
  // it; its session id.
  std::string roomKeyOn(TestDevice& device) {
    // The group session is created here and its exported key is stored as an inbound session,
    // without any message being sent. Other devices can therefore get this key through the backup
    // but not by syncing.
    const auto outbound = matrix::olm::OutboundGroupSession::create();
    const nlohmann::json content = {{"algorithm", matrix::encryption::kMegolmAlgorithm},
                                    {"room_id", "!room:localhost"},
                                    {"session_id", outbound.id()},
                                    {"session_key", outbound.sessionKey()}};
    matrix::encryption::KeyManager::InboundOptions options;
    options.senderClaimedKeys = {{"ed25519", "senderEd25519Key"}};
    runUntilComplete(device.encryption().keyManager().setInboundGroupSession("!room:localhost", outbound.id(),
                                                                             "senderCurve25519Key", content, options));
    return outbound.id();
  }
  // The session ids held in the user's current backup version.
  std::vector<std::string> backedUp() {
    std::vector<std::string> ids;
    // Only the current version is looked at. After a reset, sessions left in the old version do
    // not count, and without any backup the list is empty.
    const auto version = backup.currentVersion(user.id);
    if (!version) return ids;
    for (const auto& [room, sessions] : backup.sessions(user.id, *version)) {
      for (const auto& [id, record] : sessions) ids.push_back(id);
    }
    return ids;
  }

  // The comma expression runs the initialisation and yields true, which turns the call into a
  // member initialiser. Members are initialised in the order they are declared, so the library is
  // ready before the devices below are constructed.
  bool olmReady = (matrix::olm::initOlmLibrary(), true);
  // Declared ahead of the devices, so it is in place when they are constructed and outlives them.
  // Waits on this clock end when a test advances it, not when real time passes.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  testing::FakeKeyEndpoints keys{hs};
  testing::FakeToDevice toDevice{hs};
  testing::FakeKeyBackup backup{hs};
  TestDevice first{hs, user, dir, "first", testing::verifyingOptions()};
  TestDevice second{hs, user, dir, "second", testing::verifyingOptions()};
  TestDevice third{hs, user, dir, "third", testing::verifyingOptions()};
  std::vector<std::shared_ptr<matrix::encryption::KeyVerification>> toFirst;
  // This comes last because it listens to the first device's client and appends to toFirst, which
  // both have to exist by then. Requests are kept in order of arrival, so back() is the newest.
  async::StreamSubscription offers = first.client->keyVerificationRequestStream.stream().listen(
      [this](const std::shared_ptr<matrix::encryption::KeyVerification>& verification) {
        toFirst.push_back(verification);
      });
};

// One client and the stand-in, whose verifications the test moves as the
// other device would and which counts the identity queries.
class BootstrapStandInTest : public BootstrapTestBase {
 protected:
  BootstrapStandInTest() { testing::signInWithoutRequest(account.client(), hs, user); }

  // This overload hides the base class's open, so the call has to name the base.
  BootstrapViewModel& open() { return BootstrapTestBase::open(account.shared(), crypto); }

  testing::TestClient account{dir.file("backup.sqlite"), {}, "", "backup-account"};
  std::shared_ptr<testing::CryptoSetupStandIn> crypto = std::make_shared<testing::CryptoSetupStandIn>();
};

TEST(PassphraseRules, CountLengthLettersSpecialCharactersAndDigitsAsTheScreenShowsThem) {
  struct Case {
    std::string passphrase;
    std::string repeated;
    PassphraseChecks expected;
  };
  // The first flag stands for the repetition and the second for the length. A trailing space makes
  // the repetition differ, so nothing is trimmed, and two empty entries do not count as a match
  // although they are equal. Length is counted in UTF-16 units with twelve as the minimum: eight
  // ASCII characters and two emoji give 8 + 4 = 12 and pass, though they are ten code points,
  // while seven characters and one emoji give 9 and fail although they take 11 bytes in UTF-8.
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
  // Each character is tried alone behind a letter, so one missing from the set is named in the
  // failure. The second loop fixes the other edge: common punctuation such as the hyphen and the
  // underscore does not count.
  for (const char special : std::string("!#$%^&*(),.?:{}@|<>\"")) {
    EXPECT_TRUE(BootstrapViewModel::checkPassphrase(std::string("a") + special, "").hasSpecialCharacter) << special;
  }
  for (const char plain : std::string(" -_+=~;'/\\[]`")) {
    EXPECT_FALSE(BootstrapViewModel::checkPassphrase(std::string("a") + plain, "").hasSpecialCharacter) << plain;
  }
}

TEST(RecoveryKeyFile, NamedByTheLocalTimeWithMillisecondsAndWrittenOneBytePerUnit) {
  // The file name uses local time, so the expected text holds only in a fixed zone. tzset makes
  // the C library take up the changed variable, and the setting then stays for the rest of the
  // process.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileName(at), "QuorvelChat-Recovery-Key-2023-11-14T22:13:20.123.txt");
  // The fraction grows when whole milliseconds do not suffice: 123 ms gives .123, and 123 ms plus
  // 5 µs gives .123005 with six digits.
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileName(at + std::chrono::microseconds(5)),
            "QuorvelChat-Recovery-Key-2023-11-14T22:13:20.123005.txt");
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileBytes("EsTc 1Abc"), "EsTc 1Abc");
  // The two UTF-8 bytes decode to 4 × 64 + 1 = 0x101, one UTF-16 unit, of which the lower eight
  // bits are written. ASCII text such as a recovery key passes through unchanged.
  EXPECT_EQ(BootstrapViewModel::recoveryKeyFileBytes("\xC4\x81"), "\x01") << "U+0101: its low byte";
}

TEST_F(BootstrapViewModelTest, AFreshAccountSetsAPassphraseGetsTheRecoveryKeyAndEndsConnected) {
  auto& m = openOn(first);
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(m.title(), "Set Up Crypto Identity");
  m.setPassphrase(kPassphrase);
  EXPECT_FALSE(m.canContinueWithPassphrase());
  m.setRepeatPassphrase(kPassphrase);
  EXPECT_TRUE(m.canContinueWithPassphrase());

  m.setOrSkipPassphrase(m.passphrase());
  // Checked before the event queue runs again: loading is set within the call itself, so a second
  // press right after the first finds the button already disabled.
  EXPECT_TRUE(m.state().isLoading);
  EXPECT_FALSE(m.canContinueWithPassphrase()) << "not while it works";
  runUntil([&] { return m.state().recoveryKey.has_value(); }, kDerivingKeys);
  settle();
  // A recovery key is 35 bytes, a two-byte prefix, 32 key bytes and a parity byte, which take 48
  // base58 characters. Shown in groups of four they need 11 spaces, and 48 + 11 = 59.
  EXPECT_EQ(m.state().recoveryKey->size(), 59u);
  EXPECT_EQ(m.screen(), BootstrapScreen::storeRecoveryKey);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(stateOf(first), kConnected);
  EXPECT_TRUE(backup.currentVersion(user.id).has_value());
  EXPECT_TRUE(ownKeysOf(first, first).crossSigned()) << "this device signed by the new identity";
  // The device is connected by now, which would otherwise be the reason to leave. Leaving here
  // would take the recovery key off the screen before the user has stored it.
  EXPECT_FALSE(m.shouldLeave()) << "the store screen stays until continue";
  m.continueToRooms();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
}

TEST_F(BootstrapViewModelTest, OtherDevicesRestoreByTheRecoveryKeyFromAFileOrByThePassphraseAndLeave) {
  const auto recoveryKey = setUp(std::string(kPassphrase));
  const auto file = dir.path() / "key.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // picked. The spaces and the line break around the key must be dropped on reading for the unlock
  // to work.
  std::ofstream(file) << "  " << recoveryKey << "\n";
  struct Case {
    TestDevice& device;
    // None: the file the user picks.
    std::optional<std::string> typed;
  };
  // The second device uses the key and the third the passphrase, against the same identity. Both
  // secrets lead to the same result, and one restore does not use up the other.
  for (const auto& c : {Case{second, std::nullopt}, Case{third, std::string(kPassphrase)}}) {
    SCOPED_TRACE(c.typed.value_or("the file"));
    went.clear();
    auto& m = openOn(c.device);
    EXPECT_EQ(m.screen(), BootstrapScreen::restore);
    EXPECT_EQ(m.title(), "Restore Crypto Identity");
    if (c.typed) {
      m.setRecoveryKeyText(*c.typed);
      m.unlock();
    } else {
      dialogs->pickFiles(std::vector<std::filesystem::path>{file});
      m.openRecoveryKeyFile();
    }
    runUntil([&] { return m.shouldLeave(); }, kDerivingKeys);
    EXPECT_EQ(m.state().error, nullptr);
    EXPECT_FALSE(m.state().isLoading);
    EXPECT_EQ(stateOf(c.device), kConnected);
    EXPECT_TRUE(ownKeysOf(c.device, c.device).crossSigned()) << "this device signed itself";
    EXPECT_TRUE(ownKeysOf(first, c.device).crossSigned()) << "the first device trusts it";
    m.goToRoomsPageAfterSuccess();
    EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
  }
  // The first dialog asked for is the file picker of the first case; typing a passphrase needs
  // none.
  EXPECT_EQ(dialogs->asked()[0].filters, std::vector<std::string>{"txt"});
  EXPECT_TRUE(reported.empty());
}

TEST_F(BootstrapViewModelTest, ASecondDeviceVerifiedFromTheFirstGetsTheSecretsAndLeaves) {
  setUp();
  int cachings = 0;
  // Counting starts before the verification so that no secret is missed. The loop below remembers
  // the count it has seen and then checks the state; a secret that lands during that check makes
  // the count larger than the remembered one, so the next wait returns at once instead of hanging.
  auto caching = second.encryption().ssss().onSecretCached().listen([&](const std::string&) { ++cachings; });
  auto& m = openOn(second);
  EXPECT_EQ(m.screen(), BootstrapScreen::restore);
  ASSERT_TRUE(m.state().connectedDevices);
  ASSERT_EQ(m.state().connectedDevices->size(), 1u);
  EXPECT_EQ(m.state().connectedDevices->at(0).deviceId, first.session.deviceId);
  verifyFromFirst(m, /*answering=*/true);

  // The first device's answers come in one by one.
  for (int seen = 0; !stateOf(second).connected; seen = cachings) runUntil([&] { return cachings > seen; });
  // The polls see them.
  runUntil([&] {
    // The model looks for the secrets on a timer of the fake clock, so waiting alone would never
    // bring the next look. Each unsuccessful check moves the clock by one interval.
    if (!m.shouldLeave()) clock.advance(BootstrapViewModel::kSecretPollInterval);
    return m.shouldLeave();
  });
  EXPECT_FALSE(m.state().noKeysTransmitted);
  EXPECT_EQ(stateOf(second), kConnected);
  EXPECT_TRUE(ownKeysOf(first, second).crossSigned()) << "the first device signed it";
}

TEST_F(BootstrapViewModelTest, AVerificationWhoseSecretsNeverComePollsElevenTimesThenOffersTryAgain) {
  setUp();
  auto& m = openOn(second);
  testing::LogCapture logs;
  // Looks are counted by their debug log lines, since the state does not change between one
  // unsuccessful look and the next.
  const auto polls = [&] {
    const auto titles = logs.titles(matrix::Level::debug);
    return std::count_if(titles.begin(), titles.end(),
                         [](const std::string& title) { return title.starts_with("Waiting for secrets... ["); });
  };
  verifyFromFirst(m, /*answering=*/false);
  runUntil([&] { return m.state().waitingForKeys; });
  // A second apart: the first look and ten more.
  for (long seen = 1; seen <= BootstrapViewModel::kSecretPolls; ++seen) {
    // The clock moves only after the look has been logged. Advanced too early, it would pass
    // before the next timer was set, and that timer would then wait for time that no longer comes.
    runUntil([&] { return polls() >= seen; });
    clock.advance(BootstrapViewModel::kSecretPollInterval);
  }
  runUntil([&] { return m.state().noKeysTransmitted; });
  EXPECT_EQ(polls(), 11);
  EXPECT_FALSE(m.state().waitingForKeys);
  EXPECT_EQ(stateOf(second), kInitialized);

  // The old request is kept for comparison: after the retry the state must hold a different one,
  // not the finished verification again.
  const auto before = m.state().keyVerification;
  m.retryKeyVerification();
  runUntil([&] { return m.state().keyVerification != before; });
  settle();
  EXPECT_FALSE(m.state().noKeysTransmitted);
  // A new request reaches the first device.
  first.client->setBackgroundSync(true);
  // The first device stopped syncing during the verification, so the new request waits on the
  // server until its sync runs again. The count of two is the original request and the retry.
  runUntil([&] { return toFirst.size() == 2u; });
}

TEST_F(BootstrapViewModelTest, ClosingThePageCancelsItsRunningRequestOnTheOtherDevice) {
  setUp();
  auto& m = openOn(second);
  const auto asking = m.state().keyVerification;
  ASSERT_TRUE(asking);
  runUntil([&] { return !toFirst.empty(); });
  // The test still holds the verification, so it outlives the model. Its update callback has to be
  // cleared, or a later step would call into a destroyed page.
  model.reset();
  EXPECT_FALSE(asking->onUpdate) << "the page's callback goes with it";
  runUntil([&] { return toFirst.back()->state() == VerificationState::error; });
  EXPECT_EQ(toFirst.back()->cancelCode(), "m.unknown");
}

TEST_F(BootstrapViewModelTest, AWrongKeyShowsAClearErrorForgetsTheStoredKeyAndLosesNothing) {
  const auto recoveryKey = setUp();
  const auto keyId = first.encryption().ssss().defaultKeyId();
  const auto version = backup.currentVersion(user.id);
  // Written before the page opens, because the model reads the keyring as it starts. Such a key is
  // put in the field but not tried without the user.
  runUntilComplete(keyring->write(entry(), std::string("an old key")));
  auto& m = openOn(second);
  EXPECT_EQ(m.recoveryKeyText(), "an old key") << "offered";
  EXPECT_TRUE(m.state().passphraseOrRecoveryKeyEntered);
  EXPECT_EQ(m.state().error, nullptr) << "not used";

  // The first wrong entry does not even have the form of a recovery key. The second is encoded
  // correctly from 32 bytes of value 7, so its form and parity are right and it can be refused
  // only by testing it against the account's key. Both have to end in the same message.
  const auto otherKey = matrix::encryption::SSSS::encodeRecoveryKey(std::vector<std::uint8_t>(32, 7));
  for (const auto& wrong : {std::string("an old key"), otherKey}) {
    SCOPED_TRACE(wrong);
    m.setRecoveryKeyText(wrong);
    m.unlock();
    runUntil([&] { return m.state().error != nullptr && !m.state().isLoading; });
    settle();
    EXPECT_EQ(shownError(), "Sorry... this does not seem to be the correct recovery key.");
    EXPECT_EQ(m.screen(), BootstrapScreen::restore);
    EXPECT_EQ(stateOf(second), kInitialized) << "no flag changed";
  }
  // The entry is removed asynchronously, so the test waits for it to disappear instead of reading
  // once.
  runUntil([&] { return !stored().has_value(); });
  EXPECT_TRUE(reported.empty()) << "a wrong key is no fault to report";

  // Only white space: nothing happens.
  m.setRecoveryKeyText(" \n ");
  m.unlock();
  settle();
  EXPECT_FALSE(m.state().isLoading);

  // Nothing was lost: the identity and the first device are as they were,
  // and the right key still opens it.
  EXPECT_EQ(first.encryption().ssss().defaultKeyId(), keyId);
  EXPECT_EQ(backup.currentVersion(user.id), version);
  EXPECT_EQ(stateOf(first), kConnected);
  m.setRecoveryKeyText(recoveryKey);
  m.unlock();
  runUntil([&] { return m.shouldLeave(); });
  EXPECT_EQ(m.state().error, nullptr) << "cleared by the new try";
}

TEST_F(BootstrapViewModelTest, AResetMakesANewKeyTheOldOneNoLongerOpensAndTheOldRoomKeysGoIntoTheNewBackup) {
  const auto oldKey = setUp();
  const auto oldVersion = backup.currentVersion(user.id);
  const auto session = roomKeyOn(first);
  // The upload puts the room key into the old backup version, which is the one place the second
  // device can get it from.
  runUntilComplete(first.encryption().keyManager().uploadInboundGroupSessions());
  ASSERT_EQ(backedUp(), std::vector<std::string>{session});
  runUntilComplete(cryptoOf(second)->restoreCryptoIdentity(oldKey));
  // Restoring the identity does not fetch the room keys by itself. This makes the later check
  // meaningful: if the key turns up in the new backup, the reset must have brought it over.
  EXPECT_FALSE(runUntilComplete(second.client->encryptionStorage().getInboundGroupSession(session)).has_value())
      << "the second device never received the room key";

  auto& m = openOn(second, /*reset=*/true);
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(m.title(), "Reset Crypto Identity");
  // The second device is connected already, so without reset mode the page would leave at once.
  EXPECT_FALSE(m.shouldLeave()) << "opened to reset, it stays";
  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  settle();
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(m.title(), "You are ready to start!");
  const auto newKey = *m.state().recoveryKey;
  EXPECT_NE(newKey, oldKey);
  EXPECT_NE(backup.currentVersion(user.id), oldVersion) << "a new backup version";
  EXPECT_EQ(stateOf(second), kConnected);

  // The room key came down from the old backup and goes up into the new one.
  runUntilComplete(second.encryption().keyManager().uploadInboundGroupSessions());
  // backedUp reads the current version, which is the new one by now, and the upload came from the
  // second device. Without the download during the reset this list would be empty.
  EXPECT_EQ(backedUp(), std::vector<std::string>{session});

  // The third device has not been unlocked yet, so the refusal comes from the key itself. The
  // state check after it shows that the failed try left nothing half connected.
  EXPECT_THROW(runUntilComplete(cryptoOf(third)->restoreCryptoIdentity(oldKey)), InvalidPassphraseException);
  EXPECT_EQ(stateOf(third), kInitialized);
  runUntilComplete(cryptoOf(third)->restoreCryptoIdentity(newKey));
  EXPECT_EQ(stateOf(third), kConnected);
}

TEST_F(BootstrapViewModelTest, AFailedSetUpIsReportedInASnackBarAndTheNextTrySucceeds) {
  // The error is used up by one request, the creation of the backup version. The set-up fails
  // there, and the next try meets a server that answers normally, though it has to cope with
  // whatever the first one left behind.
  hs.failNext("POST", "/_matrix/client/v3/room_keys/version", testing::StatefulHomeserver::error(500, "M_UNKNOWN", "Down"));
  dialogs->letSnackBarGo();
  auto& m = openOn(first);
  m.setOrSkipPassphrase(std::nullopt);
  // The scripted snack bar step is consumed when the failure is shown, which makes it the sign
  // that the error has reached the user.
  runUntil([&] { return !dialogs->hasPendingSteps(); });
  settle();
  EXPECT_EQ(reported, std::vector<std::string>{"Unable to init crypto identity"});
  EXPECT_EQ(dialogs->asked().back().title, "The server has replied with an error message: Down");
  EXPECT_FALSE(m.state().isLoading);
  EXPECT_EQ(m.state().recoveryKey, std::nullopt);
  EXPECT_EQ(m.screen(), BootstrapScreen::newPassphrase);

  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  settle();
  EXPECT_EQ(m.screen(), BootstrapScreen::storeRecoveryKey);
  EXPECT_EQ(stateOf(first), kConnected);
}

TEST_F(BootstrapViewModelTest, TheRecoveryKeyFileGoesWhereTheUserSaysReadableByThemAloneAndTheKeyringBoxKeepsIt) {
  auto& m = openOn(first);
  m.setOrSkipPassphrase(std::nullopt);
  runUntil([&] { return m.state().recoveryKey.has_value(); });
  const auto recoveryKey = *m.state().recoveryKey;
  const auto path = dir.path() / "saved" / "my-key.txt";
  std::filesystem::create_directories(path.parent_path());
  // Scripted answers are used in the order given: the first toggle meets the cancel, the second
  // the save.
  dialogs->pressCancel().saveHere(path);

  m.toggleRecoveryKeyDownloaded(true);
  settle();
  EXPECT_FALSE(m.state().recoveryKeyDownloaded) << "cancelled: the box stays";
  m.toggleRecoveryKeyDownloaded(true);
  runUntil([&] { return m.state().recoveryKeyDownloaded; });
  EXPECT_TRUE(dialogs->asked()[0].suggestedName.starts_with("QuorvelChat-Recovery-Key-"));
  EXPECT_EQ(testing::readFile(path), recoveryKey);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask leaves the permission bits and drops the file type. 0600 means read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::vector<std::filesystem::path> files;
  // Listing the folder also catches a temporary or partial copy of the key left beside the chosen
  // file.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<std::filesystem::path>{path}) << "nowhere else";

  m.toggleRecoveryKeyStoredInSecureStorage(true);
  runUntil([&] { return m.state().recoveryKeyStoredInSecureStorage; });
  EXPECT_EQ(stored(), recoveryKey);

  // The kept key fills the field when another device restores, unused
  // until the user unlocks.
  model.reset();
  auto& restoring = openOn(second);
  EXPECT_EQ(restoring.recoveryKeyText(), recoveryKey);
  EXPECT_EQ(stateOf(second), kInitialized);
  restoring.unlock();
  runUntil([&] { return restoring.shouldLeave(); });
  EXPECT_EQ(stored(), recoveryKey) << "kept after a good unlock";

  model.reset();
  auto& again = openOn(first);
  // The first device is connected, so the page could leave straight away. The box must work all
  // the same, and clearing it deletes the keyring entry.
  EXPECT_TRUE(again.shouldLeave());
  again.toggleRecoveryKeyStoredInSecureStorage(false);
  runUntil([&] { return !again.state().recoveryKeyStoredInSecureStorage; });
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(BootstrapViewModelTest, TheCloseButtonAsksBeforeSkippingUnlessResettingAndTheResetButtonAsksToo) {
  // The first close is answered with cancel and goes nowhere; the second is confirmed and leaves.
  dialogs->pressCancel().pressOk();
  auto& m = openOn(first);
  m.close();
  settle();
  EXPECT_TRUE(went.empty());
  m.close();
  runUntil([&] { return !went.empty(); });
  EXPECT_EQ(dialogs->asked()[1].title, "Skip chat backup");
  EXPECT_TRUE(dialogs->asked()[1].isDestructive);

  went.clear();
  model.reset();
  auto& resetting = openOn(first, true);
  // No dialog is scripted and no event is pumped before the check, so in reset mode close() must
  // navigate directly.
  resetting.close();
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});

  // The second device needs an existing identity to open on the restore screen, where the reset is
  // offered. Dismissing the warning counts as a refusal, and only the confirmation turns reset
  // mode on.
  setUp();
  model.reset();
  dialogs->dismiss().pressOk();
  auto& restoring = openOn(second);
  restoring.confirmResetAccount();
  settle();
  EXPECT_EQ(restoring.screen(), BootstrapScreen::restore);
  restoring.confirmResetAccount();
  runUntil([&] { return restoring.state().resetMode; });
  EXPECT_EQ(restoring.screen(), BootstrapScreen::newPassphrase);
  EXPECT_EQ(dialogs->asked().back().title, "Warning!");
}

TEST_F(BootstrapStandInTest, SecretsThatArriveWhilePollingLeadAwayAndClosingCancelsARunningRequest) {
  async::ScopedFakeClock fakeClock;
  crypto->identity = kInitialized;
  crypto->devices = {{.deviceId = "OTHER"}};
  auto& m = open();
  // Opening the page while another device is listed starts a request by itself, so one must be
  // there; at() throws if it is not.
  auto verification = crypto->verifications.at(0);
  verification->setState(VerificationState::done);
  runUntil([&] { return m.state().waitingForKeys; });
  // The identity changes while the model is between two looks. It learns of this at the next one,
  // so the clock has to move by an interval.
  crypto->identity = kConnected;
  fakeClock->advance(BootstrapViewModel::kSecretPollInterval);
  runUntil([&] { return m.shouldLeave(); });

  // A request still running when the page goes is cancelled.
  crypto->identity = kInitialized;
  model.reset();
  // The identity was set back to not connected beforehand, or this page would have nothing to
  // verify. back() is then the request of this page and not the finished one of the page before.
  auto& again = open();
  auto running = crypto->verifications.back();
  ASSERT_EQ(again.state().keyVerification, running);
  model.reset();
  // The whole call list is compared, so the request was cancelled exactly once and nothing else
  // was done to it.
  EXPECT_EQ(running->calls, std::vector<std::string>{"cancel m.unknown"});
  EXPECT_FALSE(running->onUpdate) << "the page's callback goes with it";
}


TEST_F(BootstrapStandInTest, LeavingRequestsTheKeysOfUndecryptableLastMessagesThatMayBeRequested) {
  crypto->identity = kConnected;
  struct Case {
    const char* name;
    nlohmann::json content;
    bool requested;
  };
  // Every case but the first breaks one condition: the permission flag is missing, the session id
  // is a number, or the message type is not that of an undecryptable event. The number must be
  // passed over without an error, since reading it as text would throw and stop the user from
  // leaving.
  const std::vector<Case> cases = {
      {"requestable", {{"msgtype", "m.bad.encrypted"}, {"can_request_session", true}, {"session_id", "S1"}, {"sender_key", "K1"}}, true},
      {"not requestable", {{"msgtype", "m.bad.encrypted"}, {"session_id", "S2"}, {"sender_key", "K2"}}, false},
      {"session id not text", {{"msgtype", "m.bad.encrypted"}, {"can_request_session", true}, {"session_id", 3}, {"sender_key", "K3"}}, false},
      {"a plain message", {{"msgtype", "m.text"}, {"can_request_session", true}, {"session_id", "S4"}, {"sender_key", "K4"}}, false},
  };
  auto& client = account.client();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The event needs a room to belong to before the final room can be built around it. This first
    // object serves that purpose, and the one put in the client's list has the same id and carries
    // the event as its last.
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
  // Comparing the full list shows that the one permitted request was made and that the other three
  // rooms caused no call.
  EXPECT_EQ(crypto->calls, expected);
  EXPECT_EQ(went, std::vector<std::string>{"/rooms"});
  client.rooms.clear();
}

}  // namespace
}  // namespace tandrel::app
