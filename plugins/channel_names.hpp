#pragma once

// The channels of the native plug-ins: the contract between the application
// code and the plug-ins, shared by both ends. Each plug-in is registered under
// its name and answers on "tandrel/" followed by that name.

#include <string>
#include <string_view>

namespace tandrel::plugins {

inline constexpr std::string_view kFileDrop = "file_drop";
inline constexpr std::string_view kWebViewWindow = "web_view_window";
inline constexpr std::string_view kAccentColor = "accent_color";
inline constexpr std::string_view kEmojiPicker = "emoji_picker";
inline constexpr std::string_view kFileDialogs = "file_dialogs";
inline constexpr std::string_view kSecureStorage = "secure_storage";
inline constexpr std::string_view kWebRtcMedia = "webrtc_media";
inline constexpr std::string_view kHandyWindow = "handy_window";
inline constexpr std::string_view kLiveKitNative = "livekit_native";
inline constexpr std::string_view kMpvLibraries = "mpv_libraries";
inline constexpr std::string_view kMpvVideoOutput = "mpv_video_output";
inline constexpr std::string_view kImageClipboard = "image_clipboard";
inline constexpr std::string_view kVoiceRecorder = "voice_recorder";
inline constexpr std::string_view kScreenGeometry = "screen_geometry";
inline constexpr std::string_view kUrlLaunching = "url_launching";
inline constexpr std::string_view kWindowManagement = "window_management";
inline constexpr std::string_view kWindowRaise = "window_raise";

inline std::string channelOf(std::string_view pluginName) {
  return "tandrel/" + std::string(pluginName);
}

}  // namespace tandrel::plugins
