/*
 * Holds the fixed table that pairs each plug-in's channel name with its registration function, and
 * walks it to hand each function a registrar obtained under that name. A new plug-in needs a row
 * here and a larger array size in the header as well.
 */
#include "launcher/generated_plugin_registrant.hpp"

#include "plugins/channel_names.hpp"
#include "plugins/pending/pending_plugins.hpp"
#include "plugins/secure_storage/secure_storage_plugin.hpp"
#include "plugins/url_launching/url_launching_plugin.hpp"

namespace tandrel::launcher {

const std::array<PluginEntry, 17>& nativePlugins() {
  using namespace tandrel::plugins;
  // Built on the first call and kept until exit, so the returned reference stays valid. A missing
  // row would still compile and leave a null function pointer for registerPlugins to call.
  static const std::array<PluginEntry, 17> table = {{
      {kFileDrop, &registerFileDropPlugin},
      {kWebViewWindow, &registerWebViewWindowPlugin},
      {kAccentColor, &registerAccentColorPlugin},
      {kEmojiPicker, &registerEmojiPickerPlugin},
      {kFileDialogs, &registerFileDialogsPlugin},
      {kSecureStorage, &registerSecureStoragePlugin},
      {kWebRtcMedia, &registerWebRtcMediaPlugin},
      {kHandyWindow, &registerHandyWindowPlugin},
      {kLiveKitNative, &registerLiveKitNativePlugin},
      {kMpvLibraries, &registerMpvLibrariesPlugin},
      {kMpvVideoOutput, &registerMpvVideoOutputPlugin},
      {kImageClipboard, &registerImageClipboardPlugin},
      {kVoiceRecorder, &registerVoiceRecorderPlugin},
      {kScreenGeometry, &registerScreenGeometryPlugin},
      {kUrlLaunching, &registerUrlLaunchingPlugin},
      {kWindowManagement, &registerWindowManagementPlugin},
      {kWindowRaise, &registerWindowRaisePlugin},
  }};
  return table;
}

// An exception from one plug-in ends the loop, leaving those after it unregistered.
void registerPlugins(engine::PluginRegistry& registry) {
  for (const auto& plugin : nativePlugins()) {
    auto registrar = registry.registrarForPlugin(plugin.name);
    plugin.registerWith(*registrar);
  }  // the registry keeps the registrar; ours is released here
}

}  // namespace tandrel::launcher
