/*
 * Builds the display name from the configured application name and reports the version set at
 * build time through TANDREL_VERSION.
 */
#include "app/utils/platform_infos.hpp"

#include "app/config/setting_keys.hpp"

namespace tandrel::app {

std::string PlatformInfos::appDisplayName() {
  return AppSettings::applicationName.value() + " linux";
}

std::string PlatformInfos::getVersion() {
  const std::string version = TANDREL_VERSION;
  return version.empty() ? "Unknown" : version;
}

}  // namespace tandrel::app
