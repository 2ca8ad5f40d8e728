// The server's default push rules, as the large sync answer carries them,
// against 5,000 of its timeline events: the cost per event of deciding
// whether it notifies, as sync processing pays it.
//
// Recorded (release preset, 16 shared cores at a load of about 33):
//   evaluateDefaultRules   5.3 to 6.0 us per event (5,000 events in 27 to 31 ms;
//                          2,118 of them notify)
//   compileDefaultRules    46 us per rule set
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "matrix/src/utils/push_rule_evaluator.hpp"

namespace {

using nlohmann::json;

constexpr const char* kOwnUser = "@heavy:localhost";
// Events evaluated per iteration. The fixture holds exactly this many or fails to build.
constexpr std::size_t kEvents = 5'000;

// A room as its sync answer describes it, enough for the evaluator.
struct FixtureRoom : matrix::PushRuleRoom {
  std::string id;
  std::int64_t members = 0;
  std::optional<std::string> displayName;
  json powerLevels = json::object();

  std::string roomId() const override { return id; }
  std::int64_t joinedMemberCount() const override { return members; }
  std::optional<std::string> ownDisplayName() const override { return displayName; }
  // Follows the power-levels content: the user's own entry, else users_default, else 0, against
  // the level set for the key, else 50. A room without such an event gives 0 >= 50, so false; a
  // user listed at 100 passes.
  bool canSendNotification(std::string_view userId, std::string_view key) const override {
    const auto users = powerLevels.value("users", json::object());
    const auto level = users.value(std::string(userId), powerLevels.value("users_default", 0));
    const auto needed =
        powerLevels.value("notifications", json::object()).value(std::string(key), 50);
    return level >= needed;
  }
};

struct Fixture {
  matrix::PushRuleSet rules;
  std::vector<std::unique_ptr<FixtureRoom>> rooms;
  // Each event points to its room, owned by the vector above. The rooms sit behind unique_ptr, so
  // these pointers stay valid when that vector grows or the fixture is moved.
  std::vector<std::pair<json, const FixtureRoom*>> events;
};

const Fixture& fixture() {
  static const Fixture instance = [] {
    auto sync = bench::readFixtureJson("sync-heavy-limit50.json");
    Fixture result;
    for (const auto& event : sync.at("account_data").at("events")) {
      if (event.at("type") == "m.push_rules") {
        result.rules = matrix::TryGetPushRule::tryFromJson(event.at("content").at("global"));
      }
    }
    for (auto& [roomId, update] : sync.at("rooms").at("join").items()) {
      auto room = std::make_unique<FixtureRoom>();
      room->id = roomId;
      room->members = update.value("summary", json::object()).value("m.joined_member_count", 0);
      auto& timeline = update.at("timeline").at("events");
      // State comes before the timeline, so a later power-levels or own member event in the
      // timeline replaces the older value. This pass must finish before the loop below moves the
      // timeline events out.
      for (const auto* section : {&update.at("state").at("events"), &timeline}) {
        for (const auto& event : *section) {
          const auto type = event.value("type", "");
          if (type == "m.room.power_levels") room->powerLevels = event.at("content");
          if (type == "m.room.member" && event.value("state_key", "") == kOwnUser) {
            // An own member event without a name gives an empty string; a room without such an
            // event keeps nullopt.
            room->displayName = event.at("content").value("displayname", std::string());
          }
        }
      }
      // Events are taken in room order until the quota is full. Later rooms are still built, but
      // add no events.
      for (auto& event : timeline) {
        if (result.events.size() < kEvents)
          result.events.emplace_back(std::move(event), room.get());
      }
      result.rooms.push_back(std::move(room));
    }
    // Fails loudly, since a shorter run would not be comparable with the recorded figures.
    if (result.events.size() < kEvents) throw std::runtime_error("fixture has too few events");
    return result;
  }();
  return instance;
}

void evaluateDefaultRules(benchmark::State& state) {
  const auto& data = fixture();
  // Compiled once outside the loop; compileDefaultRules measures that cost by itself.
  const auto evaluator = matrix::PushruleEvaluator::fromRuleset(data.rules);
  std::int64_t notifying = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter reports the matches of one pass and not a sum that grows
    // with the iterations.
    notifying = 0;
    for (const auto& [event, room] : data.events) {
      notifying += evaluator.match(event, *room).notify ? 1 : 0;
    }
  }
  const auto events = static_cast<std::int64_t>(data.events.size());
  state.SetItemsProcessed(state.iterations() * events);
  // The rate flag gives events per second over all iterations, and the invert flag turns that into
  // seconds per event: 5,000 events in 30 ms are about 166,667 per second, or 6 us each.
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(events),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["notifying"] = static_cast<double>(notifying);
}
BENCHMARK(evaluateDefaultRules)->Unit(benchmark::kMillisecond);

void compileDefaultRules(benchmark::State& state) {
  const auto& data = fixture();
  for (auto _ : state) {
    // Starts from the rule set already parsed in the fixture, so reading the JSON is not part of
    // the time.
    benchmark::DoNotOptimize(matrix::PushruleEvaluator::fromRuleset(data.rules));
  }
}
BENCHMARK(compileDefaultRules)->Unit(benchmark::kMicrosecond);

}  // namespace
