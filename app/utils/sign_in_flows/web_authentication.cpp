/*
 * Catches the browser's return from a sign-in with a short-lived local HTTP server. Each call to
 * authenticate builds one shared Wait, starts listening, and only then opens the browser; the
 * static request handler, the timer and the drop callback all act on that Wait. The first accepted
 * request or the time-out completes the future, and the handler turns down whatever comes after
 * completion. Server callbacks hold a raw pointer to the Wait, so its handler has to be removed
 * before the Wait goes away, which close and the destructor see to.
 */
#include "app/utils/sign_in_flows/web_authentication.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <optional>

#include "engine/messenger.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

// One wait for a redirect: the listener, the time-out and the caller's
// future. Whatever ends it first (the redirect, the time-out, a caller who
// stops waiting) closes the listener; the accepted request's answer is
// still written whole, since the server lives until its message is done.
struct Wait : std::enable_shared_from_this<Wait> {
  WebAuthenticationRequest request;
  std::string path;
  async::Completer<std::string> completer;
  // An owned reference, null once the listener was closed or its shutdown was handed to the idle
  // callback in handle.
  SoupServer* server = nullptr;
  async::Timer timeout;
  std::function<void()> raiseWindow;

  ~Wait() { close(); }

  // May be called repeatedly: the null check makes later calls only cancel the timer. The handler
  // is removed before the server is let go, because another reference may keep the server alive
  // after this Wait is gone.
  void close() {
    timeout.cancel();
    if (!server) return;
    soup_server_remove_handler(server, nullptr);
    soup_server_disconnect(server);
    g_object_unref(server);
    server = nullptr;
  }

  bool accepts(SoupServerMessage* message) const {
    if (g_strcmp0(soup_server_message_get_method(message), "GET") != 0) return false;
    GUri* uri = soup_server_message_get_uri(message);
    if (g_strcmp0(g_uri_get_path(uri), path.c_str()) != 0) return false;
    const char* query = g_uri_get_query(uri);
    if (!query) return false;
    // The bare query is given a dummy scheme so the URI parser can split and decode it:
    // "nonce=abc" is parsed as "x:?nonce=abc".
    const auto parameters = matrix::Uri::parse(std::string("x:?") + query).queryParameters();
    for (const auto& [key, value] : parameters) {
      // The first parameter with the expected name decides; a later duplicate with the right value
      // does not rescue a wrong first one.
      if (key == request.expectedQuery.first) return value == request.expectedQuery.second;
    }
    return false;
  }

  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    auto& wait = *static_cast<Wait*>(data);
    // A completed wait refuses even a matching request, so the completer is never completed twice
    // from here.
    if (wait.completer.isCompleted() || !wait.accepts(message)) {
      Logs::instance().w("The sign-in listener refused a request it does not wait for");
      soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
      soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "Not found", 9);
      return;
    }
    const auto& page = LoopbackWebAuthentication::landingPage();
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
    // GLib allocates this string, so it is copied and freed at once. It holds the full request
    // address, query included, which is what the caller reads its results from.
    char* address = g_uri_to_string(soup_server_message_get_uri(message));
    std::string redirect = address;
    g_free(address);
    // The listener goes once its answer is out; nothing else is taken meanwhile.
    g_signal_connect_data(message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer server) {
                            // Disconnecting is put off to an idle callback so that it does not run
                            // inside the message's own signal. The server reference taken for the
                            // signal passes on to the idle source, which drops it when it is
                            // removed.
                            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer s) {
                                              soup_server_disconnect(static_cast<SoupServer*>(s));
                                              return G_SOURCE_REMOVE;
                                            }, server, g_object_unref);
                          }),
                          g_object_ref(wait.server), nullptr, G_CONNECT_DEFAULT);
    // Keeps the Wait alive to the end of this function, since raising the window or completing the
    // future can run code that lets go of the other owners.
    auto self = wait.shared_from_this();
    wait.timeout.cancel();
    soup_server_remove_handler(wait.server, nullptr);
    g_object_unref(wait.server);
    // With the pointer cleared, a later close or the destructor leaves the server to the idle
    // callback and does not unref it a second time.
    wait.server = nullptr;
    if (wait.raiseWindow) wait.raiseWindow();
    wait.completer.complete(std::move(redirect));
  }
};

}  // namespace

WebAuthentication::~WebAuthentication() = default;

LoopbackWebAuthentication::LoopbackWebAuthentication(OpenInBrowser openInBrowser, std::function<void()> raiseWindow)
    : openInBrowser_(std::move(openInBrowser)), raiseWindow_(std::move(raiseWindow)) {}

const std::string& LoopbackWebAuthentication::landingPage() {
  static const std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Access Granted</title>\n"
      "<script>setTimeout(function() { window.close(); }, 1);</script>\n</head>\n"
      "<body style=\"text-align: center;\">\n<p>This page should automatically close.<br>\n"
      "You may also close this page manually now.</p>\n</body>\n</html>\n";
  return page;
}

async::Future<void> LoopbackWebAuthentication::openWithDesktop(std::string url) {
  async::Completer<void> completer;
  auto done = completer.future();
  // The C callback can carry only a plain pointer, so a copy of the completer goes on the heap;
  // the callback takes it into a unique_ptr, which frees it on success and failure alike.
  auto* slot = new async::Completer<void>(completer);
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<async::Completer<void>> completer(static_cast<async::Completer<void>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          completer->complete();
        } else {
          const std::string message = error->message;
          g_error_free(error);
          completer->completeError(std::runtime_error("Unable to open the web browser: " + message));
        }
      },
      slot);
  co_await std::move(done);
}

async::Future<std::string> LoopbackWebAuthentication::authenticate(WebAuthenticationRequest request) {
  const auto redirect = matrix::Uri::parse(request.redirectUrl);
  auto wait = std::make_shared<Wait>();
  // A redirect address without a path is requested by browsers as "/", so that is the path to
  // compare with.
  wait->path = redirect.path().empty() ? "/" : redirect.path();
  wait->request = std::move(request);
  wait->raiseWindow = raiseWindow_;
  wait->server = soup_server_new("server-header", nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(wait->server, static_cast<guint>(redirect.port().value_or(80)),
                                SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("Unable to listen for the sign-in's redirect: " + message);
  }
  soup_server_add_handler(wait->server, nullptr, &Wait::handle, wait.get(), nullptr);

  auto result = wait->completer.future();
  // The timer and the completer belong to the Wait, so their callbacks hold it weakly; a strong
  // pointer would make the Wait keep itself alive.
  std::weak_ptr<Wait> weak = wait;
  wait->timeout = async::Timer(wait->request.timeout, [weak] {
    auto w = weak.lock();
    if (!w || w->completer.isCompleted()) return;
    // The listener closes before the error is delivered, so the port is no longer listened on when
    // the caller resumes and perhaps tries again.
    w->close();
    w->completer.completeError(engine::ChannelException("CANCELED", "User canceled login"));
  });
  // The caller's page closed: nobody waits, so nothing listens either.
  wait->completer.onDropped([weak] {
    if (auto w = weak.lock()) w->close();
  });

  // The listener is already up here, so even an immediate redirect finds it. If opening the
  // browser fails, the exception unwinds this frame and the Wait closes the listener.
  co_await openInBrowser_(wait->request.url);
  // The wait lives in this frame until its redirect or its time-out.
  co_return co_await std::move(result);
}

}  // namespace tandrel::app
