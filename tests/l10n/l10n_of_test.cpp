// Finding the catalogue of a view: the root view installs one, and every
// widget below it reads texts from the nearest one above it.

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <memory>

#include "l10n/l10n.hpp"
#include "l10n/l10n_languages.hpp"

namespace tandrel::l10n {
namespace {

class L10nOfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
};

TEST_F(L10nOfTest, WidgetsReadTheCatalogueInstalledNearestAboveThem) {
  Gtk::Box root;
  auto* panel = Gtk::make_managed<Gtk::Box>();
  auto* label = Gtk::make_managed<Gtk::Label>();
  root.add(*panel);
  panel->add(*label);

  auto english = std::make_shared<const L10nEn>();
  L10n::install(root, english);
  EXPECT_EQ(L10n::of(*label), english);
  EXPECT_EQ(L10n::of(root), english);

  // A part of the view with a locale of its own, and a change of locale.
  auto german = std::make_shared<const L10nDe>();
  L10n::install(*panel, german);
  EXPECT_EQ(L10n::of(*label), german);
  auto french = std::make_shared<const L10nFr>();
  L10n::install(root, french);
  EXPECT_EQ(L10n::of(root), french);
  EXPECT_EQ(L10n::of(*label), german);
}

TEST_F(L10nOfTest, AWidgetWithNoCatalogueAboveItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gtk::Label lonely;
  EXPECT_DEATH(L10n::of(lonely), "no catalogue is installed above this widget");
}

}  // namespace
}  // namespace tandrel::l10n
