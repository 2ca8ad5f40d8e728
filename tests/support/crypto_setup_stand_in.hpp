/*
 * Plays the encryption in memory, with no keys or network behind it. CryptoSetupStandIn keeps an
 * identity state that setting up and restoring change, and makes a VerificationStandIn when a
 * verification starts, which the test reaches through verifications. A verification moves by the
 * page's calls or by the test's setState and cancelRemotely, and both ways go through onUpdate.
 * The public fields are the test's controls and records: set the inputs before the page calls,
 * read calls afterwards.
 */
#pragma once

// Stand-ins for the encryption's crypto set-up and its verifications, for
// the pages that drive them (the chat backup, the verification dialog):
// the identity state a test sets, a set-up that hands out a recovery key, a
// restore that opens with one text, and verifications whose state the test
// moves as the other device would. They record every call. Header only:
// they stand where the encryption's bootstrap and verification come in.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"
#include "matrix/encryption/ssss.hpp"

namespace tandrel::testing {

class VerificationStandIn : public app::Verification {
 public:
  explicit VerificationStandIn(std::string userId = "@alice:localhost") : userId_(std::move(userId)) {}

  // Moves to `state` as the protocol would and tells the listener.
  void setState(app::VerificationState state) {
    // Stored before the listener runs, so a listener that asks for state() gets the new one.
    state_ = state;
    if (onUpdate) onUpdate();
  }
  // The other side cancelled.
  void cancelRemotely(std::string code, std::string reason) {
    // The code and reason are in place before setState tells the listener, which may read them at
    // once.
    canceledCode_ = std::move(code);
    canceledReason_ = std::move(reason);
    setState(app::VerificationState::error);
  }

  app::VerificationState state() const override { return state_; }
  std::string userId() const override { return userId_; }
  std::vector<std::string> sasTypes() const override { return types; }
  std::vector<app::SasEmoji> sasEmojis() const override { return emojis; }
  std::vector<int> sasNumbers() const override { return numbers; }
  std::optional<std::string> canceledCode() const override { return canceledCode_; }
  std::optional<std::string> canceledReason() const override { return canceledReason_; }

  async::Future<void> acceptVerification() override {
    calls.push_back("acceptVerification");
    // This is also the starting state, so the listener is told but nothing advances until the test
    // calls setState.
    setState(app::VerificationState::waitingAccept);
    return done();
  }
  async::Future<void> rejectVerification() override {
    calls.push_back("rejectVerification");
    // A finished verification stays done: the call is recorded, but neither the state nor the
    // cancel code changes.
    if (state_ != app::VerificationState::done) localCancel("m.user");
    return done();
  }
  async::Future<void> acceptSas() override {
    calls.push_back("acceptSas");
    // Agreeing does not finish the verification. It waits here until the test moves it on, as the
    // other device's answer would.
    setState(app::VerificationState::waitingSas);
    return done();
  }
  async::Future<void> rejectSas() override {
    calls.push_back("rejectSas");
    localCancel("m.mismatched_sas");
    return done();
  }
  async::Future<void> openSSSS(std::optional<std::string> keyOrPassphrase, bool skip) override {
    calls.push_back(skip ? "openSSSS skip" : "openSSSS " + keyOrPassphrase.value_or(""));
    // An empty optional equals no string, so a missing key without skip fails too. The failure
    // comes through the future and the state stays as it was; with skip the key is not compared at
    // all.
    if (!skip && keyOrPassphrase != validKey) {
      return async::Future<void>::error(matrix::encryption::InvalidPassphraseException());
    }
    setState(app::VerificationState::done);
    return done();
  }
  async::Future<void> cancel(std::string code) override {
    calls.push_back("cancel " + code);
    localCancel(std::move(code));
    return done();
  }

  std::vector<std::string> types = {"emoji", "decimal"};
  std::vector<app::SasEmoji> emojis;
  std::vector<int> numbers = {1234, 5678, 9012};
  std::string validKey = "the key";
  std::vector<std::string> calls;

 private:
  static async::Future<void> done() { co_return; }
  // Sets only a code; a reason comes from cancelRemotely alone.
  void localCancel(std::string code) {
    canceledCode_ = std::move(code);
    setState(app::VerificationState::error);
  }

  std::string userId_;
  app::VerificationState state_ = app::VerificationState::waitingAccept;
  std::optional<std::string> canceledCode_;
  std::optional<std::string> canceledReason_;
};

class CryptoSetupStandIn : public app::CryptoSetup {
 public:
  async::Future<app::CryptoIdentityState> getCryptoIdentityState() override {
    ++identityQueries;
    co_return identity;
  }
  async::Future<std::string> initCryptoIdentity(std::optional<std::string> passphrase) override {
    calls.push_back(passphrase ? "initCryptoIdentity with passphrase" : "initCryptoIdentity");
    // The call is recorded by now, but identity and validKey are still untouched, so the test can
    // clear initFailure and try again.
    if (initFailure) throw std::runtime_error(*initFailure);
    identity = {.connected = true, .crossSigningEnabled = true, .initialized = true, .keyBackupEnabled = true};
    // Without a passphrase validKey becomes the recovery key, and the default text below stops
    // opening a restore. With one, both the passphrase and the recovery key open it.
    validKey = passphrase.value_or(recoveryKey);
    co_return recoveryKey;
  }
  async::Future<void> restoreCryptoIdentity(std::string keyOrPassphrase) override {
    calls.push_back("restoreCryptoIdentity " + keyOrPassphrase);
    // Needs an identity that exists but is not connected. initCryptoIdentity leaves it connected,
    // so a test that restores afterwards must first set connected to false.
    if (!identity.initialized || identity.connected) throw std::runtime_error("Not restorable");
    if (keyOrPassphrase != validKey && keyOrPassphrase != recoveryKey) {
      throw matrix::encryption::InvalidPassphraseException();
    }
    identity.connected = true;
    co_return;
  }
  async::Future<void> loadAllKeys() override {
    calls.push_back("loadAllKeys");
    co_return;
  }
  async::Future<void> markInboundGroupSessionsAsNeedingUpload() override {
    calls.push_back("markInboundGroupSessionsAsNeedingUpload");
    co_return;
  }
  void maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey) override {
    calls.push_back("maybeAutoRequest " + roomId + " " + sessionId + " " + senderKey);
  }
  async::Future<std::vector<app::ConnectedDevice>> connectedDevices() override {
    calls.push_back("connectedDevices");
    co_return devices;
  }
  async::Future<std::shared_ptr<app::Verification>> startVerification() override {
    calls.push_back("startVerification");
    // The test and the page share this one object, so a setState by the test reaches the listener
    // the page has set.
    verifications.push_back(std::make_shared<VerificationStandIn>());
    co_return verifications.back();
  }

  app::CryptoIdentityState identity;
  std::string recoveryKey = "EsTc 1Abc 2Def 3Ghi 4Jkl 5Mno 6Pqr 7Stu 8Vwx 9Yza bcde fghi";
  // What a restore takes besides the recovery key: the passphrase.
  std::string validKey = "Correct horse 1!";
  // The message initCryptoIdentity fails with; unset, it succeeds.
  std::optional<std::string> initFailure;
  std::vector<app::ConnectedDevice> devices;
  std::vector<std::shared_ptr<VerificationStandIn>> verifications;
  std::vector<std::string> calls;
  int identityQueries = 0;
};

}  // namespace tandrel::testing
