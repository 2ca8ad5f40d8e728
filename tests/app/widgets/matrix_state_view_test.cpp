#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <memory>

#include "app/widgets/dialog_presenter.hpp"
#include "app/widgets/matrix_state.hpp"
#include "engine/view_context.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// The state installed on the root view reaches a page made for its place
// before it is placed, and a widget inside a dialog opened from that page.
TEST(MatrixStateView, AWidgetInADialogOpenedFromAPageFindsThePagesState) {
  Gtk::Main::init_gtkmm_internals();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto state = std::make_shared<MatrixState>(std::vector<std::shared_ptr<matrix::Client>>{}, nullptr);
  Gtk::Window window;
  Gtk::Box root;
  window.add(root);
  MatrixState::install(root, state);
  window.show_all();

  Gtk::Label page;
  engine::setContextParent(page, root);
  EXPECT_EQ(&MatrixState::of(page), state.get());

  auto dialog = std::make_unique<Gtk::Window>();
  auto* inside = Gtk::make_managed<Gtk::Label>("inside");
  dialog->add(*inside);
  auto shown = DialogPresentation::open(page, std::move(dialog), {}, [] {});
  testing::pumpEventQueue();
  EXPECT_EQ(&MatrixState::of(*inside), state.get());
  EXPECT_EQ(MatrixState::sharedOf(*inside), state);
  shown->close();
  testing::pumpEventQueue();
}

}  // namespace
}  // namespace tandrel::app
