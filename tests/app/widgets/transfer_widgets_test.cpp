// The transfer button, the upload veil and the clipboard on the test display.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <string>
#include <vector>

#include "app/utils/clipboard_image.hpp"
#include "app/utils/quorvel_share.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/transfer_button.hpp"
#include "app/widgets/upload_overlay.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// Holds one window per test, with the English texts installed before a test adds its widget.
class TransferWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override { l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>()); }
  // Runs before the fixture's members are destroyed, so events still queued are handled while the
  // window exists.
  void TearDown() override { pumpEventQueue(); }

  // Drives the loop until `frames` more frames of the window were painted.
  void frames(int frames) {
    // A window has a frame clock only once it is realized, so the test must show it before calling
    // this.
    auto* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    ASSERT_NE(clock, nullptr);
    // The target is fixed up front: with the counter at 10, two more frames mean waiting for 12.
    const auto until = gdk_frame_clock_get_frame_counter(clock) + frames;
    runUntil([&] {
      // An idle window paints no frames, so the counter would stand still. Asking for the paint
      // phase moves it on without marking a widget as changed, which keeps the draw counts honest.
      gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
      return gdk_frame_clock_get_frame_counter(clock) >= until;
    });
  }

  // Off the screen, so that no expose from the display server adds a draw:
  // the windows of other programs on the test display cover and uncover
  // any window on it at any time, and each uncovering redraws what it shows.
  Gtk::OffscreenWindow window;
};

TEST_F(TransferWidgetsTest, ProgressArrivingThousandsOfTimesAFrameIsDrawnOncePerFrame) {
  auto* button = Gtk::make_managed<TransferButton>("folder-download-symbolic", Gdk::RGBA("#3584e4"));
  button->setProgressRing(true);
  button->setProgress(0.0);
  window.add(*button);
  window.show_all();
  runUntil([&] { return button->drawCount() > 0; });
  // Lets draws caused by showing the window pass before counting starts.
  frames(2);

  for (int round = 0; round < 3; ++round) {
    const int before = button->drawCount();
    // Values rise across the rounds, so each call brings a new one: round 0 ends at 5000 / 15000 =
    // 0.333, round 1 starts at 5001 / 15000 and round 2 ends at 1.0.
    for (int i = 1; i <= 5000; ++i) button->setProgress((round * 5000 + i) / 15000.0);
    frames(1);
    EXPECT_EQ(button->drawCount() - before, 1) << "round " << round;
  }
  // Nothing new: nothing drawn.
  const int settled = button->drawCount();
  // Repeats the value the last round ended on, which must not queue a draw.
  button->setProgress(1.0);
  frames(2);
  EXPECT_EQ(button->drawCount(), settled);
}

TEST_F(TransferWidgetsTest, AStartedTransferShowsASliverAndOneWithoutProgressSpins) {
  auto* button = Gtk::make_managed<TransferButton>("folder-download-symbolic", Gdk::RGBA("#3584e4"));
  window.add(*button);
  window.show_all();
  button->setProgressRing(true);
  button->setProgress(0.01);
  // A fraction of 0.01 is raised to the minimum so that the ring can be seen, and 1.5 is cut to a
  // full circle.
  EXPECT_EQ(button->ringFraction(), TransferButton::kMinimumRing);
  button->setProgress(1.5);
  EXPECT_EQ(button->ringFraction(), 1.0);
  frames(2);
  const int still = button->drawCount();
  frames(3);
  EXPECT_EQ(button->drawCount(), still) << "a ring with a fraction is drawn only when it changes";

  button->setProgress(std::nullopt);
  EXPECT_EQ(button->ringFraction(), std::nullopt);
  const int spinning = button->drawCount();
  frames(3);
  // Three frames pass but two draws are enough, which leaves room for one frame falling before the
  // animation's first step.
  EXPECT_GE(button->drawCount() - spinning, 2) << "a spinning ring moves every frame";
  EXPECT_EQ(button->get_allocated_width(), TransferButton::kSize);
}

// A phase without a fraction must show a spinning button over the attachment; an absent phase
// takes away both the veil and the button.
TEST_F(TransferWidgetsTest, TheVeilCoversASendingAttachmentAndGoesOnceItIsSent) {
  auto* veil = Gtk::make_managed<UploadOverlay>();
  veil->setPhase(matrix::FileSendingStatus::generatingThumbnail);
  veil->set_size_request(200, 150);
  window.add(*veil);
  window.show_all();
  frames(1);
  EXPECT_TRUE(veil->isVeiled());
  EXPECT_TRUE(veil->button().get_visible());
  EXPECT_TRUE(veil->button().progressRing());
  EXPECT_EQ(veil->button().progress(), std::nullopt) << "no upload tells a fraction";

  veil->setPhase(std::nullopt);
  EXPECT_FALSE(veil->isVeiled());
  EXPECT_FALSE(veil->button().get_visible());
}

TEST_F(TransferWidgetsTest, TextAndPicturesReachTheClipboardAndNoPictureFails) {
  auto* host = Gtk::make_managed<SnackBarHost>();
  window.add(*host);
  window.show_all();
  QuorvelShare::share(*host, "https://example.org/#/room", /*copyOnly=*/false);
  auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Runs the main loop until the clipboard answers and returns a copy that has to be freed.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_STREQ(text, "https://example.org/#/room");
  g_free(text);
  EXPECT_TRUE(host->isShowing());
  EXPECT_EQ(host->text(), "Copied to clipboard");

  // A picture of 3 by 2 pixels has unequal sides, so swapped dimensions would show. It is encoded
  // as PNG because the clipboard function takes encoded bytes, not pixels.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(picture, 0xff000080);
  gchar* png = nullptr;
  gsize length = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(picture, &png, &length, "png", nullptr, nullptr));
  g_object_unref(picture);
  runUntilComplete(copyImageToClipboard(matrix::Bytes(png, png + length)));
  g_free(png);
  GdkPixbuf* copied = gtk_clipboard_wait_for_image(clipboard);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(copied), 3);
  EXPECT_EQ(gdk_pixbuf_get_height(copied), 2);
  g_object_unref(copied);

  // These bytes start like a WAVE sound file, so they cannot be decoded as a picture; the error
  // comes out of the wait.
  EXPECT_THROW(runUntilComplete(copyImageToClipboard(matrix::toBytes("RIFF....WAVEfmt "))), std::runtime_error);
}

}  // namespace
}  // namespace tandrel::app
