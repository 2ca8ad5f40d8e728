// Opening a timeline on a room with 1,000 and 10,000 stored events and paging
// through all of it from the store. The time per event should stay flat as
// the room grows (no worse than linear in the events paged); the events
// outside the store's cache cost a database read each.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/timeline.hpp"

namespace {

using bench::finish;

constexpr const char* kRoomId = "!bench:localhost";

// A client whose store holds one joined room with `count` timeline events,
// the oldest its creation, and no token to ask the server for more.
struct Account : bench::Account {
  explicit Account(std::int64_t count) {
    client->userID = "@alice:localhost";

    std::vector<matrix::MatrixEvent> events;
    events.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      const auto sender = i % 3 == 0 ? "@alice:localhost" : "@bob" + std::to_string(i % 7) + ":localhost";
      const auto time = matrix::timestampFromMilliseconds(1'700'000'000'000 + i);
      if (i == 0) {
        events.emplace_back("m.room.create", nlohmann::json{{"room_version", "10"}}, sender,
                            "$create", time, "", kRoomId);
      } else {
        events.emplace_back("m.room.message",
                            nlohmann::json{{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}},
                            sender, "$event" + std::to_string(i), time, std::nullopt, kRoomId);
      }
    }
    matrix::JoinedRoomUpdate room;
    room.timeline = matrix::TimelineUpdate{std::move(events), false, std::nullopt};
    auto update = std::make_shared<matrix::SyncUpdate>();
    update->rooms.emplace().join.emplace().emplace(kRoomId, std::move(room));
    auto owner = client;
    finish(store->transaction([owner, update] { return owner->handleSync(std::move(*update)); }));
  }
};

void BM_PageWholeHistory(benchmark::State& state) {
  // The paging logs a line per store miss; keep the output to the results.
  matrix::Logs::instance().level = matrix::Level::warning;
  const auto count = state.range(0);
  Account account(count);
  const auto room = account.client->getRoomById(kRoomId);
  if (!room) {
    state.SkipWithError("the room was not created");
    return;
  }
  for (auto _ : state) {
    auto timeline = finish(room->getTimeline());
    while (!timeline->storeExhausted) finish(timeline->requestHistory());
    if (timeline->events().size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("the timeline did not reach every stored event");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["time_per_event"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

// 1,000 events fit the store's event cache, larger rooms are read from the
// database: 3,000 and 10,000 show the growth beyond that step.
BENCHMARK(BM_PageWholeHistory)
    ->Arg(1'000)
    ->Arg(3'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

