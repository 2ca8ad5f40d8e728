// One answer with one new message in a room that already holds 1,000 or
// 100,000 events, processed and committed as the sync loop does, in an
// encrypted store. The time per answer must not grow with the room's
// history: a message writes its own rows, never the room's whole timeline.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"

namespace {

using bench::finish;

constexpr const char* kRoomId = "!bench:localhost";

matrix::MatrixEvent message(std::int64_t i) {
  return matrix::MatrixEvent(
      "m.room.message", nlohmann::json{{"msgtype", "m.text"}, {"body", "message " + std::to_string(i)}},
      "@bob:localhost", "$event" + std::to_string(i),
      matrix::timestampFromMilliseconds(1'700'000'000'000 + i), std::nullopt, kRoomId);
}

void sync(bench::Account& account, std::vector<matrix::MatrixEvent> events) {
  matrix::JoinedRoomUpdate room;
  room.timeline = matrix::TimelineUpdate{std::move(events), false, std::nullopt};
  auto update = std::make_shared<matrix::SyncUpdate>();
  update->rooms.emplace().join.emplace().emplace(kRoomId, std::move(room));
  auto owner = account.client;
  finish(account.store->transaction([owner, update] { return owner->handleSync(std::move(*update)); }));
}

void BM_OneMessageAnswer(benchmark::State& state) {
  matrix::Logs::instance().level = matrix::Level::warning;
  const auto count = state.range(0);
  bench::Account account("0123456789abcdef0123456789abcdef0123456789a=");
  account.client->userID = "@alice:localhost";
  // In answers of 5,000, as a long catch-up brings them.
  for (std::int64_t first = 0; first < count; first += 5'000) {
    std::vector<matrix::MatrixEvent> events;
    for (auto i = first; i < std::min(count, first + 5'000); ++i) events.push_back(message(i));
    sync(account, std::move(events));
  }
  auto next = count;
  for (auto _ : state) sync(account, {message(next++)});
  const auto room = account.client->getRoomById(kRoomId);
  const auto stored = finish(account.client->roomStorage().getEventIdList(room));
  if (stored.size() != static_cast<std::size_t>(next) || stored.front() != "$event" + std::to_string(next - 1)) {
    state.SkipWithError("the timeline does not hold every event newest first");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneMessageAnswer)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
