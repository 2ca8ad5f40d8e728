// The chat list on a display, with the 520 rooms of a real large sync
// answer: the first frame after the rooms are loaded, one incoming message
// moving its row to the top (main-loop time), and every frame of scrolling
// the whole list. Timed with the window's frame clock; run under Xvfb.
// Beside each time, the CPU time the main thread used for it: on a busy
// machine the thread also waits for a core.
//
//   scripts/in-test-session build/release/display_bench/chat_list_display_bench

#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/config/themes.hpp"
#include "app/pages/chat_list/chat_list_view.hpp"
#include "app/utils/preferences_store.hpp"
#include "app/widgets/matrix_state.hpp"
#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "l10n/desktop_locale.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/room.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time the calling thread has used, in milliseconds.
double cpuMs() {
  timespec at{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

// The median and the worst of `values`.
std::pair<double, double> medianAndWorst(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

void drain() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Runs the loop until the window has painted once more; the time that
// frame took from its start (before-paint) to its end (after-paint), in ms.
double untilPainted(Gtk::Window& window) {
  struct Frame {
    Clock::time_point began{};
    bool painted = false;
    double took = 0;
  } frame;
  GdkFrameClock* clock = gdk_window_get_frame_clock(window.get_window()->gobj());
  const auto begin = +[](GdkFrameClock*, gpointer data) { static_cast<Frame*>(data)->began = Clock::now(); };
  const auto done = +[](GdkFrameClock*, gpointer data) {
    auto* frame = static_cast<Frame*>(data);
    frame->painted = true;
    frame->took = msSince(frame->began);
  };
  const gulong started = g_signal_connect(clock, "before-paint", G_CALLBACK(begin), &frame);
  const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(done), &frame);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  while (!frame.painted) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(clock, handler);
  g_signal_handler_disconnect(clock, started);
  return frame.took;
}

void process(bench::Account& account, nlohmann::json answer) {
  auto update = std::make_shared<matrix::SyncUpdate>(matrix::record::read<matrix::SyncUpdate>(answer));
  auto client = account.client;
  bench::finish(account.store->transaction([client, update] { return client->handleSync(*update); }));
}

}  // namespace

int main() {
  // Each figure is out as soon as it is measured.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "chat_list_display_bench needs a display (run it under Xvfb)\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();
  bench::TempFolder folder;
  tandrel::app::AppSettings::unload();
  auto prefs = bench::finish(tandrel::app::AppSettings::init(folder.file("preferences.json")));
  auto english = bench::finish(tandrel::l10n::lookupL10n(*tandrel::l10n::parseLocaleName("en")));

  bench::Account account;
  account.client->userID = "@bench:example.org";
  auto firstAnswer = bench::readFixtureJson("sync-heavy-limit10.json");
  const auto nextBatch = firstAnswer.value("next_batch", std::string("bench"));
  process(account, std::move(firstAnswer));
  // As the sync loop does after an answer: the list shows the rooms, not the
  // placeholder rows of the first sync.
  account.client->prevBatch = nextBatch;
  std::printf("rooms: %zu\n", account.client->rooms.size());

  auto state = std::make_shared<tandrel::app::MatrixState>(std::vector{account.client}, prefs);
  // Styled as the app styles every page (its theme builder's style sheet):
  // the rows' colours are the theme's named colours.
  auto css = Gtk::CssProvider::create();
  css->load_from_data(tandrel::app::QuorvelThemes::styleSheet(
      tandrel::app::QuorvelThemes::buildTheme(tandrel::app::Brightness::light, std::nullopt, false)));
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  Gtk::Window window;
  window.set_default_size(864, 720);
  tandrel::l10n::L10n::install(window, english);
  window.show();
  drain();

  // The first frame: the page made, laid out and painted.
  auto start = Clock::now();
  auto cpuStart = cpuMs();
  auto* view = Gtk::make_managed<tandrel::app::ChatListView>(window, state);
  const double made = msSince(start);
  window.add(*view);
  view->show();
  untilPainted(window);
  const double firstFrame = msSince(start);
  const double firstFrameCpu = cpuMs() - cpuStart;
  while (!view->binding().complete()) g_main_context_iteration(nullptr, TRUE);
  drain();
  // The list as a person sees it before the first message: filled and
  // painted (rows made between frames have their style looked up in the
  // next one).
  untilPainted(window);
  drain();
  std::printf("first frame: %.2f ms (%.2f ms on the CPU), of which the page with its rows' values %.2f ms (%zu rows)\n",
              firstFrame, firstFrameCpu, made, view->controller().rows().size());

  // One incoming message in the room at the bottom: its row rises.
  std::vector<double> moves;
  std::vector<double> moveCpu;
  const std::size_t passesBefore = view->controller().passes();
  const std::size_t valuesBefore = view->controller().valuesBuilt();
  for (int i = 0; i < 20; ++i) {
    // The last of the plain rooms (joined, neither low priority nor a favourite).
    std::shared_ptr<matrix::Room> room;
    for (const auto& candidate : account.client->rooms) {
      if (candidate->membership == matrix::Membership::join && !candidate->isLowPriority() &&
          !candidate->isFavourite()) {
        room = candidate;
      }
    }
    // As a server that loads members lazily sends it: with the member event
    // of the timeline's sender.
    nlohmann::json answer = {
        {"next_batch", "bench" + std::to_string(i)},
        {"rooms",
         {{"join",
           {{room->id,
             {{"state",
               {{"events",
                 {{{"type", "m.room.member"},
                   {"state_key", "@someone:example.org"},
                   {"event_id", "$member" + std::to_string(i)},
                   {"sender", "@someone:example.org"},
                   {"origin_server_ts", 4'000'000'000'000 + i},
                   {"content", {{"membership", "join"}, {"displayname", "Someone"}}}}}}}},
              {"timeline",
               {{"events",
                 {{{"type", "m.room.message"},
                   {"event_id", "$bench" + std::to_string(i)},
                   {"sender", "@someone:example.org"},
                   {"origin_server_ts", 4'000'000'000'000 + i},
                   {"content", {{"msgtype", "m.text"}, {"body", "news " + std::to_string(i)}}}}}}}}}}}}}}};
    process(account, answer);
    // The pass, and the frame that lays out and paints the moved row
    // (which may or may not come while the loop drains).
    start = Clock::now();
    cpuStart = cpuMs();
    drain();
    double handled = msSince(start);
    double handledCpu = cpuMs() - cpuStart;
    cpuStart = cpuMs();
    handled += untilPainted(window);
    handledCpu += cpuMs() - cpuStart;
    moves.push_back(handled);
    moveCpu.push_back(handledCpu);
    const auto& rows = view->controller().rows();
    const auto& rooms = account.client->rooms;
    if (rows.size() != rooms.size() || !std::equal(rooms.begin(), rooms.end(), rows.items().begin(),
                                                   [](const auto& r, const auto& row) { return r->id == row.roomId; })) {
      std::fprintf(stderr, "the rows do not follow the rooms\n");
      return 1;
    }
  }
  const auto [moveMedian, moveWorst] = medianAndWorst(moves);
  const auto [moveCpuMedian, moveCpuWorst] = medianAndWorst(moveCpu);
  std::printf(
      "one message moving its row to the top: median %.3f ms, worst %.3f ms of main-loop time "
      "(on the CPU median %.3f ms, worst %.3f ms; %zu passes of the rows building %zu row values for %zu "
      "messages)\n",
      moveMedian, moveWorst, moveCpuMedian, moveCpuWorst, view->controller().passes() - passesBefore,
      view->controller().valuesBuilt() - valuesBefore, moves.size());

  // Scrolling the whole list, a step per frame.
  auto adjustment = view->scroller().get_vadjustment();
  std::vector<double> frames;
  std::vector<double> frameWork;
  std::vector<double> frameCpu;
  for (double value = 0; value < adjustment->get_upper() - adjustment->get_page_size(); value += 48) {
    start = Clock::now();
    cpuStart = cpuMs();
    adjustment->set_value(value);
    const double scrolled = msSince(start);
    const double painted = untilPainted(window);
    frames.push_back(msSince(start));
    frameWork.push_back(scrolled + painted);
    frameCpu.push_back(cpuMs() - cpuStart);
  }
  const auto [stepMedian, stepWorst] = medianAndWorst(frames);
  const auto [workMedian, workWorst] = medianAndWorst(frameWork);
  const auto [frameCpuMedian, frameCpuWorst] = medianAndWorst(frameCpu);
  std::printf(
      "scrolling: %zu frames, each frame's work (the scroll and the frame's layout and paint) median %.2f ms, "
      "worst %.2f ms; the main loop's CPU time per frame median %.2f ms, worst %.2f ms; from step to painted "
      "median %.2f ms, worst %.2f ms (the frame clock keeps to the display's rate)\n",
      frames.size(), workMedian, workWorst, frameCpuMedian, frameCpuWorst, stepMedian, stepWorst);
  window.remove();
  drain();
  tandrel::app::AppSettings::unload();
  return 0;
}
