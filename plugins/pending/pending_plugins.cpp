/*
 * Gives a set of plug-in channels one shared answer until they have handlers of their own. Each
 * register function only passes its name to a common helper, which builds the channel and installs
 * the engine's "not implemented" handler there.
 */
#include "plugins/pending/pending_plugins.hpp"

#include "plugins/channel_names.hpp"

namespace tandrel::plugins {
namespace {

// The name must come from channel_names.hpp, since both ends derive the channel from it: kFileDrop
// becomes "tandrel/file_drop".
void answerNotImplemented(engine::PluginRegistrar& registrar, std::string_view name) {
  registrar.setMethodCallHandler(channelOf(name), &engine::notImplemented);
}

}  // namespace

// These functions are the definitions the linker finds for the plug-ins. When one gets a real
// implementation under the same function name, its line here has to go, or the program has two
// definitions.
void registerFileDropPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kFileDrop); }
void registerWebViewWindowPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kWebViewWindow); }
void registerAccentColorPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kAccentColor); }
void registerEmojiPickerPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kEmojiPicker); }
void registerFileDialogsPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kFileDialogs); }
void registerWebRtcMediaPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kWebRtcMedia); }
void registerHandyWindowPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kHandyWindow); }
void registerLiveKitNativePlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kLiveKitNative); }
void registerMpvLibrariesPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kMpvLibraries); }
void registerMpvVideoOutputPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kMpvVideoOutput); }
void registerImageClipboardPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kImageClipboard); }
void registerVoiceRecorderPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kVoiceRecorder); }
void registerScreenGeometryPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kScreenGeometry); }
void registerWindowManagementPlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kWindowManagement); }
void registerWindowRaisePlugin(engine::PluginRegistrar& r) { answerNotImplemented(r, kWindowRaise); }

}  // namespace tandrel::plugins
