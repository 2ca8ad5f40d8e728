#pragma once

#include <string>

namespace tandrel::app {

struct PlatformInfos {
  // The application name and the platform: "TandrelChat linux" by default.
  // Names the first account and the device.
  static std::string appDisplayName();
  // The program's version, or "Unknown" when the build does not say.
  static std::string getVersion();
};

}  // namespace tandrel::app
