// Five hundred avatars in the rows of a list, as the chat list has them:
// only what is on screen loads, the first screen first; setting a row
// again costs nothing; rows out of sight never retry.

#include "app/widgets/avatar.hpp"

#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/list_box_binding.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/media_room_test.hpp"
#include "tests/support/test_images.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using State = MxcImageLoader::State;

struct RoomItem {
  std::string roomId;
  std::string name;
  std::string avatarUrl;
  bool operator==(const RoomItem&) const = default;
};

// Each set() passes the same client again, because the options replace the avatar's earlier ones
// as a whole. The avatar is public so that the tests can ask its loader for its state and its
// attempts.
class AvatarRow : public Gtk::ListBoxRow {
 public:
  AvatarRow(const RoomItem& item, std::shared_ptr<matrix::Client> client) : client_(std::move(client)) {
    set(item);
    add(*avatar);
  }
  void set(const RoomItem& item) {
    avatar->set({.mxcContent = matrix::Uri::parse(item.avatarUrl), .name = item.name, .size = 44, .client = client_});
  }
  Avatar* avatar = Gtk::make_managed<Avatar>();

 private:
  std::shared_ptr<matrix::Client> client_;
};

class AvatarListTest : public testing::MediaRoomTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  // The base class goes first, since the uploads and the rows below use the server and the client
  // it provides.
  void SetUp() override {
    MediaRoomTest::SetUp();
    // As if the program just started: nothing of another test in memory.
    MxcImageCache::shared().clear("");
    for (int i = 0; i < 500; ++i) {
      // The number moves the colour bytes above the alpha byte, so every room gets its own opaque
      // picture: room 0 has 0x204060ff, room 1 has 0x204061ff and room 499 has 0x204253ff.
      const auto url = hs.uploadMedia(testing::pngBytes(64, 64, 0x204060ffu + static_cast<std::uint32_t>(i) * 0x100),
                                      "image/png");
      rooms.append({"!room" + std::to_string(i), "Room " + std::to_string(i), url});
    }
    // New rows and changed rows both end in AvatarRow::set, the first through the constructor and
    // the second through update on the row that is already there.
    binding = std::make_unique<ListBoxBinding<RoomItem>>(
        box, rooms,
        ListBoxBinding<RoomItem>::Rows{
            .create = [this](const RoomItem& item) { return Gtk::make_managed<AvatarRow>(item, client); },
            .update = [](Gtk::ListBoxRow& row, const RoomItem& item) { static_cast<AvatarRow&>(row).set(item); }});
    scroller.add(box);
    window.add(scroller);
    window.set_default_size(300, 400);
  }
  void TearDown() override {
    window.hide();
    // get_children returns a vector of its own, so removing rows while walking it is fine.
    binding.reset();
    // The rows go now, and the retries they left waiting on the clock end.
    for (auto* row : box.get_children()) box.remove(*row);
    // Ten seconds is well past the two-second steps the tests use for retries, so what still waits
    // comes due here, before the base class takes its parts down.
    clock.advance(10s);
    testing::pumpEventQueue();
    MediaRoomTest::TearDown();
  }
  // The cast holds because the binding's create function makes nothing but AvatarRow.
  Avatar& avatarAt(std::size_t index) { return *static_cast<AvatarRow*>(binding->rowAt(index))->avatar; }
  std::vector<std::size_t> visibleRows() {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      int x = 0, y = 0;
      auto& avatar = avatarAt(i);
      // A mapped row can still lie outside the scrolled area, so the position is also compared
      // with the scroller. An avatar 44 pixels high counts at y = -43, where one pixel shows, but
      // not at y = -44.
      if (avatar.get_mapped() && avatar.translate_coordinates(scroller, 0, 0, x, y) &&
          y + avatar.get_allocated_height() > 0 &&
          y < scroller.get_allocated_height()) {
        rows.push_back(i);
      }
    }
    return rows;
  }
  std::size_t loadedRows() {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a row that tried several times still counts once.
    for (std::size_t i = 0; i < rooms.size(); ++i) n += avatarAt(i).loader().downloads() > 0;
    return n;
  }

  ListModel<RoomItem> rooms;
  Gtk::Window window;
  Gtk::ScrolledWindow scroller;
  LazyListBox box;
  std::unique_ptr<ListBoxBinding<RoomItem>> binding;
};

TEST_F(AvatarListTest, TheFirstScreenLoadsAloneAndSettingARowAgainCostsNothing) {
  window.show_all();
  testing::runUntil([&] { return !visibleRows().empty(); });
  testing::runUntil([&] { return avatarAt(0).loader().state() == State::picture; });
  // The rows are collected after the first picture has arrived, when the list has been laid out.
  // The wait that follows then covers exactly this set.
  const auto visible = visibleRows();
  testing::runUntil([&] {
    for (auto i : visible) {
      if (avatarAt(i).loader().state() != State::picture) return false;
    }
    return true;
  });
  // The window is 400 pixels high and an avatar 44, so about nine fit. Twenty leaves room for
  // partly visible rows and still fails if the whole list counts as visible.
  ASSERT_LT(visible.size(), 20u);
  EXPECT_EQ(loadedRows(), visible.size()) << "nothing below the first screen started";
  EXPECT_EQ(downloads(), 0u) << "avatars are thumbnails";

  const auto requests = hs.scripted().requests().size();
  // Each row gets an item equal to the one it has. The number of requests at the server must stay
  // the same, which also catches a repeated request that loadedRows() would not show.
  for (std::size_t i = 0; i < rooms.size(); ++i) rooms.set(i, rooms.at(i));
  testing::pumpEventQueue();
  EXPECT_EQ(hs.scripted().requests().size(), requests);
  EXPECT_EQ(loadedRows(), visible.size());

  // The jump goes straight to row 250. If the rows passed over had loaded too, the count would be
  // far above two screens; the 4 allows for rows cut at the edges.
  scroller.get_vadjustment()->set_value(box.rowArea(250)->get_y());
  testing::runUntil([&] { return avatarAt(250).loader().state() == State::picture; });
  EXPECT_LT(loadedRows(), 2 * visible.size() + 4);
}

TEST_F(AvatarListTest, RowsOutOfSightStartNoRetry) {
  // The question is put while the server can still be reached. After the next line the client
  // points at a port where the downloads fail, which is what makes the loaders retry.
  testing::runUntilComplete(client->authenticatedMediaSupported());
  client->homeserver = matrix::Uri::parse("http://127.0.0.1:1");
  window.show_all();
  testing::runUntil([&] { return !visibleRows().empty(); });
  const auto visible = visibleRows();
  // Each visible row waits for its retry; then two retries.
  const auto waiting = [&](std::size_t tries) {
    for (auto i : visible) {
      if (avatarAt(i).loader().downloads() != tries) return false;
    }
    return clock.pendingTimers() >= visible.size();
  };
  testing::runUntil([&] { return waiting(1); });
  clock.advance(2s);
  testing::runUntil([&] { return waiting(2); });
  clock.advance(2s);
  testing::runUntil([&] { return waiting(3); });
  // Even after three attempts on screen, the rows below the last visible one must not have tried
  // once.
  for (std::size_t i = visible.back() + 1; i < rooms.size(); ++i) {
    ASSERT_EQ(avatarAt(i).loader().downloads(), 0u) << "row " << i;
  }
  EXPECT_EQ(avatarAt(0).loader().state(), State::placeholder);
}

TEST_F(AvatarListTest, RowsScrolledIntoSightStartLoadingAndRowsScrolledOutStopRetrying) {
  testing::runUntilComplete(client->authenticatedMediaSupported());
  client->homeserver = matrix::Uri::parse("http://127.0.0.1:1");
  window.show_all();
  testing::runUntil([&] { return !visibleRows().empty(); });
  const auto first = visibleRows();
  // Each row of the first screen tried once and waits for its retry.
  testing::runUntil([&] {
    for (auto i : first) {
      if (avatarAt(i).loader().downloads() != 1) return false;
    }
    return clock.pendingTimers() >= first.size();
  });

  // Far down: the rows there start, the first screen's rows are left alone.
  scroller.get_vadjustment()->set_value(box.rowArea(300)->get_y());
  testing::runUntil([&] { return avatarAt(300).loader().downloads() == 1; });
  const auto second = visibleRows();
  // The two screens must not overlap, or a row could belong to both and the counts below would
  // contradict each other.
  ASSERT_GT(second.front(), first.back());
  // Each row in sight waits for its retry (beside those of the first
  // screen); then two retries.
  const auto waiting = [&](std::size_t tries, std::size_t others) {
    // The timers of the first screen are still pending before the first advance, so they are added
    // to the number expected: with nine rows on each screen that is 18. Once they have run out,
    // those rows set no new ones, and the later waits pass 0.
    for (auto i : second) {
      if (avatarAt(i).loader().downloads() != tries) return false;
    }
    return clock.pendingTimers() >= second.size() + others;
  };
  testing::runUntil([&] { return waiting(1, first.size()); });
  for (auto i : first) EXPECT_FALSE(avatarAt(i).loader().visible()) << "row " << i;
  clock.advance(2s);
  testing::runUntil([&] { return waiting(2, 0); });
  clock.advance(2s);
  testing::runUntil([&] { return waiting(3, 0); });
  // The timers of these rows did come due during the advances, but out of sight that must not lead
  // to a second attempt.
  for (auto i : first) EXPECT_EQ(avatarAt(i).loader().downloads(), 1u) << "row " << i << " out of sight retried";
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const bool shown = std::find(first.begin(), first.end(), i) != first.end() ||
                       std::find(second.begin(), second.end(), i) != second.end();
    if (!shown) ASSERT_EQ(avatarAt(i).loader().downloads(), 0u) << "row " << i << " never in sight";
  }

  // Back to the top: those rows try again at once.
  scroller.get_vadjustment()->set_value(0);
  // The clock is not moved here, so the second attempt comes from the row being in sight again and
  // not from a timer.
  testing::runUntil([&] { return avatarAt(first.front()).loader().downloads() == 2; });
}

}  // namespace
}  // namespace tandrel::app
