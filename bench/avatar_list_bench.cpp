// Five hundred avatars, one per room of the large sync answer (its room
// avatar where it has one), shown in a scrolled list whose pictures are all
// in the media file cache: the window is scrolled from top to bottom while
// they decode. Reports the longest time the main loop was kept from running
// (a timer that asks to run every millisecond measures it) and how long the
// whole list took. The target: no block over 8 ms. Beside it, the most CPU
// time the main thread used between two ticks: on a busy machine a block can
// be the thread waiting for a core rather than work done on the loop.

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/listbox.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/matrix_sdk_extensions/client_download_content_extension.hpp"
#include "app/widgets/avatar.hpp"
#include "app/widgets/image_decode_queue.hpp"
#include "bench/bench_support.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"

namespace {

using bench::finish;

// The CPU time the calling thread has used.
std::chrono::nanoseconds threadCpuTime() {
  timespec at{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
}

struct Ticks {
  std::chrono::steady_clock::time_point last;
  std::chrono::nanoseconds lastCpu{};
  std::chrono::steady_clock::duration longest{};
  std::chrono::nanoseconds longestCpu{};
};

struct RoomAvatar {
  std::string name;
  std::string url;
};

std::vector<RoomAvatar> roomAvatars() {
  const auto sync = bench::readFixtureJson("sync-heavy-limit10.json");
  std::vector<RoomAvatar> rooms;
  int made = 0;
  for (const auto& [id, room] : sync.at("rooms").at("join").items()) {
    RoomAvatar avatar{id, ""};
    for (const char* section : {"state", "timeline"}) {
      if (!room.contains(section)) continue;
      for (const auto& event : room.at(section).at("events")) {
        const auto type = event.value("type", "");
        const auto content = event.value("content", nlohmann::json::object());
        if (type == "m.room.name" && content.contains("name") && content["name"].is_string()) {
          avatar.name = content["name"];
        }
        if (type == "m.room.avatar" && content.contains("url") && content["url"].is_string()) {
          avatar.url = content["url"];
        }
      }
    }
    // A room without a picture of its own gets one, so every row decodes.
    if (avatar.url.rfind("mxc://", 0) != 0) avatar.url = "mxc://bench.localhost/made" + std::to_string(made++);
    rooms.push_back(avatar);
  }
  return rooms;
}

matrix::Bytes photo(int seed) {
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 256, 256), g_object_unref);
  auto* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      auto* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guint8>(x + seed);
      p[1] = static_cast<guint8>(y * seed);
      p[2] = static_cast<guint8>((x ^ y) + seed * 7);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", nullptr, "quality", "90", nullptr);
  matrix::Bytes bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

void BM_AvatarListFromTheFileCache(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("needs a display");
    return;
  }
  Gtk::Main::init_gtkmm_internals();
  const auto rooms = roomAvatars();
  double longestMs = 0;
  double longestCpuMs = 0;
  double listMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each run as the program's first: no picture in memory yet.
    tandrel::app::MxcImageCache::shared().clear("");
    bench::TempFolder folder;
    auto sqlite = matrix::SqliteDatabase::open(folder.file("account.sqlite"));
    auto store = finish(matrix::MatrixSdkDatabase::init("bench", sqlite, std::filesystem::path(folder.file("")),
                                                        100'000'000));
    auto client = std::make_shared<matrix::Client>("bench", store);
    client->homeserver = matrix::Uri::parse("https://bench.localhost");
    client->bearerToken = "token";
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      const auto address = tandrel::app::mxcCacheAddress(*client, matrix::Uri::parse(rooms[i].url), true, false,
                                                         44.0, 44.0);
      finish(store->storeFile(address, photo(static_cast<int>(i))));
    }
    Gtk::Window window;
    Gtk::ScrolledWindow scroller;
    Gtk::ListBox list;
    std::vector<tandrel::app::Avatar*> avatars;
    for (const auto& room : rooms) {
      auto* avatar = Gtk::make_managed<tandrel::app::Avatar>(tandrel::app::AvatarOptions{
          .mxcContent = matrix::Uri::parse(room.url), .name = room.name, .size = 44, .client = client});
      list.append(*avatar);
      avatars.push_back(avatar);
    }
    scroller.add(list);
    window.add(scroller);
    window.set_default_size(360, 720);
    state.ResumeTiming();

    using Clock = std::chrono::steady_clock;
    // The list's first layout is not what is measured: it happens once,
    // with or without pictures.
    window.show_all();
    for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    const auto start = Clock::now();
    Ticks ticks{start, threadCpuTime()};
    const auto ticker = g_timeout_add_full(G_PRIORITY_HIGH, 1, [](gpointer data) -> gboolean {
      auto& at = *static_cast<Ticks*>(data);
      const auto now = Clock::now();
      const auto cpu = threadCpuTime();
      at.longest = std::max(at.longest, now - at.last);
      at.longestCpu = std::max(at.longestCpu, cpu - at.lastCpu);
      at.last = now;
      at.lastCpu = cpu;
      return G_SOURCE_CONTINUE;
    }, &ticks, nullptr);
    const auto shown = [&] {
      return std::all_of(avatars.begin(), avatars.end(), [](auto* a) {
        return a->loader().state() == tandrel::app::MxcImageLoader::State::picture;
      });
    };
    auto adjustment = scroller.get_vadjustment();
    while (!shown()) {
      for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        tandrel::async::drainMicrotasks();
      }
      g_main_context_iteration(nullptr, TRUE);
      tandrel::async::drainMicrotasks();
      // One screen further once the screen's pictures are there.
      bool screenDone = true;
      for (auto* avatar : avatars) {
        if (avatar->loader().visible() && avatar->loader().state() != tandrel::app::MxcImageLoader::State::picture) {
          screenDone = false;
        }
      }
      if (screenDone) adjustment->set_value(adjustment->get_value() + adjustment->get_page_size());
    }
    g_source_remove(ticker);
    longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(ticks.longest).count());
    longestCpuMs = std::max(longestCpuMs, std::chrono::duration<double, std::milli>(ticks.longestCpu).count());
    listMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    window.hide();
    client.reset();
    finish(store->close());
    state.ResumeTiming();
  }
  // The longest block of all runs, and the time a list took on average.
  state.counters["max_block_ms"] = longestMs;
  state.counters["max_block_cpu_ms"] = longestCpuMs;
  state.counters["list_ms"] = benchmark::Counter(listMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AvatarListFromTheFileCache)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
