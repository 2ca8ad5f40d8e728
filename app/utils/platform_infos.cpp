#include "app/utils/platform_infos.hpp"

#include "app/config/setting_keys.hpp"

namespace tandrel::app {

std::string PlatformInfos::appDisplayName() {
  return AppSettings::applicationName.value() + " linux";
}

}  // namespace tandrel::app
