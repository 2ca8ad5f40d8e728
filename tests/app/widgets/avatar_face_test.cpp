// What an avatar on the test display paints after it changed: it keeps
// what it drew between frames, so every change (a new name, a picture that
// arrives, a switch between light and dark) must show at the next paint,
// and avatars that share the drawing of a loading picture must not share
// it across themes or sizes.

#include "app/widgets/avatar.hpp"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/utils/string_color.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_images.hpp"

namespace tandrel::app {
namespace {

constexpr double kSize = 44;

// The colour painted at a point, as 0xRRGGBB.
std::uint32_t pixelAt(Avatar& avatar, int x, int y) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 64, 64);
  avatar.paint(Cairo::Context::create(surface));
  surface->flush();
  const auto* row = surface->get_data() + y * surface->get_stride();
  return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
}

// Near the top edge, inside the shape and away from letters and icons.
std::uint32_t background(Avatar& avatar) { return pixelAt(avatar, int(kSize) / 2, 3); }
std::uint32_t centre(Avatar& avatar) { return pixelAt(avatar, int(kSize) / 2, int(kSize) / 2); }

class AvatarFaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    MxcImageCache::shared().clear("");
    theme(0xFFFFFF);
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window.add(box);
  }
  void TearDown() override {
    window.hide();
    Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), css);
    MxcImageCache::shared().clear("");
    testing::pumpEventQueue();
  }
  void theme(std::uint32_t surface) {
    char text[64];
    std::snprintf(text, sizeof text, "@define-color surface #%06x;", surface);
    css->load_from_data(text);
  }
  Avatar& add(AvatarOptions options) {
    auto* avatar = Gtk::make_managed<Avatar>(std::move(options));
    box.pack_start(*avatar, false, false);
    avatar->show();
    return *avatar;
  }
  void show() {
    window.show_all();
    testing::pumpEventQueue();
  }
  // A decoded picture of one colour in the memory cache, as a loaded avatar leaves it.
  void cachePicture(const std::string& url, std::uint32_t rgba) {
    const MxcImageSource source{.uri = matrix::Uri::parse(url), .width = kSize, .height = kSize};
    const auto request = MxcImageLoader::requestFor(source, 1.0);
    MxcImageCache::shared().storePicture("", url + "_44_static", request,
                                         decodeImage(testing::pngBytes(64, 64, rgba), request));
  }

  Glib::RefPtr<Gtk::CssProvider> css = Gtk::CssProvider::create();
  Gtk::Window window;
  Gtk::Box box;
};

std::uint32_t rgbOf(Argb argb) { return argb & 0xFFFFFF; }

TEST_F(AvatarFaceTest, ANewNameShowsItsOwnColours) {
  auto& avatar = add({.name = "Alice", .size = kSize});
  show();
  const auto alice = background(avatar);
  EXPECT_EQ(alice, rgbOf(stringColorScheme("A").primaryContainer));
  avatar.set({.name = "Bob", .size = kSize});
  EXPECT_EQ(background(avatar), rgbOf(stringColorScheme("B").primaryContainer));
  EXPECT_NE(background(avatar), alice);
}

TEST_F(AvatarFaceTest, APictureThatArrivesOrChangesReplacesWhatWasDrawn) {
  cachePicture("mxc://example.org/red", 0xff0000ff);
  cachePicture("mxc://example.org/blue", 0x0000ffff);
  // Still loading: the person icon on the surface.
  auto& avatar = add({.mxcContent = matrix::Uri::parse("mxc://example.org/none"), .size = kSize});
  show();
  EXPECT_EQ(background(avatar), 0xFFFFFFu);
  avatar.set({.mxcContent = matrix::Uri::parse("mxc://example.org/red"), .size = kSize});
  EXPECT_EQ(centre(avatar), 0xFF0000u);
  avatar.set({.mxcContent = matrix::Uri::parse("mxc://example.org/blue"), .size = kSize});
  EXPECT_EQ(centre(avatar), 0x0000FFu);
}

TEST_F(AvatarFaceTest, ASwitchBetweenLightAndDarkRedrawsEveryLoadingAvatar) {
  // Two avatars loading at one size share their drawing; a third at
  // another size has its own.
  auto& first = add({.mxcContent = matrix::Uri::parse("mxc://example.org/a"), .size = kSize});
  auto& second = add({.mxcContent = matrix::Uri::parse("mxc://example.org/b"), .size = kSize});
  auto& small = add({.mxcContent = matrix::Uri::parse("mxc://example.org/c"), .size = 30});
  show();
  for (const auto surface : {0x000000u, 0xFFFFFFu, 0x000000u}) {
    theme(surface);
    testing::pumpEventQueue();
    EXPECT_EQ(background(first), surface);
    EXPECT_EQ(background(second), surface);
    EXPECT_EQ(pixelAt(small, 15, 3), surface);
  }
}

}  // namespace
}  // namespace tandrel::app
