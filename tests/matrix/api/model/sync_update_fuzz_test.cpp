// A seeded mutation loop over sync answers: whatever arrives, reading either
// succeeds or fails with TypeError, and what it reads writes back to JSON
// that reads again to the same records.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "matrix/api/model/sync_update.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;

// Produces damaged input from one random generator that all its methods advance. A failing round
// can be repeated only by replaying the same seed and the same calls from the start; adding a draw
// anywhere changes everything after it. The standard does not fix the algorithm of
// uniform_int_distribution, so another standard library may produce other inputs.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  // Gives a number from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value,
  // so callers test for empty containers first.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  // Mixes values at the edges of the number types with texts that resemble real content, so that a
  // field can get the right type with a wrong meaning as well as the wrong type.
  json scalar() {
    switch (below(12)) {
      case 0: return nullptr;
      case 1: return true;
      case 2: return -1;
      case 3: return 0;
      case 4: return INT64_MAX;
      case 5: return UINT64_MAX;
      case 6: return 1.5;
      case 7: return "";
      case 8: return "\xff\xfe not UTF-8";
      case 9: return "@user:example.org";
      case 10: return "events";
      default: return "m.room.message";
    }
  }

  // Wraps an empty array 600 times, which gives 601 nested levels. It is built from the inside out
  // by moving, so no level is copied.
  json deep() {
    json value = json::array();
    for (int i = 0; i < 600; ++i) {
      json outer = json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  }

  std::string key() {
    static const std::vector<std::string> keys = {
        "events", "type", "content", "sender", "state_key", "event_id", "origin_server_ts",
        "unsigned", "timeline", "state", "limited", "prev_batch", "join", "invite", "leave",
        "knock", "rooms", "presence", "next_batch", "x"};
    return keys[below(keys.size())];
  }

  // Changes one node picked at random anywhere in the tree.
  void mutate(json& root) {
    std::vector<json*> nodes;
    // The walk keeps its own stack instead of recursing, as the tree may already contain the
    // output of deep(). The collected pointers stay valid because nothing is changed until one
    // node has been chosen.
    std::vector<json*> pending{&root};
    while (!pending.empty()) {
      json* node = pending.back();
      pending.pop_back();
      nodes.push_back(node);
      if (node->is_structured()) {
        for (auto& child : *node) pending.push_back(&child);
      }
    }
    // The root is among the candidates, so a whole answer can turn into a scalar or an array.
    json& node = *nodes[below(nodes.size())];
    // Several cases apply only to objects or only to arrays and do nothing on other nodes, so a
    // call may leave the tree as it was.
    switch (below(9)) {
      case 0: node = scalar(); break;
      case 1: node = json::object(); break;
      case 2: node = json::array(); break;
      case 3:
        if (node.is_object() && !node.empty()) {
          auto it = node.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
          node.erase(it);
        }
        break;
      case 4:
        if (node.is_object()) node[key()] = scalar();
        break;
      case 5: {
        json wrapped = json::array();
        // The node is moved out before it is overwritten, which puts its old value one level
        // deeper without copying it.
        wrapped.push_back(std::move(node));
        node = std::move(wrapped);
        break;
      }
      case 6:
        if (node.is_array() && !node.empty()) node.erase(below(node.size()));
        break;
      case 7:
        if (node.is_array()) node.push_back(scalar());
        break;
      default:
        // Drawn in one of four calls that get here, so about 1 in 36 overall, which keeps most
        // answers shallow enough to be parsed.
        if (below(4) == 0) node = deep();
        break;
    }
  }

  void mutateBytes(std::string& text) {
    // The text must not be empty. Erasing near the end is fine, because std::string cuts the count
    // to what is left.
    const std::size_t position = below(text.size());
    switch (below(3)) {
      case 0: text[position] = static_cast<char>(below(256)); break;
      case 1: text.erase(position, 1 + below(8)); break;
      default: text.insert(position, 1, "{}[]\",:0\\"[below(9)]); break;
    }
  }

 private:
  std::mt19937 random_;
};

// Reads the answer and checks the round trip; counts what happened.
struct Outcome {
  int read = 0;
  int refused = 0;
};

// Returns void because the fatal gtest macros need it. They leave only this function, so each loop
// has to ask HasFatalFailure and stop by itself.
void check(json answer, bool consume, Outcome& outcome) {
  // Every tree a record reads came through parseJson, which bounds its depth
  // (stacked mutations may pass the bound: then there is nothing to read).
  try {
    // The ignore handler drops invalid UTF-8 bytes, such as those from scalar(); the default
    // handler would throw from dump and end the test with an error of its own.
    answer = parseJson(answer.dump(-1, ' ', false, json::error_handler_t::ignore));
  } catch (const FormatException&) {
    ++outcome.refused;
    return;
  }
  // The endpoint refuses an answer that is no object before reading it.
  if (!answer.is_object()) {
    ++outcome.refused;
    return;
  }
  try {
    // Both ways of reading are exercised: from a value that may be taken apart, and from one that
    // stays with the caller.
    const auto update = consume ? record::read<SyncUpdate>(std::move(answer))
                                : record::read<SyncUpdate>(answer);
    const json written = record::write<json>(update);
    // The first input may hold parts that reading drops, so it is not compared with the output.
    // What was written must be stable instead: reading and writing it again has to give the same
    // JSON.
    ASSERT_EQ(record::write<json>(record::read<SyncUpdate>(written)), written);
    ++outcome.read;
  } catch (const std::exception& error) {
    // A malformed event or room is dropped; it never fails the answer.
    FAIL() << "unexpected failure: " << error.what();
  }
}

TEST(SyncUpdateFuzz, StructuralMutationsOfASmallAnswer) {
  tandrel::testing::LogCapture quiet;
  const json base = json::parse(
      tandrel::testing::readFile(tandrel::testing::testDataPath("sync/realistic_sync.json")));
  Mutator mutator(20240611);
  Outcome outcome;
  for (int i = 0; i < 500; ++i) {
    json answer = base;
    const std::size_t mutations = 1 + mutator.below(4);
    const bool onlyRooms = i % 3 == 0;
    // In every third round the damage stays below rooms, so the answer itself remains an object
    // and the reader gets past the outer check to the room data.
    for (std::size_t m = 0; m < mutations; ++m) mutator.mutate(onlyRooms ? answer["rooms"] : answer);
    check(std::move(answer), i % 2 == 0, outcome);
    if (::testing::Test::HasFatalFailure()) return;
    quiet.clear();
  }
  // Without this floor the test could pass although nearly every answer was refused before
  // reading.
  EXPECT_GT(outcome.read, 150);
}

TEST(SyncUpdateFuzz, ByteMutationsOfASmallAnswer) {
  tandrel::testing::LogCapture quiet;
  const std::string base =
      tandrel::testing::readFile(tandrel::testing::testDataPath("sync/realistic_sync.json"));
  Mutator mutator(7);
  Outcome outcome;
  int unparsable = 0;
  for (int i = 0; i < 500; ++i) {
    std::string text = base;
    const std::size_t mutations = 1 + mutator.below(3);
    for (std::size_t m = 0; m < mutations; ++m) mutator.mutateBytes(text);
    json answer;
    try {
      // Broken text is expected here and counted apart from outcome.refused, which check() raises
      // for later refusals.
      answer = parseJson(text);
    } catch (const FormatException&) {
      ++unparsable;
      continue;
    }
    check(std::move(answer), i % 2 == 0, outcome);
    if (::testing::Test::HasFatalFailure()) return;
    quiet.clear();
  }
  // Two floors keep the mix useful: enough texts must survive to reach the records, and enough
  // must break to exercise the parser's errors.
  EXPECT_GT(outcome.read, 30);
  EXPECT_GT(unparsable, 30);
}

TEST(SyncUpdateFuzz, StructuralMutationsOfARealAnswer) {
  tandrel::testing::LogCapture quiet;
  const json base = json::parse(tandrel::testing::readFile(
      tandrel::testing::fixturePath("sync-heavy-incremental.json")));
  Mutator mutator(99);
  Outcome outcome;
  // Few rounds with 20 mutations each, where the other tests do many rounds with few mutations.
  for (int i = 0; i < 6; ++i) {
    json answer = base;
    for (int m = 0; m < 20; ++m) mutator.mutate(answer);
    check(std::move(answer), true, outcome);
    if (::testing::Test::HasFatalFailure()) return;
    quiet.clear();
  }
  // Each round must end as read or refused, so the sum equals the number of rounds; no minimum of
  // successful reads is demanded here.
  EXPECT_EQ(outcome.read + outcome.refused, 6);
}

}  // namespace
}  // namespace matrix
