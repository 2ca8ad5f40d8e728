/*
 * Holds the theme mode and primary colour and keeps them in step with the preferences store. The
 * public calls hand over to static coroutines, which obtain the store, read or write it, then
 * update the fields and emit changed_. A stored colour wins over the one derived from the
 * desktop's accent, which is never written to the store.
 */
#include "app/widgets/theme_controller.hpp"

#include <array>
#include <string>
#include <utility>

#include "app/config/setting_keys.hpp"
#include "app/utils/color/color_scheme.hpp"

namespace tandrel::app {
namespace {

// These texts are what the store holds, read in both directions; with one renamed, a mode saved
// under the old text would no longer be recognised.
constexpr std::array<std::pair<ThemeMode, std::string_view>, 3> kModeNames{{
    {ThemeMode::system, "system"},
    {ThemeMode::light, "light"},
    {ThemeMode::dark, "dark"},
}};

}  // namespace

std::string_view name(ThemeMode mode) {
  for (const auto& [m, text] : kModeNames) {
    if (m == mode) return text;
  }
  return "system";
}

std::optional<ThemeMode> themeModeFromName(std::string_view text) {
  for (const auto& [m, modeName] : kModeNames) {
    if (modeName == text) return m;
  }
  return std::nullopt;
}

std::shared_ptr<ThemeController> ThemeController::create(ObtainStore obtainStore) {
  if (!obtainStore) obtainStore = [] { return AppSettings::init(); };
  return std::make_shared<ThemeController>(std::move(obtainStore));
}

ThemeController::ThemeController(ObtainStore obtainStore) : obtainStore_(std::move(obtainStore)) {}

async::Future<std::shared_ptr<PreferencesStore>> ThemeController::store() {
  // The coroutines set store_ once they have it, so later calls skip the obtaining step.
  if (store_) return async::Future<std::shared_ptr<PreferencesStore>>::value(store_);
  return obtainStore_();
}

std::optional<Color> ThemeController::primaryColor() const {
  return primaryColor_ ? primaryColor_ : accentPrimary_;
}

void ThemeController::setSystemAccentColor(std::optional<Color> accent) {
  std::optional<Color> primary;
  if (accent) {
    primary = Color::fromArgb(color::rainbowScheme(hexValue(*accent), color::Brightness::light).primary);
  }
  // Compares the derived colours, so two accents that lead to the same primary cause no signal.
  if (primary == accentPrimary_) return;
  accentPrimary_ = primary;
  // The accent only shows while no colour is stored.
  if (!primaryColor_) changed_.emit();
}

async::Future<void> ThemeController::load() {
  // loading_ is kept after it completes, so a later call reads nothing again.
  if (!loading_) loading_ = runLoad(shared_from_this()).share();
  // Every caller waits for the one load.
  return [](async::SharedFuture<void> loading) -> async::Future<void> { co_await loading; }(*loading_);
}

// Holds self by value, so the controller lives until the coroutine ends, even if its last other
// owner lets go during an await.
async::Future<void> ThemeController::runLoad(std::shared_ptr<ThemeController> self) {
  auto store = co_await self->store();
  self->store_ = store;
  std::optional<std::string> mode;
  std::optional<std::int64_t> color;
  // A value of another type counts as absent; nothing is written back.
  try {
    mode = store->getString(kThemeModeKey);
  } catch (const PreferenceTypeError&) {
  }
  try {
    color = store->getInt(kPrimaryColorKey);
  } catch (const PreferenceTypeError&) {
  }
  // A text outside the table counts as no stored mode, just like an absent key.
  self->themeMode_ = mode ? themeModeFromName(*mode) : std::nullopt;
  // The cast keeps the low 32 bits, so a stored -1 and 4294967295 both give 0xFFFFFFFF.
  self->primaryColor_ =
      color ? std::optional(Color::fromArgb(static_cast<std::uint32_t>(*color))) : std::nullopt;
  self->changed_.emit();
}

async::Future<void> ThemeController::setThemeMode(ThemeMode mode) {
  return runSetThemeMode(shared_from_this(), mode);
}

async::Future<void> ThemeController::runSetThemeMode(std::shared_ptr<ThemeController> self, ThemeMode mode) {
  auto store = co_await self->store();
  self->store_ = store;
  // Written before the field changes: if the write throws, the old mode stays and nothing is
  // signalled.
  co_await store->setString(std::string(kThemeModeKey), std::string(name(mode)));
  self->themeMode_ = mode;
  self->changed_.emit();
}

async::Future<void> ThemeController::setPrimaryColor(std::optional<Color> color) {
  return runSetPrimaryColor(shared_from_this(), color);
}

async::Future<void> ThemeController::runSetPrimaryColor(std::shared_ptr<ThemeController> self,
                                                        std::optional<Color> color) {
  auto store = co_await self->store();
  self->store_ = store;
  if (color) {
    co_await store->setInt(std::string(kPrimaryColorKey), hexValue(*color));
  } else {
    // No colour is stored as a missing key, and primaryColor then falls back to the accent.
    co_await store->remove(std::string(kPrimaryColorKey));
  }
  self->primaryColor_ = color;
  self->changed_.emit();
}

}  // namespace tandrel::app
