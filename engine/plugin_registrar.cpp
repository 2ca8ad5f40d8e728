/*
 * Installs a plug-in's handlers and collects their registrations, because a registration that was
 * dropped here would take its handler out again at once.
 */
#include "engine/plugin_registrar.hpp"

#include <utility>

namespace tandrel::engine {

PluginRegistrar::PluginRegistrar(std::string pluginName, Messenger& messenger, Gtk::Widget* view)
    : pluginName_(std::move(pluginName)), messenger_(&messenger), view_(view) {}

void PluginRegistrar::setMethodCallHandler(const std::string& channel, MethodHandler handler) {
  registrations_.push_back(messenger_->setHandler(channel, std::move(handler)));
}

}  // namespace tandrel::engine
