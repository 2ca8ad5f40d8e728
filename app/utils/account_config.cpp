/*
 * Reads, merges and resets the wallpaper settings stored in the account data. Reading is tolerant:
 * a value of the wrong type or range falls back on its own, without spoiling the others. An update
 * lays the given values over what is read and writes all three back, while a reset writes an empty
 * config without reading first.
 */
#include "app/utils/account_config.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/src/client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

// The pointer leads into the given object and holds only as long as that object does. Content that
// is no object gives null, like a missing key.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON floating-point number: an integer reads as missing.
std::optional<double> floatingPoint(const json* value) {
  if (!value || !value->is_number_float()) return std::nullopt;
  return value->get<double>();
}

async::Future<void> write(std::shared_ptr<matrix::Client> client, ApplicationAccountConfig config) {
  co_await client->setAccountData(client->userID.value_or(""), std::string(ApplicationAccountConfig::type),
                                  config.toJson());
}

}  // namespace

ApplicationAccountConfig ApplicationAccountConfig::fromJson(const json& object) {
  ApplicationAccountConfig config;
  if (const auto* url = member(object, "wallpaper_url"); url && url->is_string()) {
    try {
      // Only a whole address: a wallpaper is fetched from it.
      auto parsed = matrix::Uri::parse(url->get<std::string>());
      // Text without a scheme may still parse, as a relative address, and is dropped here; text
      // that does not parse leaves the address unset and the other settings are still read.
      if (!parsed.scheme().empty()) config.wallpaperUrl = std::move(parsed);
    } catch (const std::exception&) {
    }
  }
  const auto opacity = floatingPoint(member(object, "wallpaper_opacity"));
  // 0.5 stays 0.5, while 1.5, -0.1 and a missing value all become 1.0. The opacity is therefore
  // always set after reading.
  config.wallpaperOpacity = opacity && *opacity >= 0 && *opacity <= 1 ? *opacity : 1.0;
  config.wallpaperBlur = floatingPoint(member(object, "wallpaper_blur"));
  return config;
}

json ApplicationAccountConfig::toJson() const {
  // Both branches are wrapped in json because the conditional needs one common type.
  return {{"wallpaper_url", wallpaperUrl ? json(wallpaperUrl->toString()) : json(nullptr)},
          {"wallpaper_opacity", wallpaperOpacity ? json(*wallpaperOpacity) : json(nullptr)},
          {"wallpaper_blur", wallpaperBlur ? json(*wallpaperBlur) : json(nullptr)}};
}

ApplicationAccountConfig ApplicationAccountConfigExtension::applicationAccountConfig(const matrix::Client& client) {
  const auto found = client.accountData.find(std::string(ApplicationAccountConfig::type));
  return ApplicationAccountConfig::fromJson(found == client.accountData.end() ? json::object()
                                                                               : found->second.content);
}

async::Future<void> ApplicationAccountConfigExtension::updateApplicationAccountConfig(
    std::shared_ptr<matrix::Client> client, ApplicationAccountConfig config) {
  // Since none means "keep", this cannot clear a setting. With nothing stored, a config that sets
  // just a blur of 2.0 writes a null address, opacity 1.0 and blur 2.0.
  auto current = applicationAccountConfig(*client);
  if (config.wallpaperUrl) current.wallpaperUrl = std::move(config.wallpaperUrl);
  if (config.wallpaperOpacity) current.wallpaperOpacity = config.wallpaperOpacity;
  if (config.wallpaperBlur) current.wallpaperBlur = config.wallpaperBlur;
  co_await write(std::move(client), std::move(current));
}

async::Future<void> ApplicationAccountConfigExtension::setApplicationAccountConfig(
    std::shared_ptr<matrix::Client> client) {
  co_await write(std::move(client), ApplicationAccountConfig{});
}

}  // namespace tandrel::app
