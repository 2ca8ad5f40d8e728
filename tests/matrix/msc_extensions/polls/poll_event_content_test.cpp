/*
 * Pins down how a poll start event is read from JSON and written back. The tests start from one
 * valid content, change a single value in it and read the result, so each outcome can be put down
 * to that change. Reading is lenient in one place, where an unknown kind becomes an empty
 * optional, and strict elsewhere, where a missing or wrongly typed value throws a TypeError.
 * Writing is compared as text, because the order of the keys is part of what is checked.
 */
#include "matrix/msc_extensions/polls/poll_event_content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

using nlohmann::json;

json question(const std::string& text) {
  return {{"org.matrix.msc1767.text", text}, {"msgtype", "m.text"}, {"body", text}};
}

// The result is an object, which keeps a brace list of two answers an array. nlohmann turns a
// brace list into an object only when its elements are pairs that start with a string.
json answer(const std::string& id, const std::string& text) {
  return {{"id", id}, {"org.matrix.msc1767.text", text}};
}

// A poll start content as another client writes it.
json pollContent() {
  return {{"org.matrix.msc1767.text", "Lunch?\n0. Soup\n1. Salad"},
          {"org.matrix.msc3381.poll.start",
           {{"kind", "org.matrix.msc3381.poll.undisclosed"},
            {"max_selections", 2},
            {"question", question("Lunch?")},
            {"answers", {answer("a", "Soup"), answer("b", "Salad")}}}}};
}

TEST(PollEventContentTest, ReadsAndWritesTheWireFormatInItsKeyOrder) {
  const auto content = PollEventContent::fromJson(pollContent());
  EXPECT_EQ(content.fallbackText, "Lunch?\n0. Soup\n1. Salad");
  EXPECT_EQ(content.pollStart.kind, PollKind::undisclosed);
  EXPECT_EQ(content.pollStart.maxSelections, 2);
  EXPECT_EQ(content.pollStart.question.text, "Lunch?");
  EXPECT_EQ(content.pollStart.answers, (std::vector<PollAnswer>{{"a", "Soup"}, {"b", "Salad"}}));

  // The dumped text is compared because nlohmann::json ignores the order of keys when it compares
  // objects. The expected order, kind, max_selections, question, answers, is not alphabetical, so
  // it has to come from toJson and cannot be left over from the sorted input.
  EXPECT_EQ(content.toJson().dump(),
            R"({"org.matrix.msc1767.text":"Lunch?\n0. Soup\n1. Salad",)"
            R"("org.matrix.msc3381.poll.start":{"kind":"org.matrix.msc3381.poll.undisclosed",)"
            R"("max_selections":2,"question":{"org.matrix.msc1767.text":"Lunch?",)"
            R"("msgtype":"m.text","body":"Lunch?"},"answers":[{"id":"a",)"
            R"("org.matrix.msc1767.text":"Soup"},{"id":"b","org.matrix.msc1767.text":"Salad"}]}})");
}

TEST(PollEventContentTest, AKindThatIsNotKnownReadsAsNoneAndIsNotWritten) {
  struct Case {
    const char* name;
    json kind;  // null: no "kind" key
    std::optional<PollKind> expected;
  };
  const Case cases[] = {
      {"disclosed", "org.matrix.msc3381.poll.disclosed", PollKind::disclosed},
      {"undisclosed", "org.matrix.msc3381.poll.undisclosed", PollKind::undisclosed},
      {"missing", nullptr, std::nullopt},
      {"member name without its prefix", "disclosed", std::nullopt},
      {"stable name", "m.poll.disclosed", std::nullopt},
      {"not a text", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From here on json names this variable and hides the type alias for the rest of the loop
    // body.
    auto json = pollContent();
    auto& start = json["org.matrix.msc3381.poll.start"];
    if (c.kind.is_null()) {
      start.erase("kind");
    } else {
      start["kind"] = c.kind;
    }
    const auto content = PollEventContent::fromJson(json);
    EXPECT_EQ(content.pollStart.kind, c.expected);
    const auto written = content.toJson()["org.matrix.msc3381.poll.start"];
    EXPECT_EQ(written.contains("kind"), c.expected.has_value());
    // The first key shows both rules at once: a known kind leads the object, and without one
    // max_selections moves to the front, with no null written in its place.
    EXPECT_EQ(written.begin().key(), c.expected ? "kind" : "max_selections");
  }
  // This is the name for display, not the one on the wire, which carries the
  // org.matrix.msc3381.poll prefix.
  EXPECT_EQ(toString(PollKind::disclosed), "PollKind.disclosed");
  EXPECT_EQ(toString(PollKind::undisclosed), "PollKind.undisclosed");
}

TEST(PollEventContentTest, AQuestionWithoutItsFallbackTextReadsItsBody) {
  auto json = pollContent();
  // The assignment replaces the whole question, so the fallback text from pollContent() is gone
  // and only body is left to read.
  json["org.matrix.msc3381.poll.start"]["question"] = {{"body", "Dinner?"}};
  EXPECT_EQ(PollEventContent::fromJson(json).pollStart.question.text, "Dinner?");
  // The fallback text wins where both are there.
  json["org.matrix.msc3381.poll.start"]["question"]["org.matrix.msc1767.text"] = "Tea?";
  EXPECT_EQ(PollEventContent::fromJson(json).pollStart.question.text, "Tea?");
}

TEST(PollEventContentTest, AValueOfTheWrongKindFailsTheWholeRead) {
  struct Case {
    const char* name;
    // Only slashes separate the steps of a pointer, so the dots belong to the keys. For example
    // /org.matrix.msc3381.poll.start/answers/1/id goes through the poll start and its answers to
    // the id of the second answer.
    json::json_pointer at;
    json value;  // null: the key is removed
  };
  const Case cases[] = {
      {"fallback text missing", json::json_pointer("/org.matrix.msc1767.text"), nullptr},
      {"fallback text a number", json::json_pointer("/org.matrix.msc1767.text"), 1},
      {"poll start missing", json::json_pointer("/org.matrix.msc3381.poll.start"), nullptr},
      {"poll start a list", json::json_pointer("/org.matrix.msc3381.poll.start"), json::array()},
      {"max selections missing",
       json::json_pointer("/org.matrix.msc3381.poll.start/max_selections"), nullptr},
      {"max selections a text", json::json_pointer("/org.matrix.msc3381.poll.start/max_selections"),
       "2"},
      {"max selections a fraction",
       json::json_pointer("/org.matrix.msc3381.poll.start/max_selections"), 1.5},
      {"question missing", json::json_pointer("/org.matrix.msc3381.poll.start/question"), nullptr},
      {"question a text", json::json_pointer("/org.matrix.msc3381.poll.start/question"), "Lunch?"},
      {"question without text or body",
       json::json_pointer("/org.matrix.msc3381.poll.start/question"), json{{"msgtype", "m.text"}}},
      {"question text a number",
       json::json_pointer("/org.matrix.msc3381.poll.start/question/org.matrix.msc1767.text"), 3},
      {"answers missing", json::json_pointer("/org.matrix.msc3381.poll.start/answers"), nullptr},
      {"answers an object", json::json_pointer("/org.matrix.msc3381.poll.start/answers"),
       json::object()},
      {"an answer a text", json::json_pointer("/org.matrix.msc3381.poll.start/answers/1"), "Salad"},
      {"an answer without id", json::json_pointer("/org.matrix.msc3381.poll.start/answers/1"),
       json{{"org.matrix.msc1767.text", "Salad"}}},
      {"an answer id a number", json::json_pointer("/org.matrix.msc3381.poll.start/answers/1/id"),
       2},
      {"an answer without text",
       json::json_pointer("/org.matrix.msc3381.poll.start/answers/1/org.matrix.msc1767.text"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = pollContent();
    if (c.value.is_null()) {
      // Removal goes through the parent, which for a top-level key is the empty pointer, meaning
      // the whole document. Erasing by name works on objects only, so a null value in the table
      // must point at an object key and not at a list index.
      json[c.at.parent_pointer()].erase(c.at.back());
    } else {
      json[c.at] = c.value;
    }
    // One bad answer is enough to lose the poll: the read does not skip it and return the others.
    // Nothing is converted either, so neither "2" nor 1.5 passes as a maximum.
    EXPECT_THROW(PollEventContent::fromJson(json), TypeError);
  }
}

}  // namespace
}  // namespace matrix
