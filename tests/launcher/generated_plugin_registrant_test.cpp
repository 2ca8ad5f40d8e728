/*
 * Runs registerPlugins against a registry that records what it is asked for, then checks the order
 * of the names, the channel "tandrel/" plus the name for each plug-in, and that the channels close
 * once the registrars are released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/messenger.hpp"
#include "launcher/generated_plugin_registrant.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::launcher {
namespace {

class RecordingRegistry : public engine::PluginRegistry {
 public:
  // Makes a new registrar for each request, all on the one messenger, so that a single object can
  // be asked about every channel. The name is copied, since the view may not outlive the call.
  std::shared_ptr<engine::PluginRegistrar> registrarForPlugin(std::string_view name) override {
    names.emplace_back(name);
    auto registrar = std::make_shared<engine::PluginRegistrar>(std::string(name), messenger, nullptr);
    kept.push_back(registrar);
    return registrar;
  }
  engine::Messenger messenger;
  std::vector<std::string> names;
  // Keeps the registrars alive after registerPlugins returns. Being declared last, it is destroyed
  // first, while the messenger still exists.
  std::vector<std::shared_ptr<engine::PluginRegistrar>> kept;
};

TEST(GeneratedPluginRegistrantTest, RegistersEveryPluginInOrderOnItsOwnChannel) {
  RecordingRegistry registry;
  registerPlugins(registry);
  const std::vector<std::string> expected = {
      "file_drop",         "web_view_window", "accent_color",    "emoji_picker",
      "file_dialogs",      "secure_storage",  "webrtc_media",    "handy_window",
      "livekit_native",    "mpv_libraries",   "mpv_video_output", "image_clipboard",
      "voice_recorder",    "screen_geometry", "url_launching",   "window_management",
      "window_raise",
  };
  EXPECT_EQ(registry.names, expected);
  for (const auto& name : expected) {
    EXPECT_TRUE(registry.messenger.hasHandler("tandrel/" + name)) << name;
  }
  // A plug-in still to be written says so.
  EXPECT_THROW(testing::runUntilComplete(registry.messenger.invoke("tandrel/file_dialogs", "open")),
               engine::MethodNotImplementedException);

  // The channels go with their registrars.
  registry.kept.clear();
  for (const auto& name : expected) EXPECT_FALSE(registry.messenger.hasHandler("tandrel/" + name));
}

}  // namespace
}  // namespace tandrel::launcher
