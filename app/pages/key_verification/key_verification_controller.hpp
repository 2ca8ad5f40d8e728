#pragma once

// The key-verification dialog's state and actions, without GTK: what each
// state of one verification shows (title, text, emoji or numbers, buttons)
// and what the buttons do. It chains itself to the verification's update
// callback and puts the one it found back when it goes; a verification that
// has not ended by then is cancelled with "m.user".
//
//   KeyVerificationController controller({.verification = verification, .client = client, .l10n = l10n,
//                                         .preferredLocales = {"fr_CA", "de"}, .close = close});
//   for (const auto& button : controller.screen().buttons) ...  // the dialog's actions
//   controller.press(button.id);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/utils/matrix_sdk_extensions/verification.hpp"
#include "app/widgets/page_controller.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class KeyVerificationController : public PageController {
 public:
  // How long the loading indicator shows before the key check starts.
  static constexpr std::chrono::milliseconds kCheckDelay{100};

  struct Options {
    std::shared_ptr<Verification> verification;
    std::shared_ptr<matrix::Client> client;
    std::shared_ptr<const l10n::L10n> l10n;
    // The user's languages, most preferred first ("fr_CA", "de").
    std::vector<std::string> preferredLocales;
    // The emoji names by language (the app's "sas-emoji.json"); none reads
    // the app's own asset.
    std::function<async::Future<std::string>()> loadEmojiTable;
    // Ends the dialog: true after a success, false after a failure or a
    // rejection.
    std::function<void(std::optional<bool>)> close;
  };

  enum class Body { waitingAccept, askAccept, askSSSS, emoji, numbers, waitingSas, done, error };
  enum class Action { cancel, reject, accept, submit, skip, theyDontMatch, theyMatch, close };
  struct Button {
    Action action;
    std::string label;
    bool isDestructive = false;
  };
  struct Screen {
    Body body = Body::waitingAccept;
    std::string title;
    // The screen's sentence (or the error's text, or the numbers).
    std::string text;
    std::vector<Button> buttons;
  };
  struct Emoji {
    std::string emoji;
    std::string name;
  };

  explicit KeyVerificationController(Options options);
  ~KeyVerificationController() override;

  const std::shared_ptr<Verification>& verification() const { return options_.verification; }
  Screen screen() const;
  // The seven emoji with their names in the user's language.
  std::vector<Emoji> emojis() const;
  // The partner's name: its member name in a direct chat, else the
  // localpart of its user id.
  std::string partnerName() const;
  std::optional<std::string> partnerAvatarUrl() const;
  // While the comparison waits for the partner there is no way out.
  bool dismissible() const;

  // A button of the screen; `text` is the passphrase field's.
  void press(Action action, std::string text = "");
  // Unlocks secret storage with the passphrase or recovery key; a text that
  // does not fit gives the `incorrectPassphraseOrKey` alert.
  void checkInput(std::string text);

  // The emoji's name in the first preferred language the table has (by
  // language and every subtag of the table's tag), else its English name.
  static std::string localizedEmojiName(const nlohmann::ordered_json& table, const SasEmoji& emoji,
                                        const std::vector<std::string>& preferredLocales);

 private:
  async::Future<void> loadTable();
  async::Future<void> checkInputRun(std::string text);

  Options options_;
  std::function<void()> previousOnUpdate_;
  nlohmann::ordered_json sasEmoji_;
};

}  // namespace tandrel::app
