// The chat list's one second of work in its list model: a thousand rooms
// arriving sorted again with a hundred new previews and a few rooms risen
// to the top, reconciled into exact notices.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/widgets/list_model.hpp"

namespace {

struct Room {
  std::string id;
  std::string preview;
  bool operator==(const Room&) const = default;
};

void BM_ReconcileAThousandRoomsWithAHundredChanges(benchmark::State& state) {
  tandrel::app::ListModel<Room> model;
  std::vector<Room> rooms;
  for (int i = 0; i < 1000; ++i) rooms.push_back({"!room" + std::to_string(i), "hello"});
  for (const auto& room : rooms) model.append(room);
  std::size_t notices = 0;
  model.signal_changed().connect([&](const tandrel::app::ListChange&) { ++notices; });
  int second = 0;
  for (auto _ : state) {
    ++second;
    for (int k = 0; k < 100; ++k) {
      auto& room = rooms[static_cast<std::size_t>((second * 37 + k * 10) % 1000)];
      room.preview = "message " + std::to_string(second);
    }
    // Five rooms with new messages rise to the top.
    for (int k = 0; k < 5; ++k) {
      auto at = rooms.begin() + 500 + k * 50;
      std::rotate(rooms.begin(), at, at + 1);
    }
    model.reconcile(rooms, [](const Room& r) { return r.id; });
  }
  state.counters["notices/iteration"] =
      benchmark::Counter(static_cast<double>(notices) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReconcileAThousandRoomsWithAHundredChanges);

}  // namespace

namespace {

// One message in a list of 520 rooms: its room rises to the top, the order
// given by keys alone and the values kept.
void BM_ReorderOneRoomRisingAmong520(benchmark::State& state) {
  tandrel::app::ListModel<Room> model;
  std::vector<std::string> order;
  for (int i = 0; i < 520; ++i) {
    order.push_back("!room" + std::to_string(i));
    model.append({order.back(), "hello"});
  }
  const auto byId = [](const Room& r) -> const std::string& { return r.id; };
  const auto make = [](const std::string& id) { return Room{id, ""}; };
  std::size_t from = 0;
  for (auto _ : state) {
    from = (from + 97) % 520;
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(from),
                order.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    model.reorder(order, byId, make);
  }
}
BENCHMARK(BM_ReorderOneRoomRisingAmong520)->Unit(benchmark::kMicrosecond);

}  // namespace
