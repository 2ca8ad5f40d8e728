/*
 * Connects the typed settings to one preferences store shared by the whole process, and loads and
 * repairs that store. AppSettings::init starts loadAndFix once and keeps its future, so later
 * callers wait for the same load. Each value() goes through readSetting, which turns a failure
 * into the default or nothing, and each setItem goes through writeSetting, which turns a missing
 * store into a failed future. Both look the store up in loaded() on every call, so reads give
 * defaults and writes fail until init has placed it there.
 */
#include "app/config/setting_keys.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include <glib.h>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace tandrel::app {
namespace {

// `store` is filled before the fix-ups run, while `loading` completes only after them.
struct Loaded {
  std::shared_ptr<PreferencesStore> store;
  // Its presence, not that of `store`, keeps a second init from loading again.
  std::optional<async::SharedFuture<std::shared_ptr<PreferencesStore>>> loading;
};

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised.
Loaded& loaded() {
  static Loaded instance;
  return instance;
}

// Reads with `read`; on any failure logs it, starts removing the entry and
// gives nothing, so the caller falls back to the default.
template <class T, class Read>
std::optional<T> readSetting(std::string_view key, Read read) {
  // Taken outside the try so that the handler can still reach the store to remove the entry.
  auto store = loaded().store;
  try {
    // Lands in the handler below: a read before init is logged and gives nothing, but there is no
    // entry to remove.
    if (!store) throw async::StateError("The settings store is not loaded yet");
    // An absent key is an empty optional, not an exception, so it is neither logged nor removed.
    return read(*store, key);
  } catch (...) {
    matrix::Logs::instance().e(
        "Unable to fetch " + std::string(key) + " from storage. Removing entry...",
        matrix::describeException(std::current_exception()));
    // Not awaited, because reads are synchronous: the caller gets its result while the removal may
    // still be running.
    if (store) async::spawn(store->remove(std::string(key)));
    return std::nullopt;
  }
}

std::shared_ptr<PreferencesStore> requireStore() {
  auto store = loaded().store;
  if (!store) throw async::StateError("The settings store is not loaded yet");
  return store;
}

// Runs `write` before returning, which is why the setters' lambdas may capture their arguments by
// reference. Exceptions thrown on the way become a failed future, so callers have one kind of
// failure to handle.
template <class F>
async::Future<void> writeSetting(F write) {
  try {
    return write(*requireStore());
  } catch (...) {
    return async::Future<void>::error(std::current_exception());
  }
}

// A decimal number in text, as older versions stored the font size.
std::optional<double> parseDecimal(const std::string& text) {
  // g_strstrip works in place and returns the pointer it was given, so freeing `stripped` frees
  // the copy. " 1.2 " gives 1.2 in any locale; "1,2" stops at the comma and gives nothing.
  gchar* stripped = g_strstrip(g_strdup(text.c_str()));
  gchar* end = nullptr;
  const double value = g_ascii_strtod(stripped, &end);
  // Must be computed before g_free, since `end` points into the same buffer.
  const bool whole = *stripped != '\0' && end && *end == '\0';
  g_free(stripped);
  if (!whole || !std::isfinite(value)) return std::nullopt;
  return value;
}

async::Future<std::shared_ptr<PreferencesStore>> loadAndFix(std::filesystem::path file) {
  auto store = PreferencesStore::load(std::move(file));
  // Published before the first await, so settings can already be read while the fix-ups are
  // pending.
  loaded().store = store;

  const std::string fontSizeKey(AppSettings::fontSizeFactor.key());
  std::optional<std::string> fontSizeText;
  try {
    // Succeeds only for an entry held as text; one already stored as a number throws, which leaves
    // fontSizeText empty and skips the migration.
    fontSizeText = store->getString(fontSizeKey);
  } catch (const PreferenceTypeError&) {
  }
  if (fontSizeText) {
    matrix::Logs::instance().i("Migrate wrong datatype for fontSizeFactor!");
    co_await store->remove(fontSizeKey);
    // Text that is no number, such as "large", stays removed, and the setting then reads 1.0.
    if (auto factor = parseDecimal(*fontSizeText)) co_await store->setDouble(fontSizeKey, *factor);
  }

  // An entry of another type counts as missing and is overwritten below.
  auto holdsBool = [&](std::string_view key) {
    try {
      return store->getBool(key).has_value();
    } catch (const PreferenceTypeError&) {
      return false;
    }
  };
  // Writes true although the declared default is false; a stored false is a user's choice and
  // stays.
  if (!holdsBool(AppSettings::sendOnEnter.key())) {
    co_await store->setBool(std::string(AppSettings::sendOnEnter.key()), true);
  }
  if (!holdsBool(AppSettings::doubleTapToReact.key())) {
    co_await store->setBool(std::string(AppSettings::doubleTapToReact.key()), false);
  }
  co_return store;
}

}  // namespace

bool BoolSetting::value() const {
  return readSetting<bool>(key(), [](auto& s, auto k) { return s.getBool(k); }).value_or(defaultValue_);
}
async::Future<void> BoolSetting::setItem(bool value) const {
  return writeSetting([&](PreferencesStore& s) { return s.setBool(std::string(key()), value); });
}

std::optional<bool> NullableBoolSetting::value() const {
  return readSetting<bool>(key(), [](auto& s, auto k) { return s.getBool(k); });
}
async::Future<void> NullableBoolSetting::setItem(bool value) const {
  return writeSetting([&](PreferencesStore& s) { return s.setBool(std::string(key()), value); });
}

std::int64_t IntSetting::value() const {
  return readSetting<std::int64_t>(key(), [](auto& s, auto k) { return s.getInt(k); }).value_or(defaultValue_);
}
async::Future<void> IntSetting::setItem(std::int64_t value) const {
  return writeSetting([&](PreferencesStore& s) { return s.setInt(std::string(key()), value); });
}

double DoubleSetting::value() const {
  return readSetting<double>(key(), [](auto& s, auto k) { return s.getDouble(k); }).value_or(defaultValue());
}
async::Future<void> DoubleSetting::setItem(double value) const {
  return writeSetting([&](PreferencesStore& s) { return s.setDouble(std::string(key()), value); });
}

std::string StringSetting::value() const {
  return readSetting<std::string>(key(), [](auto& s, auto k) { return s.getString(k); })
      .value_or(std::string(defaultValue_));
}
async::Future<void> StringSetting::setItem(std::string value) const {
  return writeSetting([&](PreferencesStore& s) { return s.setString(std::string(key()), std::move(value)); });
}

std::vector<std::string> StringListSetting::value() const {
  return readSetting<std::vector<std::string>>(key(), [](auto& s, auto k) { return s.getStringList(k); })
      .value_or(defaultValue());
}
async::Future<void> StringListSetting::setItem(std::vector<std::string> value) const {
  return writeSetting(
      [&](PreferencesStore& s) { return s.setStringList(std::string(key()), std::move(value)); });
}

const std::array<AppSettings::Member, AppSettings::kCount>& AppSettings::members() {
  // Must list exactly kCount settings: a shorter list still compiles, but fills the rest with null
  // pointers that base() would dereference.
  static const std::array<Member, kCount> all = {
      &textMessageMaxLength, &messagePreviewMaxLines, &audioRecordingNumChannels,
      &audioRecordingAutoGain, &audioRecordingEchoCancel, &audioRecordingNoiseSuppress,
      &audioRecordingBitRate, &audioRecordingSamplingRate, &showNoGoogle,
      &unifiedPushRegistered, &unifiedPushEndpoint, &ntfyTopic,
      &pushNotificationsGatewayUrl, &pushNotificationsPusherFormat, &renderHtml,
      &fontSizeFactor, &hideRedactedEvents, &hideUnknownEvents,
      &autoplayImages, &sendTypingNotifications, &sendPublicReadReceipts,
      &swipeRightToLeftToReply, &sendOnEnter, &displayNavigationRail,
      &shareKeysWith, &noEncryptionWarningShown, &displayChatDetailsColumn,
      &applicationName, &defaultHomeserver, &colorSchemeSeedInt,
      &emojiSuggestionLocale, &enableSoftLogout, &enableMatrixNativeOIDC,
      &presetHomeserver, &welcomeText, &website,
      &logoUrl, &privacyPolicy, &tos,
      &sendTimelineEventTimeout, &webNotificationSound, &iosKeepAlive,
      &iosMessagesFromWebPush, &webPushOpenInApp, &chatFilter,
      &hideRoomsInSpaces, &showThumbnailsInTimeline, &doubleTapToReact,
      &doubleTapReaction, &benchmarksInLogs, &autoSendErrorReports,
      &knownErrorHashes, &checkForUpdates, &updateAttempt,
      &lastUpdateCheckDate, &fallbackLiveKitInstance,
  };
  return all;
}

const SettingBase& AppSettings::base(const Member& member) {
  // The explicit return type gives all alternatives one common type and returns the setting itself
  // instead of a sliced copy.
  return std::visit([](const auto* setting) -> const SettingBase& { return *setting; }, member);
}

async::Future<std::shared_ptr<PreferencesStore>> AppSettings::init() {
  return init(PreferencesStore::defaultPath());
}

async::Future<std::shared_ptr<PreferencesStore>> AppSettings::init(std::filesystem::path preferencesFile) {
  auto& state = loaded();
  // The path counts only in the call that starts the load; later ones ignore theirs until unload.
  if (!state.loading) state.loading = loadAndFix(std::move(preferencesFile)).share();
  // The future is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // frame, but captures would die with this temporary lambda.
  return [](async::SharedFuture<std::shared_ptr<PreferencesStore>> loading)
             -> async::Future<std::shared_ptr<PreferencesStore>> { co_return co_await loading; }(
                 *state.loading);
}

async::Future<void> AppSettings::reset() {
  auto store = requireStore();
  // Removes only the keys listed in members(); other entries in the store are kept.
  for (const auto& member : members()) co_await store->remove(std::string(base(member).key()));
  co_await init();
}

std::shared_ptr<PreferencesStore> AppSettings::store() { return loaded().store; }

// Drops only this reference and leaves the file alone; whoever still holds the shared pointer
// keeps the old store.
void AppSettings::unload() { loaded() = Loaded{}; }

}  // namespace tandrel::app
