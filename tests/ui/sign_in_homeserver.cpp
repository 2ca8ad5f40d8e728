// The stateful fake homeserver on its own, for the script that signs in to
// it through the real program as a person would: alice ("Alice Liddell",
// password "correct horse") in two rooms with news. It prints its address
// on one line and answers until its standard input closes.

#include <glib.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"

int main() {
  using namespace tandrel::testing;
  StatefulHomeserver hs;
  // What else the signed-in program asks for is answered 404.
  hs.scripted().allowUnmatchedRequests();
  FakeAccountEndpoints account(hs);
  FakeKeyEndpoints keys(hs);
  const auto alice = hs.addUser("@alice:localhost", "correct horse");
  const auto bob = hs.addUser("@bob:localhost", "password");
  account.setProfile(alice, {{"displayname", "Alice Liddell"}});
  const auto garden = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(garden, bob);
  hs.sendEvent(garden, bob, "m.room.message", textMessage("The roses are out"));
  const auto book = hs.createRoom(alice, {.name = "Book club"});
  hs.sendEvent(book, alice, "m.room.message", textMessage("Chapter two on Friday"));

  std::printf("%s\n", hs.baseUrl().c_str());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[64];
        if (read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
