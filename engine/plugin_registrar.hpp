#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/messenger.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::engine {

// What one native plug-in is given when it registers: its channels and the
// view it serves. The channels it installs stay installed for as long as the
// registrar lives (the registry keeps it).
class PluginRegistrar {
 public:
  PluginRegistrar(std::string pluginName, Messenger& messenger, Gtk::Widget* view);
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  const std::string& pluginName() const { return pluginName_; }
  Messenger& messenger() const { return *messenger_; }
  // The view the plug-in serves; null when there is none (headless use).
  Gtk::Widget* view() const { return view_; }

  void setMethodCallHandler(const std::string& channel, MethodHandler handler);

 private:
  std::string pluginName_;
  Messenger* messenger_;
  Gtk::Widget* view_;
  std::vector<HandlerRegistration> registrations_;
};

// Hands out one registrar per plug-in name.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  virtual std::shared_ptr<PluginRegistrar> registrarForPlugin(std::string_view pluginName) = 0;
};

}  // namespace tandrel::engine
