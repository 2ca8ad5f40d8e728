// The key-verification dialog's controller headless: over the stand-in
// verification moved as the other device would move it, and over a real
// verification with a second client whose side hears how the dialog ended.

#include "app/pages/key_verification/key_verification_controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/matrix_sdk_extensions/verification.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/crypto_setup_stand_in.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/test_device.hpp"
#include "tests/support/verification_peers.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;
using V = VerificationState;
using Action = KeyVerificationController::Action;
using matrix::encryption::KeyVerification;

TEST(SasEmojiNames, TheFirstPreferredLanguageTheTableHasWinsElseEnglish) {
  const auto table = nlohmann::ordered_json::parse(R"([
    {"number": 0, "translated_descriptions": {"de": "Hund", "fr": "", "pt_BR": "Cachorro", "zh_Hans": "狗"}},
    {"number": 1, "translated_descriptions": {}}
  ])");
  const SasEmoji dog{0, "🐶", "Dog"};
  struct Case {
    std::vector<std::string> locales;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"fr_CA", "de"}, "Hund"},  // no French name (an empty one is skipped), a German one
      {{"de_AT"}, "Hund"},
      {{"pt"}, "Dog"},
      {{"pt_BR"}, "Cachorro"},
      {{"zh_Hans_CN"}, "狗"},
      {{"zh"}, "Dog"},
      {{"it", "en_GB"}, "Dog"},
      {{}, "Dog"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyVerificationController::localizedEmojiName(table, dog, c.locales), c.name)
        << ::testing::PrintToString(c.locales);
  }
  EXPECT_EQ(KeyVerificationController::localizedEmojiName(table, {1, "🐱", "Cat"}, {"de"}), "Cat");
  EXPECT_EQ(KeyVerificationController::localizedEmojiName(nlohmann::ordered_json(), {2, "🦁", "Lion"}, {"de"}), "Lion");
}

class KeyVerificationControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<KeyVerificationController> open(std::vector<std::string> locales = {"en"}) {
    auto controller = std::make_unique<KeyVerificationController>(KeyVerificationController::Options{
        .verification = verification,
        .l10n = std::make_shared<const l10n::L10nEn>(),
        .preferredLocales = std::move(locales),
        .loadEmojiTable = [this]() -> async::Future<std::string> { co_return table; },
        .close = [this](std::optional<bool> result) { closed.push_back(result); }});
    controller->setDialogs(dialogs);
    pumpEventQueue();
    return controller;
  }
  static std::vector<std::string> labels(const KeyVerificationController::Screen& screen) {
    std::vector<std::string> out;
    for (const auto& button : screen.buttons) out.push_back(button.label);
    return out;
  }

  std::shared_ptr<testing::VerificationStandIn> verification =
      std::make_shared<testing::VerificationStandIn>("@bob:localhost");
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::string table = R"([{"translated_descriptions": {"de": "Hund"}}, {"translated_descriptions": {"de": "Katze"}}])";
  std::vector<std::optional<bool>> closed;
};

TEST_F(KeyVerificationControllerTest, EveryStateHasItsTitleTextAndButtons) {
  struct Case {
    V state;
    std::vector<std::string> types;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
  };
  const std::vector<Case> cases = {
      {V::askChoice, {"emoji"}, "Verifying other account", "Waiting for partner to accept the request…", {"Cancel"}},
      {V::waitingAccept, {"emoji"}, "Verifying other account", "Waiting for partner to accept the request…", {"Cancel"}},
      {V::askAccept, {"emoji"}, "New verification request!", "Accept this verification request from bob?",
       {"Reject", "Accept"}},
      {V::askSSSS, {"emoji"}, "Verifying other account",
       "To be able to sign the other person, please enter your secure store passphrase or recovery key.",
       {"Submit", "Skip"}},
      {V::askSas, {"emoji", "decimal"}, "Please compare the emojis", "", {"They Don't Match", "They Match"}},
      {V::askSas, {"decimal"}, "Please compare the numbers", "1234-5678-9012", {"They Don't Match", "They Match"}},
      {V::waitingSas, {"emoji"}, "Verifying other account", "Waiting for partner to accept the emoji…", {}},
      {V::waitingSas, {"decimal"}, "Verifying other account", "Waiting for partner to accept the numbers…", {}},
      {V::done, {"emoji"}, "You successfully verified!", "", {"Close"}},
  };
  auto controller = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    verification->types = c.types;
    verification->setState(c.state);
    const auto screen = controller->screen();
    EXPECT_EQ(screen.title, c.title);
    EXPECT_EQ(screen.text, c.text);
    EXPECT_EQ(labels(screen), c.buttons);
    EXPECT_EQ(controller->dismissible(), c.state != V::waitingSas);
  }
  verification->cancelRemotely("m.mismatched_sas", "The emoji did not match");
  EXPECT_EQ(controller->screen().text, "Error m.mismatched_sas: The emoji did not match");
  EXPECT_EQ(controller->screen().title, "");
}

TEST_F(KeyVerificationControllerTest, TheEmojiAreNamedInThePreferredLanguage) {
  verification->emojis = {{0, "🐶", "Dog"}, {1, "🐱", "Cat"}, {2, "🦁", "Lion"}};
  verification->setState(V::askSas);
  auto controller = open({"fr_CA", "de"});
  const auto emojis = controller->emojis();
  ASSERT_EQ(emojis.size(), 3u);
  EXPECT_EQ(emojis[0].name, "Hund");
  EXPECT_EQ(emojis[1].name, "Katze");
  EXPECT_EQ(emojis[2].name, "Lion");
  EXPECT_EQ(emojis[0].emoji, "🐶");
}

TEST_F(KeyVerificationControllerTest, ClosingEarlyCancelsWithUserAndPutsBackTheCallbackItChainedTo) {
  int pageHeard = 0;
  verification->onUpdate = [&] { ++pageHeard; };
  {
    auto controller = open();
    verification->setState(V::askSas);
    EXPECT_EQ(pageHeard, 1) << "the page goes on hearing";
    EXPECT_TRUE(controller->changePending());
  }
  EXPECT_EQ(verification->calls, std::vector<std::string>{"cancel m.user"});
  EXPECT_EQ(verification->state(), V::error);
  EXPECT_EQ(pageHeard, 2) << "its callback is back in place";

  // An ended verification is left alone.
  auto done = std::make_shared<testing::VerificationStandIn>();
  verification = done;
  done->setState(V::done);
  open().reset();
  EXPECT_TRUE(done->calls.empty());
}

TEST_F(KeyVerificationControllerTest, TheButtonsActOnTheVerificationAndCloseOnlyAtTheEnd) {
  auto controller = open();
  controller->press(Action::cancel);
  EXPECT_EQ(verification->calls, std::vector<std::string>{"cancel m.unknown"});
  EXPECT_EQ(controller->screen().body, KeyVerificationController::Body::error);
  EXPECT_TRUE(closed.empty()) << "the error screen stays until Close";
  controller->press(Action::close);
  EXPECT_EQ(closed, std::vector<std::optional<bool>>{false});

  closed.clear();
  verification->setState(V::askAccept);
  controller->press(Action::reject);
  runUntil([&] { return !closed.empty(); });
  EXPECT_EQ(closed, std::vector<std::optional<bool>>{false});
  EXPECT_EQ(verification->calls.back(), "rejectVerification");

  closed.clear();
  verification->setState(V::askSas);
  controller->press(Action::theyMatch);
  EXPECT_EQ(verification->state(), V::waitingSas);
  verification->setState(V::done);
  controller->press(Action::close);
  EXPECT_EQ(closed, std::vector<std::optional<bool>>{true});
}

TEST_F(KeyVerificationControllerTest, AWrongPassphraseGivesTheAlertAfterTheLoadingDialogAndTheStepStays) {
  async::ScopedFakeClock clock;
  verification->setState(V::askSSSS);
  auto controller = open();
  controller->press(Action::submit, "");
  pumpEventQueue();
  EXPECT_TRUE(dialogs->asked().empty()) << "an empty text does nothing";

  dialogs->waitForLoading().pressOk().waitForLoading();
  controller->checkInput("wrong");
  pumpEventQueue();
  EXPECT_TRUE(dialogs->isLoading()) << "the indicator is up before the key check";
  clock->advance(KeyVerificationController::kCheckDelay);
  runUntil([&] { return dialogs->asked().size() == 2; });
  EXPECT_EQ(dialogs->asked()[1].kind, testing::ScriptedDialogs::Kind::alert);
  EXPECT_EQ(dialogs->asked()[1].title, "Incorrect passphrase or recovery key");
  EXPECT_EQ(verification->state(), V::askSSSS);

  controller->checkInput("the key");
  pumpEventQueue();
  clock->advance(KeyVerificationController::kCheckDelay);
  runUntil([&] { return verification->state() == V::done; });
  pumpEventQueue();
  EXPECT_EQ(dialogs->asked().size(), 3u) << "no alert after a fitting key";
}

// The controller over Alice's side of a verification with Bob's device,
// whose side his client keeps.
class KeyVerificationPartnerTest : public ::testing::Test {
 protected:
  ~KeyVerificationPartnerTest() override {
    controller.reset();
    peers.close();
    clock.advance(std::chrono::hours(2));
    pumpEventQueue();
  }

  void open(std::shared_ptr<KeyVerification> verification) {
    controller = std::make_unique<KeyVerificationController>(KeyVerificationController::Options{
        .verification = verificationOf(std::move(verification)),
        .client = peers.alice.client,
        .l10n = std::make_shared<const l10n::L10nEn>(),
        .preferredLocales = {"en"},
        .loadEmojiTable = []() -> async::Future<std::string> { co_return "[]"; },
        .close = [this](std::optional<bool> result) { closed.push_back(result); }});
    controller->setDialogs(dialogs);
    pumpEventQueue();
  }
  // One side asks the other's device; the request as it reached the other.
  std::shared_ptr<KeyVerification> ask(testing::TestDevice& from, testing::TestDevice& to,
                                       std::vector<std::shared_ptr<KeyVerification>>& reached) {
    const auto before = reached.size();
    asked = runUntilComplete(from.devicesOf(to).at(0).startVerification());
    runUntil([&] { return reached.size() > before; });
    return reached.back();
  }

  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  testing::VerificationPeers peers;
  std::shared_ptr<KeyVerification> asked;
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::unique_ptr<KeyVerificationController> controller;
  std::vector<std::optional<bool>> closed;
};

TEST_F(KeyVerificationPartnerTest, ThePartnerHearsHowTheDialogEndedTheRequest) {
  struct Case {
    const char* name;
    // Alice asked; else Bob did.
    bool aliceAsks;
    std::function<void()> end;
    std::string code;
    std::vector<std::optional<bool>> closed;
  };
  const std::vector<Case> cases = {
      {"rejected", false, [this] { controller->press(Action::reject); }, "m.user", {false}},
      {"closed before an answer", false, [this] { controller.reset(); }, "m.user", {}},
      {"cancelled while waiting", true, [this] { controller->press(Action::cancel); }, "m.unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closed.clear();
    std::shared_ptr<KeyVerification> partner;
    if (c.aliceAsks) {
      partner = ask(peers.alice, peers.bob, peers.toBob);
      open(asked);
      EXPECT_EQ(controller->screen().body, KeyVerificationController::Body::waitingAccept);
    } else {
      open(ask(peers.bob, peers.alice, peers.toAlice));
      partner = asked;
      EXPECT_EQ(controller->screen().body, KeyVerificationController::Body::askAccept);
      EXPECT_EQ(controller->partnerName(), "bob");
    }
    c.end();
    runUntil([&] { return partner->state() == V::error; });
    EXPECT_EQ(partner->cancelCode(), c.code);
    runUntil([&] { return closed == c.closed; });
    if (controller) {
      EXPECT_EQ(controller->screen().body, KeyVerificationController::Body::error) << "until Close";
      controller.reset();
    }
  }
}

}  // namespace
}  // namespace tandrel::app
