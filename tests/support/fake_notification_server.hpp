#pragma once

// A freedesktop notification server on the session bus of the test session,
// owning org.freedesktop.Notifications. libnotify waits for its answers on
// the test's main loop, so the fake answers from a thread of its own on a
// bus connection of its own; the test reads what it was sent and clicks
// through it. One such test at a time: the name is the bus's.
//
//   FakeNotificationServer server;
//   ... the program shows a notification ...
//   testing::runUntil([&] { return server.shown().size() == 1; });
//   server.click(server.shown()[0].id);            // the default action
//   server.click(server.shown()[0].id, "mute");    // a button

#include <glib.h>
#include <gio/gio.h>

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel::testing {

class FakeNotificationServer {
 public:
  struct Notification {
    std::uint32_t id = 0;
    // What the call replaced: 0 for a new one.
    std::uint32_t replacesId = 0;
    std::string summary;
    std::string body;
    // Action key and label, in order.
    std::vector<std::pair<std::string, std::string>> actions;
    std::string soundName;
  };

  // `capabilities`: what GetCapabilities answers.
  explicit FakeNotificationServer(std::vector<std::string> capabilities = {"actions", "body", "body-markup"});
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Every Notify call, in order.
  std::vector<Notification> notified() const;
  // What is on screen now, by id.
  std::vector<Notification> shown() const;
  // The ids CloseNotification was called with, in order.
  std::vector<std::uint32_t> closed() const;

  // The user clicked the notification ("default") or one of its buttons.
  void click(std::uint32_t id, const std::string& action = "default");

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  void run();

  std::vector<std::string> capabilities_;
  mutable std::mutex mutex_;
  std::vector<Notification> notified_;
  std::vector<Notification> shown_;
  std::vector<std::uint32_t> closed_;
  std::uint32_t nextId_ = 1;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
  std::condition_variable_any readyChanged_;
};

}  // namespace tandrel::testing
