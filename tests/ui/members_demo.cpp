// A room's members from the stateful homeserver, for the accessibility test
// script: bob, a moderator (50), sees alice (the admin) and carol (42);
// tapping a row opens the member menu over it.

#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <memory>
#include <string>
#include <vector>

#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/avatar.hpp"
#include "app/widgets/member_actions_popup_menu.hpp"
#include "app/widgets/page.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_actions.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

// Keeps its own copy of the member list, which the page's constructor moves in and then reads back
// through members() to build its rows.
class MembersController : public PageController {
 public:
  MembersController(std::vector<matrix::User> members, std::shared_ptr<const l10n::L10n> l10n)
      : members_(std::move(members)), l10n_(std::move(l10n)) {}
  const std::vector<matrix::User>& members() const { return members_; }
  void openMenu(const matrix::User& user, MenuAnchor anchor) {
    // The task started below can outlive this call, so it captures a shared copy of the user
    // rather than the reference, which points into the page's rows_.
    auto shared = std::make_shared<matrix::User>(user);
    spawn([this, shared, anchor]() {
      return showMemberActionsPopupMenu(dialogs(), l10n_, shared, anchor, {});
    });
  }

 private:
  std::vector<matrix::User> members_;
  std::shared_ptr<const l10n::L10n> l10n_;
};

class MembersPage : public Page<MembersController> {
 public:
  // L10n::of(context) is asked while the base is being built, so main installs the texts on the
  // window before it makes this page.
  MembersPage(Gtk::Widget& context, std::vector<matrix::User> members)
      : Page(context, std::make_unique<MembersController>(std::move(members), l10n::L10n::of(context))) {
    list_->get_accessible()->set_name("Members");
    // Rows can still be activated without being selected, so a tap opens the menu and leaves no
    // row highlighted.
    list_->set_selection_mode(Gtk::SELECTION_NONE);
    for (const auto& member : controller().members()) {
      auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
      auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
      line->set_margin_start(12);
      line->set_margin_top(6);
      line->set_margin_bottom(6);
      line->pack_start(*Gtk::make_managed<Avatar>(AvatarOptions{.name = member.calcDisplayname(), .size = 40}),
                       false, false);
      line->pack_start(*Gtk::make_managed<Gtk::Label>(member.calcDisplayname()), false, false);
      row->add(*line);
      // The name goes on the row as well as on the label inside it, because the row is what gets
      // activated and a script has to find it by member.
      row->get_accessible()->set_name(member.calcDisplayname());
      list_->append(*row);
      rows_.emplace_back(row, member);
    }
    // A row carries no user, so the handler looks it up by pointer in rows_. Each row was added
    // there once, so one menu opens at most, anchored to the row tapped.
    list_->signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
      for (const auto& [made, member] : rows_) {
        if (made == row) controller().openMenu(member, WidgetPageDialogs::anchorFor(*row));
      }
    });
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->add(*list_);
    add(*scroller);
    show_all();
  }

 private:
  void update() override {}
  // Made before the constructor body runs, which fills it at once; being managed, it belongs to
  // the scroller it is added to.
  Gtk::ListBox* list_ = Gtk::make_managed<Gtk::ListBox>();
  std::vector<std::pair<Gtk::ListBoxRow*, matrix::User>> rows_;
};

}  // namespace
}  // namespace tandrel::app

int main(int argc, char** argv) {
  using namespace tandrel;
  // Set before GTK starts, which would otherwise take the program name from argv[0].
  g_set_prgname("members_demo");
  auto application =
      Gtk::Application::create(argc, argv, "net.vemko.tandrelchat.membersdemo", Gio::APPLICATION_NON_UNIQUE);
  app::UncaughtErrors::install();
  hdy_init();

  testing::StatefulHomeserver hs;
  testing::installActionEndpoints(hs);
  const auto alice = hs.addUser("@alice:localhost", "wonderland");
  const auto bob = hs.addUser("@bob:localhost", "builder");
  const auto carol = hs.addUser("@carol:localhost", "singer");
  const auto room = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id, carol.id}});
  hs.join(room, bob);
  hs.join(room, carol);
  // A state event replaces the whole content of the one before it. The room's current levels are
  // therefore read from the timeline, the last such event winning, and only two entries are
  // changed, so that alice keeps the level she has.
  const auto levels = hs.timeline(room);
  nlohmann::json power;
  for (const auto& event : levels) {
    if (event["type"] == "m.room.power_levels") power = event["content"];
  }
  power["users"][bob.id] = 50;
  // Matrix lets a member kick or ban only those below their own level: bob at 50 can act on carol
  // at 42, but not on alice above him.
  power["users"][carol.id] = 42;
  hs.sendState(room, alice, "m.room.power_levels", "", power);

  // Declared before the database, store and client, so that these locals release their hold on the
  // file before the folder object is destroyed.
  testing::TempDir dir;
  auto sqlite = matrix::SqliteDatabase::open(dir.file("bob.sqlite"));
  auto store = testing::runUntilComplete(matrix::MatrixSdkDatabase::init("bob", sqlite));
  matrix::ClientOptions options;
  options.httpClient = std::make_shared<matrix::SoupHttpClient>();
  auto client = std::make_shared<matrix::Client>("bob", store, options);
  client->homeserver = hs.homeserver();
  client->backgroundSync = false;
  const auto session = hs.signIn(bob);
  // The session comes straight from the homeserver and is handed to init, so the client itself
  // goes through no login step.
  matrix::Client::InitArguments arguments;
  arguments.newToken = session.accessToken;
  arguments.newUserID = session.userId;
  arguments.newDeviceID = session.deviceId;
  testing::runUntilComplete(client->init(std::move(arguments)));
  // Waits until the client knows the room, since the next lines use the pointer without a check.
  testing::runUntil([&] { return client->getRoomById(room.id) != nullptr; });
  auto joined = client->getRoomById(room.id);
  testing::runUntilComplete(joined->postLoad());
  auto members = testing::runUntilComplete(joined->requestParticipants());

  Gtk::Window window;
  window.set_title("Members demo");
  window.set_default_size(420, 400);
  window.move(60, 60);
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  window.add(*Gtk::make_managed<app::MembersPage>(window, std::move(members)));
  window.show_all();
  const int result = application->run(window);
  // Disposing is asynchronous and the application's loop has ended by now, so the helper drives it
  // to its end; the exit code was saved beforehand.
  testing::runUntilComplete(client->dispose(false));
  return result;
}
