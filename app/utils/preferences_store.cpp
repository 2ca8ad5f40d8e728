/*
 * Keeps the preferences as one JSON object in memory and mirrors it to a file. load() fills the
 * object once; the typed getters look a key up through find() and check the stored type before
 * converting. A setter changes the object and calls write(), which queues a completer and starts a
 * background write unless one is running. The values, the queue and the flag have no lock, so
 * calls must not overlap on different threads; the background task works on its own copy of path
 * and text.
 */
#include "app/utils/preferences_store.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cmath>
#include <limits>
#include <utility>

#include "app/utils/private_files.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

const char* typeName(const json& value) { return value.type_name(); }

PreferenceTypeError typeError(std::string_view key, std::string_view wanted, const json& value) {
  return PreferenceTypeError("The preference \"" + std::string(key) + "\" holds " +
                             typeName(value) + ", not " + std::string(wanted));
}

// Moves an unreadable file out of the way, to a name that is not taken.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path) {
  GDateTime* now = g_date_time_new_now_local();
  gchar* stamp = g_date_time_format(now, "%Y%m%d-%H%M%S");
  g_date_time_unref(now);
  const std::string base = path.string() + ".unreadable-" + stamp;
  g_free(stamp);
  // The stamp counts whole seconds, so a second file set aside within the same second gets "-1",
  // the next "-2".
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (g_file_test(aside.c_str(), G_FILE_TEST_EXISTS)) continue;
    if (g_rename(path.c_str(), aside.c_str()) == 0) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path PreferencesStore::defaultPath() {
  return std::filesystem::path(g_get_user_data_dir()) / "net.vemko.tandrelchat" / "preferences.json";
}

std::shared_ptr<PreferencesStore> PreferencesStore::load(std::filesystem::path path) {
  auto& logs = matrix::Logs::instance();
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  json values = json::object();
  std::optional<std::string> problem;
  if (g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    // Without exceptions, bad syntax yields a discarded value. That is no object either, so the
    // one test below catches both broken text and valid JSON of another kind, such as `[1]`.
    auto parsed = json::parse(contents, contents + length, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values = std::move(parsed);
    } else {
      problem = parsed.is_discarded() ? "it is not valid JSON" : "it does not hold a JSON object";
    }
    g_free(contents);
  } else {
    // A missing file is the normal first start. Other errors, such as a refused permission, count
    // as a problem and lead to setting the file aside.
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) problem = error->message;
    g_error_free(error);
  }
  if (problem) {
    // Never overwrite what could not be read: the user may want it back.
    if (auto aside = setAside(path)) {
      logs.e("Unable to read the preferences file " + path.string() +
                 "; starting with default settings. The unreadable file is kept as " +
                 aside->string(),
             *problem);
    } else {
      logs.e("Unable to read the preferences file " + path.string() +
                 " and unable to move it aside; starting with default settings",
             *problem);
    }
  }
  // The store must be owned by a shared_ptr, because startWriting() calls shared_from_this().
  return std::make_shared<PreferencesStore>(std::move(path), std::move(values));
}

PreferencesStore::PreferencesStore(std::filesystem::path path, json values)
    : path_(std::move(path)), values_(std::move(values)) {}

const json* PreferencesStore::find(std::string_view key) const {
  // The pointer leads into values_, so use it before the key is changed or removed.
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

std::optional<bool> PreferencesStore::getBool(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw typeError(key, "a bool", *value);
  return value->get<bool>();
}

std::optional<std::int64_t> PreferencesStore::getInt(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::nullopt;
  // The JSON library counts unsigned numbers as integers too, and converting 9223372036854775808
  // would wrap to a negative value. The range is therefore tested before the general integer test.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw typeError(key, "an int", *value);
  }
  if (!value->is_number_integer()) throw typeError(key, "an int", *value);
  return value->get<std::int64_t>();
}

std::optional<double> PreferencesStore::getDouble(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::nullopt;
  // An integer is refused: `1` in the file throws, `1.0` reads. A stored 1.0 is written as `1.0`,
  // so it keeps its type across restarts.
  if (!value->is_number_float()) throw typeError(key, "a double", *value);
  return value->get<double>();
}

std::optional<std::string> PreferencesStore::getString(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw typeError(key, "a string", *value);
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(std::string_view key) const {
  const json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw typeError(key, "a list of strings", *value);
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const auto& item : *value) {
    // One item of another type fails the whole read. An empty array gives an empty list, unlike an
    // absent key.
    if (!item.is_string()) throw typeError(key, "a list of strings", *value);
    list.push_back(item.get<std::string>());
  }
  return list;
}

bool PreferencesStore::containsKey(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> PreferencesStore::getKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_.items()) keys.push_back(key);
  return keys;
}

async::Future<void> PreferencesStore::setBool(std::string key, bool value) {
  // Assignment replaces an older value whatever its type, so setting never raises a type error.
  values_[std::move(key)] = value;
  return write();
}

async::Future<void> PreferencesStore::setInt(std::string key, std::int64_t value) {
  values_[std::move(key)] = value;
  return write();
}

async::Future<void> PreferencesStore::setDouble(std::string key, double value) {
  // JSON output would turn NaN or infinity into null, and the next start would then meet a type
  // error. Refusing first leaves the old value in place.
  if (!std::isfinite(value)) {
    return async::Future<void>::error(
        std::invalid_argument("The preference \"" + key + "\" can only hold a finite number"));
  }
  values_[std::move(key)] = value;
  return write();
}

async::Future<void> PreferencesStore::setString(std::string key, std::string value) {
  values_[std::move(key)] = std::move(value);
  return write();
}

async::Future<void> PreferencesStore::setStringList(std::string key, std::vector<std::string> value) {
  values_[std::move(key)] = std::move(value);
  return write();
}

async::Future<void> PreferencesStore::remove(std::string key) {
  values_.erase(key);
  return write();
}

async::Future<void> PreferencesStore::write() {
  async::Completer<void> completer;
  // Queued before the write starts, because startWriting() takes the queue as its batch. If A
  // starts a write and B and C change meanwhile, both wait here for the second write.
  waiting_.push_back(completer);
  if (!writing_) startWriting();
  return completer.future();
}

// One write at a time, each of the whole current state; changes made while a
// write runs go together into the next, so the file always ends with the
// latest state.
void PreferencesStore::startWriting() {
  writing_ = true;
  auto batch = std::move(waiting_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  waiting_.clear();
  // The text is made before the task starts, so later setters cannot alter what is being written.
  // Invalid UTF-8 is replaced instead of making dump() throw.
  auto text = values_.dump(2, ' ', false, json::error_handler_t::replace);
  auto done = async::runInBackground(
      [path = path_, text = std::move(text)] { writeFileReplacing(path, text, kPrivateFileMode); });
  // Holding `self` keeps the store alive until the write and any queued after it have ended.
  std::move(done).onComplete([self = shared_from_this(),
                              batch = std::move(batch)](async::Future<void> result) {
    // writing_ is still true here, so a setter called from a completion joins the queue instead of
    // starting a second write; the check below then picks it up.
    for (const auto& completer : batch) async::completeFrom(completer, result);
    self->writing_ = false;
    if (!self->waiting_.empty()) self->startWriting();
  });
}

}  // namespace tandrel::app
