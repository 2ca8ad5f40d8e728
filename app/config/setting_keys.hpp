/*
 * Describes every setting as a constexpr object that holds its name, key, kind and, where it
 * varies, its default, but never its current value. Calling value() or setItem() on such an object
 * goes to the preferences store each time, so the objects need no synchronising with it.
 * SettingBase carries what all kinds share, the subclasses add the typed access, and AppSettings
 * gathers the objects and manages the store's life. AppSettings::init has to come first: before
 * it, reads give defaults and writes fail. Code that walks over all settings uses members() and
 * base().
 */
#pragma once

// The app's device-local settings: each with its key in the preferences
// store, its type and its default, and typed accessors.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config/app_config.hpp"
#include "app/utils/preferences_store.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// One enumerator for each subclass of SettingBase, set by that subclass's constructor, so the kind
// can be tested without knowing the concrete type.
enum class SettingType { boolean, nullableBool, integer, decimal, text, textList };

// Has no virtual functions: through a SettingBase only the name, key and kind can be reached. For
// the value, the concrete type is needed, which AppSettings::Member preserves.
class SettingBase {
 public:
  constexpr SettingBase(std::string_view name, std::string_view key, SettingType type)
      : name_(name), key_(key), type_(type) {}

  // The member's name, such as "renderHtml".
  constexpr std::string_view name() const { return name_; }
  // The exact text under which the value is stored. It cannot be derived from the name:
  // messagePreviewMaxLines, for example, is kept under "chat.quorvel.message_preview_max_lines".
  // Changing a key makes the app lose sight of values already stored under the old one.
  constexpr std::string_view key() const { return key_; }
  constexpr SettingType type() const { return type_; }
  // "AppSettings." and the member's name.
  std::string toString() const { return "AppSettings." + std::string(name_); }

 private:
  // Views, not copies: the text must outlive the setting. The string literals used in AppSettings
  // last as long as the program.
  std::string_view name_;
  std::string_view key_;
  SettingType type_;
};

// Reads (`value`) never fail: a value that cannot be read is logged, removed
// from the store and replaced by the default. Writes (`setItem`) are visible
// at once and complete when they are on disk.

class BoolSetting : public SettingBase {
 public:
  constexpr BoolSetting(std::string_view name, std::string_view key, bool defaultValue)
      : SettingBase(name, key, SettingType::boolean), defaultValue_(defaultValue) {}
  // The fixed fallback, available without a loaded store; value() returns it without writing it to
  // the store.
  constexpr bool defaultValue() const { return defaultValue_; }
  // Looks in the store on each call, so a caller that needs one consistent answer should keep the
  // result.
  bool value() const;
  // Without a loaded store this does not throw but returns a failed future, so a caller that drops
  // the future does not learn of the failure.
  async::Future<void> setItem(bool value) const;

 private:
  bool defaultValue_;
};

// A bool without default: nothing until it is decided.
class NullableBoolSetting : public SettingBase {
 public:
  // Takes no default, so there is nothing to fall back to when the store has no entry.
  constexpr NullableBoolSetting(std::string_view name, std::string_view key)
      : SettingBase(name, key, SettingType::nullableBool) {}
  // Nothing stands both for an undecided setting and for an entry that could not be read; the
  // caller cannot tell the two apart.
  std::optional<bool> value() const;
  // Takes a plain bool, so a decision can be changed here but not withdrawn; AppSettings::reset
  // makes it undecided again.
  async::Future<void> setItem(bool value) const;
};

// Uses 64 bits because a colour with full alpha, such as the default of colorSchemeSeedInt, does
// not fit a signed 32-bit integer.
class IntSetting : public SettingBase {
 public:
  constexpr IntSetting(std::string_view name, std::string_view key, std::int64_t defaultValue)
      : SettingBase(name, key, SettingType::integer), defaultValue_(defaultValue) {}
  constexpr std::int64_t defaultValue() const { return defaultValue_; }
  std::int64_t value() const;
  async::Future<void> setItem(std::int64_t value) const;

 private:
  std::int64_t defaultValue_;
};

// The constructor takes no default: every setting of this kind falls back to 1.0, which suits a
// factor, as it changes nothing. A setting that needs another fallback needs a new parameter here.
class DoubleSetting : public SettingBase {
 public:
  constexpr DoubleSetting(std::string_view name, std::string_view key)
      : SettingBase(name, key, SettingType::decimal) {}
  constexpr double defaultValue() const { return 1.0; }
  double value() const;
  async::Future<void> setItem(double value) const;
};

// The default is held as a view, but value() returns an owned string, since the text may come from
// the store.
class StringSetting : public SettingBase {
 public:
  constexpr StringSetting(std::string_view name, std::string_view key, std::string_view defaultValue)
      : SettingBase(name, key, SettingType::text), defaultValue_(defaultValue) {}
  constexpr std::string_view defaultValue() const { return defaultValue_; }
  std::string value() const;
  async::Future<void> setItem(std::string value) const;

 private:
  // Must refer to text with static storage, as literals and constexpr constants do; a view of a
  // temporary string would dangle.
  std::string_view defaultValue_;
};

class StringListSetting : public SettingBase {
 public:
  constexpr StringListSetting(std::string_view name, std::string_view key)
      : SettingBase(name, key, SettingType::textList) {}
  // Built anew on each call. A missing entry therefore reads the same as a stored empty list.
  std::vector<std::string> defaultValue() const { return {}; }
  std::vector<std::string> value() const;
  // Takes the complete list, not an addition: to add an item, read value(), append to it and write
  // the result back.
  async::Future<void> setItem(std::vector<std::string> value) const;
};

// A new setting needs three changes: its declaration here, its entry in members() and a higher
// kCount. One missing from members() can still be read and written, but reset would skip it and
// leave its value stored.
class AppSettings {
 public:
  // clang-format off
  static constexpr IntSetting textMessageMaxLength{"textMessageMaxLength", "textMessageMaxLength", 16384};
  static constexpr IntSetting messagePreviewMaxLines{"messagePreviewMaxLines", "chat.quorvel.message_preview_max_lines", 50};
  static constexpr IntSetting audioRecordingNumChannels{"audioRecordingNumChannels", "audioRecordingNumChannels", 1};
  static constexpr BoolSetting audioRecordingAutoGain{"audioRecordingAutoGain", "audioRecordingAutoGain", true};
  static constexpr BoolSetting audioRecordingEchoCancel{"audioRecordingEchoCancel", "audioRecordingEchoCancel", false};
  static constexpr BoolSetting audioRecordingNoiseSuppress{"audioRecordingNoiseSuppress", "audioRecordingNoiseSuppress", true};
  static constexpr IntSetting audioRecordingBitRate{"audioRecordingBitRate", "audioRecordingBitRate", 64000};
  static constexpr IntSetting audioRecordingSamplingRate{"audioRecordingSamplingRate", "audioRecordingSamplingRate", 48000};
  static constexpr BoolSetting showNoGoogle{"showNoGoogle", "chat.quorvel.show_no_google", false};
  static constexpr BoolSetting unifiedPushRegistered{"unifiedPushRegistered", "chat.quorvel.unifiedpush.registered", false};
  static constexpr StringSetting unifiedPushEndpoint{"unifiedPushEndpoint", "chat.quorvel.unifiedpush.endpoint", ""};
  static constexpr StringSetting ntfyTopic{"ntfyTopic", "chat.quorvel.ntfy.topic", ""};
  static constexpr StringSetting pushNotificationsGatewayUrl{"pushNotificationsGatewayUrl", "pushNotificationsGatewayUrl", AppConfig::pushNotificationsGatewayUrl};
  // A format of Matrix pushers: the push gateway is sent identifiers and counts, not the content
  // of the event.
  static constexpr StringSetting pushNotificationsPusherFormat{"pushNotificationsPusherFormat", "pushNotificationsPusherFormat", "event_id_only"};
  static constexpr BoolSetting renderHtml{"renderHtml", "chat.quorvel.renderHtml", true};
  // Older versions stored this as text; init converts such an entry to a number, because getDouble
  // is what reads it.
  static constexpr DoubleSetting fontSizeFactor{"fontSizeFactor", "chat.quorvel.font_size_factor"};
  static constexpr BoolSetting hideRedactedEvents{"hideRedactedEvents", "chat.quorvel.hideRedactedEvents", false};
  static constexpr BoolSetting hideUnknownEvents{"hideUnknownEvents", "chat.quorvel.hideUnknownEvents", true};
  static constexpr BoolSetting autoplayImages{"autoplayImages", "chat.quorvel.autoplay_images", true};
  static constexpr BoolSetting sendTypingNotifications{"sendTypingNotifications", "chat.quorvel.send_typing_notifications", true};
  static constexpr BoolSetting sendPublicReadReceipts{"sendPublicReadReceipts", "chat.quorvel.send_public_read_receipts", true};
  static constexpr BoolSetting swipeRightToLeftToReply{"swipeRightToLeftToReply", "chat.quorvel.swipeRightToLeftToReply", true};
  // This default shows only while no bool is stored, as before init or after reset: on loading,
  // init writes true if it finds none.
  static constexpr BoolSetting sendOnEnter{"sendOnEnter", "chat.quorvel.send_on_enter", false};
  static constexpr BoolSetting displayNavigationRail{"displayNavigationRail", "chat.quorvel.display_navigation_rail", false};
  static constexpr StringSetting shareKeysWith{"shareKeysWith", "chat.quorvel.share_keys_with_2", "all"};
  static constexpr BoolSetting noEncryptionWarningShown{"noEncryptionWarningShown", "chat.quorvel.no_encryption_warning_shown", false};
  static constexpr BoolSetting displayChatDetailsColumn{"displayChatDetailsColumn", "chat.quorvel.display_chat_details_column", false};
  static constexpr StringSetting applicationName{"applicationName", "chat.quorvel.application_name", "TandrelChat"};
  static constexpr StringSetting defaultHomeserver{"defaultHomeserver", "chat.quorvel.default_homeserver", AppConfig::defaultHomeserver};
  // 4283835834 in decimal, read as alpha FF, red 56, green 25 and blue BA. defaultSeed in the
  // themes narrows it to 32 bits.
  static constexpr IntSetting colorSchemeSeedInt{"colorSchemeSeedInt", "chat.quorvel.color_scheme_seed", 0xFF5625BA};
  static constexpr StringSetting emojiSuggestionLocale{"emojiSuggestionLocale", "emoji_suggestion_locale", ""};
  static constexpr BoolSetting enableSoftLogout{"enableSoftLogout", "chat.quorvel.enable_soft_logout", true};
  static constexpr BoolSetting enableMatrixNativeOIDC{"enableMatrixNativeOIDC", "chat.quorvel.enable_matrix_native_oidc", true};
  static constexpr StringSetting presetHomeserver{"presetHomeserver", "chat.quorvel.preset_homeserver", ""};
  static constexpr StringSetting welcomeText{"welcomeText", "chat.quorvel.welcome_text", ""};
  static constexpr StringSetting website{"website", "chat.quorvel.website_url", AppConfig::website};
  // TANDREL_WEBSITE_URL has to be a macro that gives a string literal, because only adjacent
  // literals are joined by the compiler; a constant such as AppConfig::website could not be used
  // this way.
  static constexpr StringSetting logoUrl{"logoUrl", "chat.quorvel.logo_url", TANDREL_WEBSITE_URL "/assets/favicon.png"};
  static constexpr StringSetting privacyPolicy{"privacyPolicy", "chat.quorvel.privacy_policy_url", TANDREL_WEBSITE_URL "/privacy"};
  static constexpr StringSetting tos{"tos", "chat.quorvel.tos_url", TANDREL_WEBSITE_URL "/tos"};
  static constexpr IntSetting sendTimelineEventTimeout{"sendTimelineEventTimeout", "chat.quorvel.send_timeline_event_timeout", 15};
  static constexpr BoolSetting webNotificationSound{"webNotificationSound", "chat.quorvel.web_notification_sound", true};
  static constexpr BoolSetting iosKeepAlive{"iosKeepAlive", "net.vemko.tandrelchat.ios_keep_alive", true};
  static constexpr BoolSetting iosMessagesFromWebPush{"iosMessagesFromWebPush", "net.vemko.tandrelchat.ios_messages_from_web_push", false};
  static constexpr BoolSetting webPushOpenInApp{"webPushOpenInApp", "net.vemko.tandrelchat.web_push_open_in_app", false};
  static constexpr StringSetting chatFilter{"chatFilter", "chat.quorvel.chat_filter", "allChats"};
  static constexpr BoolSetting hideRoomsInSpaces{"hideRoomsInSpaces", "chat.quorvel.hideRoomsInSpaces", false};
  static constexpr BoolSetting showThumbnailsInTimeline{"showThumbnailsInTimeline", "chat.quorvel.showThumbnailsInTimeline", true};
  // init stores this false explicitly when no bool is present, so a later change of the default
  // here would not reach installations that have already started once.
  static constexpr BoolSetting doubleTapToReact{"doubleTapToReact", "chat.quorvel.double_tap_to_react", false};
  // A heart followed by U+FE0F, which asks for the coloured emoji form instead of the plain text
  // symbol.
  static constexpr StringSetting doubleTapReaction{"doubleTapReaction", "chat.quorvel.double_tap_reaction", "\u2764\uFE0F"};
  static constexpr BoolSetting benchmarksInLogs{"benchmarksInLogs", "chat.quorvel.benchmarks_in_logs", false};
  // Stays undecided until setItem is called, so callers must handle three states, not two.
  static constexpr NullableBoolSetting autoSendErrorReports{"autoSendErrorReports", "chat.quorvel.auto_send_eror_reports"};
  // Name and key differ in wording here; only the key decides where the list is found.
  static constexpr StringListSetting knownErrorHashes{"knownErrorHashes", "chat.quorvel.known_crash_hashes"};
  static constexpr BoolSetting checkForUpdates{"checkForUpdates", "chat.quorvel.check_for_updates", true};
  static constexpr StringSetting updateAttempt{"updateAttempt", "net.vemko.tandrelchat.update_attempt", ""};
  static constexpr StringSetting lastUpdateCheckDate{"lastUpdateCheckDate", "chat.quorvel.last_update_check_date", ""};
  static constexpr StringSetting fallbackLiveKitInstance{"fallbackLiveKitInstance", "chat.quorvel.fallback_live_kit_instance", ""};
  // clang-format on

  using Member = std::variant<const BoolSetting*, const NullableBoolSetting*, const IntSetting*,
                              const DoubleSetting*, const StringSetting*, const StringListSetting*>;
  // Must equal the number of settings declared above. If members() lists more, it does not
  // compile; if fewer, the remaining entries are null pointers.
  static constexpr std::size_t kCount = 56;

  // Every member, in declaration order.
  static const std::array<Member, kCount>& members();
  // Gives the shared part of a setting whatever its kind, as reset needs for the keys. The
  // reference is to the static setting, so it stays valid; `member` must not hold a null pointer.
  static const SettingBase& base(const Member& member);

  // Loads the process's preferences store once and applies the first-start
  // fix-ups; later calls return the loaded store without fix-ups.
  static async::Future<std::shared_ptr<PreferencesStore>> init();
  // The same with the store's file given (tests).
  static async::Future<std::shared_ptr<PreferencesStore>> init(std::filesystem::path preferencesFile);

  // Removes every setting, then calls init (which does nothing more: the
  // store is loaded), so every setting reads its default until the next
  // start.
  static async::Future<void> reset();

  // The loaded store; null before init.
  static std::shared_ptr<PreferencesStore> store();

  // Forgets the loaded store, as if the process started again (tests).
  static void unload();
};

}  // namespace tandrel::app
