#pragma once

#include <string>

namespace tandrel::app {

struct PlatformInfos {
  // The application name and the platform: "TandrelChat linux" by default.
  // Names the first account and the device.
  static std::string appDisplayName();
};

}  // namespace tandrel::app
