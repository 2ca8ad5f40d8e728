/*
 * Opens a URI with the desktop's default application and reports the outcome through a future. The
 * text is validated first, then GIO launches it asynchronously, and the callback maps the result
 * to true, false or an error.
 */
#include "plugins/url_launching/url_launching_plugin.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>
#include <string>

#include "plugins/channel_names.hpp"
#include "plugins/plugin_arguments.hpp"

namespace tandrel::plugins {
namespace {

using nlohmann::json;

// Carries the completer to the C callback, which takes ownership and deletes it.
struct Pending {
  async::Completer<json> completer;
};

async::Future<json> launch(const std::string& url) {
  GError* error = nullptr;
  // A relative text such as "example.org" has no scheme and fails here, before any launch is
  // tried.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error)) {
    g_error_free(error);
    return async::Future<json>::error(engine::ChannelException("bad_arguments", "Not a valid URI"));
  }
  auto* pending = new Pending();
  auto answer = pending->completer.future();
  // With a display, the launch carries startup notification and the display.
  GdkDisplay* display = gdk_display_get_default();
  GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_app_info_launch_default_for_uri_async(
      url.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> done(static_cast<Pending*>(data));
        GError* failure = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &failure)) {
          // GIO reports a missing handler as NOT_SUPPORTED; that is an ordinary answer, not an
          // exception. g_error_matches accepts a null error and gives false, so the last branch
          // has to allow for one.
          done->completer.complete(true);
        } else if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
          g_error_free(failure);
          done->completer.complete(false);
        } else {
          // The message is copied because freeing the error frees its text.
          const std::string message = failure ? failure->message : "Unknown failure";
          if (failure) g_error_free(failure);
          done->completer.completeError(engine::ChannelException("launch_failed", message));
        }
      },
      pending);
  // GDK returned a new reference to the context, so this function gives it up.
  if (context) g_object_unref(context);
  return answer;
}

async::Future<json> handle(const engine::MethodCall& call) {
  if (call.method == "launch") return launch(textArgument(call, "url"));
  return engine::notImplemented(call);
}

}  // namespace

void registerUrlLaunchingPlugin(engine::PluginRegistrar& registrar) {
  registrar.setMethodCallHandler(channelOf(kUrlLaunching), &handle);
}

}  // namespace tandrel::plugins
