/*
 * Tests the passphrase-protected account export and the action that writes it and then ends the
 * session on this device. The text tests encrypt and decrypt directly. The action tests script the
 * answers to its dialogs, hand it a target path in place of a file picker, and then look at the
 * file, the client and its store. The order matters throughout: the session may end only after the
 * export is on disk, so a failed or cancelled run must leave the account signed in.
 */
#include "app/utils/account_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "l10n/l10n_languages.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_client_test.hpp"

namespace tandrel::app {
namespace {

using testing::runUntilComplete;

// Few rounds: the derivation is the same, only cheaper.
constexpr std::int64_t kTestRounds = 16;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AccountExportText, OnlyItsPassphraseOpensItAndAChangedByteIsRefused) {
  const std::string secret = R"({"token": "syt_secret"})";
  const auto text = encryptAccountExport(secret, "correct horse", kTestRounds);
  EXPECT_TRUE(text.starts_with(std::string(kAccountExportHeader) + "\n"));
  EXPECT_TRUE(text.ends_with(std::string(kAccountExportFooter) + "\n"));
  EXPECT_EQ(text.find("syt_secret"), std::string::npos);
  EXPECT_NE(encryptAccountExport(secret, "correct horse", kTestRounds), text) << "a fresh salt and counter each time";
  EXPECT_EQ(decryptAccountExport(text, "correct horse"), secret);
  EXPECT_THROW(decryptAccountExport(text, "wrong horse"), AccountExportError);

  auto changed = text;
  // The index lies past the header line, so the change hits the body and not the marker. Swapping
  // A for B, and anything else for A, makes sure the character really differs.
  const auto at = kAccountExportHeader.size() + 30;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decryptAccountExport(changed, "correct horse"), AccountExportError);
  EXPECT_THROW(decryptAccountExport("no export", "correct horse"), AccountExportError);
}

// Drives the action with scripted dialogs against a signed-in client, and keeps the file name the
// action proposed.
class DehydrateActionTest : public testing::StatefulClientTest {
 protected:
  // Sure, the passphrase (mistyped once when repeated), the loading dialog.
  void answerEverything() {
    // The third answer holds two texts for one dialog: the first is refused as not matching, the
    // second is accepted.
    dialogs->pressOk().enterText({"secret phrase"}).enterText({"typo", "secret phrase"}).waitForLoading();
  }
  // The callback stands where the user would choose a place: it records the suggested name and
  // returns the target at once.
  async::Future<bool> dehydrate(std::filesystem::path target) {
    return dehydrateAction(account.shared(), dialogs, l10n, [this, target](std::string name) {
      suggested = name;
      return async::Future<std::optional<std::filesystem::path>>::value(target);
    }, kTestRounds);
  }

  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<const l10n::L10n> l10n = std::make_shared<l10n::L10nEn>();
  std::string suggested;
};

TEST_F(DehydrateActionTest, TheEncryptedExportIsWrittenPrivateBeforeTheSessionEnds) {
  sync();
  answerEverything();
  // Copied by value, because the token is still needed for the checks after the session has ended.
  const auto token = *client.bearerToken;
  matrix::ClientRecord record;
  record.homeserverUrl = hs.homeserver().toString();
  record.token = token;
  record.userId = alice.id;
  // The store must hold the session with its token, since the decrypted dump is searched for that
  // token below.
  runUntilComplete(client.database()->storeClient(record));
  const auto target = dir.path() / "export.quorvelbackup";
  EXPECT_TRUE(runUntilComplete(dehydrate(target)));

  EXPECT_TRUE(suggested.starts_with("quorvelchat-export-") && suggested.ends_with(".quorvelbackup")) << suggested;
  // Confirmation, passphrase, repeated passphrase and loading make four. The mistyped repeat adds
  // a refusal to the third dialog, not a fifth dialog.
  ASSERT_EQ(dialogs->asked().size(), 4u);
  EXPECT_EQ(dialogs->asked()[0].title, "Export session and wipe device");
  EXPECT_TRUE(dialogs->asked()[0].isDestructive);
  EXPECT_EQ(dialogs->asked()[2].refusals, std::vector<std::string>{"Passwords do not match"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto text = readFile(target);
  EXPECT_EQ(text.find(token), std::string::npos) << "no secret in the clear";
  const auto dump = decryptAccountExport(text, "secret phrase");
  EXPECT_TRUE(nlohmann::json::parse(dump).is_object());
  // Finding the token here gives the check on the encrypted text its meaning: it was hidden there,
  // not left out.
  EXPECT_NE(dump.find(token), std::string::npos);
  EXPECT_FALSE(client.isLogged()) << "the session ended on this device once the file was written";
}

TEST_F(DehydrateActionTest, AnExportThatCannotBeWrittenLeavesTheAccountAsItWas) {
  sync();
  answerEverything();
  const auto token = client.bearerToken;
  // A regular file takes the place of a directory, so opening a path below it must fail.
  std::ofstream(dir.path() / "a file");
  EXPECT_FALSE(runUntilComplete(dehydrate(dir.path() / "a file" / "export.quorvelbackup")));
  EXPECT_TRUE(client.isLogged());
  EXPECT_EQ(client.bearerToken, token);
  EXPECT_TRUE(client.backgroundSync) << "its sync goes on";
  EXPECT_TRUE(runUntilComplete(client.database()->getClient()).has_value()) << "the store keeps the session";
  // The sync is still running here, so it is switched off first and then aborted; in the other
  // order a new round could start after the abort.
  client.setBackgroundSync(false);
  runUntilComplete(client.abortSync());
}

TEST_F(DehydrateActionTest, CancellingAnyQuestionStopsWithoutTouchingTheAccount) {
  dialogs->pressCancel();
  EXPECT_FALSE(runUntilComplete(dehydrate(dir.path() / "x")));
  // A fresh script for the second run, which gets as far as repeating the passphrase before it is
  // dismissed.
  dialogs = std::make_shared<testing::ScriptedDialogs>();
  dialogs->pressOk().enterText({"a"}).dismiss();
  EXPECT_FALSE(runUntilComplete(dehydrate(dir.path() / "x")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_TRUE(client.isLogged());
}

}  // namespace
}  // namespace tandrel::app
