/*
 * Turns the state of one verification into a screen description and turns button presses into
 * calls on that verification. Nothing about the current screen is stored: screen(), emojis() and
 * partnerName() compute their answers on each call, and notifyChanged() tells listeners to call
 * them again. That signal follows the verification's own updates, the profile request and the
 * loading of the emoji table. The actions run asynchronously, so press() returns before their
 * effect shows.
 */
#include "app/pages/key_verification/key_verification_controller.hpp"

#include <algorithm>
#include <utility>

#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using V = VerificationState;

// "pt-BR" and "pt_BR" alike: the language, then the other subtags.
std::vector<std::string> subtags(const std::string& tag) {
  // "pt-BR" gives {"pt", "BR"}. The last part is pushed even when empty, so the result has at
  // least one element and front() is valid on it.
  std::vector<std::string> parts;
  std::string part;
  for (const char c : tag) {
    if (c == '_' || c == '-') {
      parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // part.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

bool hasEmoji(const Verification& verification) {
  const auto types = verification.sasTypes();
  return std::find(types.begin(), types.end(), "emoji") != types.end();
}

}  // namespace

KeyVerificationController::KeyVerificationController(Options options) : options_(std::move(options)) {
  auto& verification = *options_.verification;
  // The earlier callback is kept and called first, so whoever set it still hears of updates while
  // this controller is chained in.
  previousOnUpdate_ = verification.onUpdate;
  verification.onUpdate = [this] {
    if (previousOnUpdate_) previousOnUpdate_();
    notifyChanged();
  };
  if (options_.client) {
    spawn([this]() -> async::Future<void> {
      // The returned profile is not used here; listeners are told to read the name and avatar
      // again once the request is over.
      co_await options_.client->getProfileFromUserId(options_.verification->userId());
      notifyChanged();
    });
  }
  spawn([this] { return loadTable(); });
}

KeyVerificationController::~KeyVerificationController() {
  auto& verification = *options_.verification;
  // The callback goes back before the cancel below, so that an update caused by the cancel cannot
  // reach this half-destroyed object. It puts back the saved callback whatever is set now, so
  // handlers chained on one verification must be undone in reverse order.
  verification.onUpdate = previousOnUpdate_;
  const auto state = verification.state();
  // A verification in error or done has already ended and needs no cancel.
  if (state != V::error && state != V::done) async::spawn(verification.cancel("m.user"));
}

async::Future<void> KeyVerificationController::loadTable() {
  // Without a loader sasEmoji_ stays a null value, and localizedEmojiName() then finds only the
  // English name.
  if (!options_.loadEmojiTable) co_return;
  const auto text = co_await options_.loadEmojiTable();
  // Parsing throws on malformed text, which leaves the old table in place and skips the
  // notification.
  sasEmoji_ = nlohmann::ordered_json::parse(text);
  notifyChanged();
}

std::string KeyVerificationController::localizedEmojiName(const nlohmann::ordered_json& table, const SasEmoji& emoji,
                                                          const std::vector<std::string>& preferredLocales) {
  nlohmann::ordered_json names = nlohmann::ordered_json::object();
  // The number indexes the table, so it is checked against both ends; a null table, used until
  // loading finishes, fails is_array(). In these cases names holds just the English entry added
  // below.
  if (table.is_array() && emoji.number >= 0 && static_cast<std::size_t>(emoji.number) < table.size()) {
    const auto& entry = table[static_cast<std::size_t>(emoji.number)];
    if (entry.is_object() && entry.contains("translated_descriptions") && entry["translated_descriptions"].is_object()) {
      names = entry["translated_descriptions"];
    }
  }
  // English takes part in the search like the other languages: for "en_US" before "de" the loop
  // stops at "en" and does not go on to German.
  names["en"] = emoji.name;
  // The user's order counts first, then the table's order within one language. Subtags are
  // compared case-sensitively.
  for (const auto& locale : preferredLocales) {
    const auto wanted = subtags(locale);
    for (const auto& [tag, text] : names.items()) {
      if (!text.is_string() || text.get<std::string>().empty()) continue;
      const auto have = subtags(tag);
      if (have.front() != wanted.front()) continue;
      // A table tag may be more general than the wanted one but not more specific: "pt_BR" accepts
      // "pt" and "pt-BR", while plain "pt" does not accept "pt-BR".
      const bool within = std::all_of(have.begin() + 1, have.end(), [&](const std::string& sub) {
        return std::find(wanted.begin() + 1, wanted.end(), sub) != wanted.end();
      });
      if (within) return text.get<std::string>();
    }
  }
  return emoji.name;
}

std::vector<KeyVerificationController::Emoji> KeyVerificationController::emojis() const {
  std::vector<Emoji> shown;
  for (const auto& emoji : options_.verification->sasEmojis()) {
    shown.push_back({emoji.emoji, localizedEmojiName(sasEmoji_, emoji, options_.preferredLocales)});
  }
  return shown;
}

std::string KeyVerificationController::partnerName() const {
  const auto userId = options_.verification->userId();
  if (options_.client) {
    if (const auto roomId = options_.client->getDirectChatFromUserId(userId)) {
      if (auto room = options_.client->getRoomById(*roomId)) {
        return room->unsafeGetUserFromMemoryOrFallback(userId).calcDisplayname();
      }
    }
  }
  const auto colon = userId.find(':');
  // For "@sam:server" the colon is at 4, so the 3 characters from index 1 give "sam". Without a
  // colon the rest of the id is taken.
  return userId.substr(userId.starts_with('@') ? 1 : 0, colon == std::string::npos ? std::string::npos
                                                                                   : colon - (userId.starts_with('@') ? 1 : 0));
}

std::optional<std::string> KeyVerificationController::partnerAvatarUrl() const {
  const auto userId = options_.verification->userId();
  if (!options_.client) return std::nullopt;
  const auto roomId = options_.client->getDirectChatFromUserId(userId);
  if (!roomId) return std::nullopt;
  auto room = options_.client->getRoomById(*roomId);
  if (!room) return std::nullopt;
  const auto url = room->unsafeGetUserFromMemoryOrFallback(userId).avatarUrl();
  if (!url) return std::nullopt;
  return url->toString();
}

bool KeyVerificationController::dismissible() const { return options_.verification->state() != V::waitingSas; }

// Button order matters to the dialog, which focuses the last button it builds, so the confirming
// choice comes after the rejecting one.
KeyVerificationController::Screen KeyVerificationController::screen() const {
  const auto& l10n = *options_.l10n;
  const auto& verification = *options_.verification;
  const auto label = [](std::string_view text) { return std::string(text); };
  switch (verification.state()) {
    case V::askAccept:
      return {Body::askAccept,
              label(l10n.newVerificationRequest()),
              l10n.askVerificationRequest(partnerName()),
              {{Action::reject, label(l10n.reject()), true}, {Action::accept, label(l10n.accept())}}};
    case V::askSSSS:
      return {Body::askSSSS,
              label(l10n.verifyTitle()),
              label(l10n.askSSSSSign()),
              {{Action::submit, label(l10n.submit())}, {Action::skip, label(l10n.skip())}}};
    case V::askSas: {
      const std::vector<Button> compare = {{Action::theyDontMatch, label(l10n.theyDontMatch()), true},
                                           {Action::theyMatch, label(l10n.theyMatch())}};
      // The text stays empty because the dialog gets the emoji from emojis() instead.
      if (hasEmoji(verification)) return {Body::emoji, label(l10n.compareEmojiMatch()), "", compare};
      std::string numbers;
      // The dash goes before each number but the first: 1234, 5678 and 9012 become
      // "1234-5678-9012".
      for (const auto n : verification.sasNumbers()) numbers += (numbers.empty() ? "" : "-") + std::to_string(n);
      return {Body::numbers, label(l10n.compareNumbersMatch()), numbers, compare};
    }
    case V::waitingSas:
      return {Body::waitingSas,
              label(l10n.verifyTitle()),
              label(hasEmoji(verification) ? l10n.waitingPartnerEmoji() : l10n.waitingPartnerNumbers()),
              {}};
    case V::done:
      return {Body::done, label(l10n.verifySuccess()), "", {{Action::close, label(l10n.close())}}};
    case V::error: {
      // A cancel on this side knows its code only.
      std::string text = "Error " + verification.canceledCode().value_or("");
      // Code "m.timeout" with reason "Timed out" reads "Error m.timeout: Timed out"; without a
      // reason the text ends after the code.
      if (const auto reason = verification.canceledReason()) text += ": " + *reason;
      return {Body::error, "", text, {{Action::close, label(l10n.close())}}};
    }
    // These states share the waiting screen below. They are listed instead of using a default, so
    // a compiler warning on unhandled enumerators can point out a new state.
    case V::askChoice:
    case V::waitingAccept:
    case V::showQRSuccess:
    case V::confirmQRScan:
      break;
  }
  return {Body::waitingAccept,
          label(l10n.verifyTitle()),
          label(l10n.waitingPartnerAcceptRequest()),
          {{Action::cancel, label(l10n.cancel())}}};
}

// Only reject and close end the dialog from here. The other actions leave it open, and the screen
// follows when the verification reports its new state.
void KeyVerificationController::press(Action action, std::string text) {
  auto verification = options_.verification;
  switch (action) {
    case Action::cancel: async::spawn(verification->cancel()); break;
    case Action::reject:
      spawn([this, verification]() -> async::Future<void> {
        co_await verification->rejectVerification();
        // Closes only after the rejection has gone through; if that throws, this line is not
        // reached.
        if (options_.close) options_.close(false);
      });
      break;
    case Action::accept: async::spawn(verification->acceptVerification()); break;
    case Action::submit: checkInput(std::move(text)); break;
    case Action::skip: async::spawn(verification->openSSSS(std::nullopt, true)); break;
    case Action::theyDontMatch: async::spawn(verification->rejectSas()); break;
    case Action::theyMatch: async::spawn(verification->acceptSas()); break;
    case Action::close:
      if (options_.close) options_.close(verification->state() == V::done);
      break;
  }
}

void KeyVerificationController::checkInput(std::string text) {
  // An empty field is ignored without an alert, whether it comes from the submit button or the
  // Enter key.
  if (text.empty()) return;
  spawn([this, text = std::move(text)]() mutable { return checkInputRun(std::move(text)); });
}

async::Future<void> KeyVerificationController::checkInputRun(std::string text) {
  auto verification = options_.verification;
  // The check runs behind a loading indicator. A throw from openSSSS() is turned into the value
  // false, so a wrong key arrives as an ordinary result.
  auto opened = co_await dialogs().load<bool>({.future = [verification, text]() -> async::Future<bool> {
    co_await async::delay(kCheckDelay);
    try {
      co_await verification->openSSSS(text, false);
    } catch (...) {
      co_return false;
    }
    co_return true;
  }});
  // Both tests are needed: the load must have produced a value, and that value must be true.
  // Anything else falls through to the alert.
  if (opened.isValue() && opened.result()) co_return;
  const auto& l10n = *options_.l10n;
  co_await dialogs().alert(
      {.title = std::string(l10n.incorrectPassphraseOrKey()), .okLabel = std::string(l10n.close())});
}

}  // namespace tandrel::app
