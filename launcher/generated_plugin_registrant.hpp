#pragma once

#include <array>
#include <string_view>

#include "engine/plugin_registrar.hpp"

namespace tandrel::launcher {

struct PluginEntry {
  std::string_view name;
  void (*registerWith)(engine::PluginRegistrar& registrar);
};

// Every native plug-in, in the order they are registered.
const std::array<PluginEntry, 17>& nativePlugins();

// Registers each plug-in, in order, with a registrar asked for by its name.
void registerPlugins(engine::PluginRegistry& registry);

}  // namespace tandrel::launcher
