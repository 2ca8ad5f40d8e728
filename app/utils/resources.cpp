/*
 * Registers the compiled-in GResource bundle.
 */
#include "app/utils/resources.hpp"

#include <gio/gio.h>

extern "C" void tandrel_app_register_resource(void);

namespace tandrel::app {

void registerResources() {
  // The initializer of a local static runs once, even when threads race to the first call.
  static const bool registered = [] {
    tandrel_app_register_resource();
    return true;
  }();
  (void)registered;
}

}  // namespace tandrel::app
