#pragma once

#include "engine/plugin_registrar.hpp"

namespace tandrel::plugins {

// Hands addresses to the desktop's default handler. Method:
//   "launch" {"url"}: true when a handler took it, false when the desktop has
//   no handler for it. An address that is not a URI answers a
//   ChannelException "bad_arguments"; other failures "launch_failed".
void registerUrlLaunchingPlugin(engine::PluginRegistrar& registrar);

}  // namespace tandrel::plugins
