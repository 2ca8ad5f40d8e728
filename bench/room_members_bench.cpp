// What screens call while drawing a member list: the participants of a room
// held in memory, whether that list is complete, and each member's level
// against a power-levels event that lists every member.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace {

using bench::finish;
using tandrel::async::Future;

std::string memberId(std::int64_t i) { return "@member" + std::to_string(i) + ":example.org"; }

struct Account : bench::Account {
  Account() { client->userID = memberId(0); }
};

// Made once for every benchmark here and kept until exit: closing the store
// would turn the main loop while the process ends.
Account& account() {
  static auto* instance = new Account();
  return *instance;
}

// A joined room of `count` members (every tenth invited), each with its own
// level, as sync leaves them: full member events.
std::shared_ptr<matrix::Room> roomOf(std::int64_t count) {
  auto room = std::make_shared<matrix::Room>("!bench:example.org", *account().client);
  auto users = nlohmann::json::object();
  for (std::int64_t i = 0; i < count; ++i) {
    const auto id = memberId(i);
    users[id] = i % 101;
    room->setState(std::make_shared<matrix::Event>(
        nlohmann::json{{"membership", i % 10 == 9 ? "invite" : "join"},
                       {"displayname", "Member " + std::to_string(i)}},
        "m.room.member", "$" + id, id, matrix::timestampFromMilliseconds(i), room,
        matrix::Event::Fields{.stateKey = id}));
  }
  room->setState(std::make_shared<matrix::Event>(
      nlohmann::json{{"users", users}, {"ban", 50}}, "m.room.power_levels", "$levels", memberId(0),
      matrix::timestampFromMilliseconds(0), room, matrix::Event::Fields{.stateKey = ""}));
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mJoinedMemberCount = count - count / 10; });
  room->updateInfo([&](matrix::RoomInfo& info) { info.summary.mInvitedMemberCount = count / 10; });
  return room;
}

void BM_GetParticipants(benchmark::State& state) {
  const auto room = roomOf(state.range(0));
  for (auto _ : state) {
    auto users = room->getParticipants();
    benchmark::DoNotOptimize(users);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetParticipants)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParticipantListComplete(benchmark::State& state) {
  const auto room = roomOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(room->participantListComplete());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParticipantListComplete)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One member row of a list: its name and whether the own user may ban it.
void BM_MemberRow(benchmark::State& state) {
  const auto room = roomOf(state.range(0));
  const auto id = memberId(state.range(0) / 2);
  for (auto _ : state) {
    const auto user = room->unsafeGetUserFromMemoryOrFallback(id);
    benchmark::DoNotOptimize(user.calcDisplayname());
    benchmark::DoNotOptimize(user.canBan());
  }
}
BENCHMARK(BM_MemberRow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
