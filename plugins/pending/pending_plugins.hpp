#pragma once

// Plug-ins whose native side is still to be written: each registers its
// channel, which answers every method with "not implemented", so the
// application code gets a clear error instead of silence.

#include "engine/plugin_registrar.hpp"

namespace tandrel::plugins {

void registerFileDropPlugin(engine::PluginRegistrar& registrar);
void registerWebViewWindowPlugin(engine::PluginRegistrar& registrar);
void registerAccentColorPlugin(engine::PluginRegistrar& registrar);
void registerEmojiPickerPlugin(engine::PluginRegistrar& registrar);
void registerFileDialogsPlugin(engine::PluginRegistrar& registrar);
void registerWebRtcMediaPlugin(engine::PluginRegistrar& registrar);
void registerHandyWindowPlugin(engine::PluginRegistrar& registrar);
void registerLiveKitNativePlugin(engine::PluginRegistrar& registrar);
void registerMpvLibrariesPlugin(engine::PluginRegistrar& registrar);
void registerMpvVideoOutputPlugin(engine::PluginRegistrar& registrar);
void registerImageClipboardPlugin(engine::PluginRegistrar& registrar);
void registerVoiceRecorderPlugin(engine::PluginRegistrar& registrar);
void registerScreenGeometryPlugin(engine::PluginRegistrar& registrar);
void registerWindowManagementPlugin(engine::PluginRegistrar& registrar);
void registerWindowRaisePlugin(engine::PluginRegistrar& registrar);

}  // namespace tandrel::plugins
