#pragma once

// Poll events (MSC3381) with their plain-text fallback (MSC1767): the start
// event's content records, and the contents of a response and of the end,
// which refer to the start event by an "m.reference" relation.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

inline constexpr const char* kPollStartEventType = "org.matrix.msc3381.poll.start";
inline constexpr const char* kPollResponseEventType = "org.matrix.msc3381.poll.response";
inline constexpr const char* kPollEndEventType = "org.matrix.msc3381.poll.end";

inline constexpr const char* kPollTextKey = "org.matrix.msc1767.text";
inline constexpr const char* kPollStartKey = "org.matrix.msc3381.poll.start";
inline constexpr const char* kPollResponseKey = "org.matrix.msc3381.poll.response";
inline constexpr const char* kPollEndKey = "org.matrix.msc3381.poll.end";

// Whether votes show while the poll is open or only once it has ended.
enum class PollKind {
  disclosed,    // "org.matrix.msc3381.poll.disclosed"
  undisclosed,  // "org.matrix.msc3381.poll.undisclosed"
};

std::string_view wire(PollKind value);
// "PollKind.disclosed".
std::string toString(PollKind value);
template <>
std::optional<PollKind> fromWire<PollKind>(std::string_view text);

struct PollAnswer {
  std::string id;
  std::string text;

  static constexpr auto fields =
      record::fields("PollAnswer", record::required("id", &PollAnswer::id),
                     record::required(kPollTextKey, &PollAnswer::text));

  bool operator==(const PollAnswer&) const = default;
};

// The question's text, read from the fallback key or else from "body";
// written under both, as an "m.text" message.
struct PollQuestionTextField {
  template <class J, class R>
  static void read(const BasicRecordReader<J>& in, std::string_view key, R& question) {
    const J* text = in.find(key);
    question.text = text != nullptr ? in.template as<std::string>(key, *text)
                                    : in.template required<std::string>("body");
  }
  template <class J, class R>
  static void write(J& json, std::string_view key, const R& question) {
    json[std::string(key)] = question.text;
    json["msgtype"] = "m.text";
    json["body"] = question.text;
  }
};

struct PollQuestion {
  std::string text;

  static constexpr auto fields = record::fields(
      "PollQuestion", record::custom<PollQuestionTextField, PollQuestion>(kPollTextKey));

  bool operator==(const PollQuestion&) const = default;
};

// "kind": a text that names no kind, or a value that is no text, reads as
// no kind rather than failing the poll; written only when set.
struct PollKindField {
  template <class J, class R>
  static void read(const BasicRecordReader<J>& in, std::string_view key, R& start) {
    const J* kind = in.find(key);
    start.kind = kind != nullptr && kind->is_string()
                     ? fromWire<PollKind>(kind->template get_ref<const std::string&>())
                     : std::nullopt;
  }
  template <class J, class R>
  static void write(J& json, std::string_view key, const R& start) {
    if (start.kind) json[std::string(key)] = std::string(wire(*start.kind));
  }
};

struct PollStartContent {
  std::optional<PollKind> kind;
  std::int64_t maxSelections = 1;
  PollQuestion question;
  std::vector<PollAnswer> answers;

  static constexpr auto fields =
      record::fields("PollStartContent", record::custom<PollKindField, PollStartContent>("kind"),
                     record::required("max_selections", &PollStartContent::maxSelections),
                     record::required("question", &PollStartContent::question),
                     record::required("answers", &PollStartContent::answers));

  bool operator==(const PollStartContent&) const = default;
};

// The content of a poll start event. Reading fails with TypeError when any
// part of it is of the wrong kind.
struct PollEventContent {
  std::string fallbackText;
  PollStartContent pollStart;

  static constexpr auto fields = record::fields(
      "PollEventContent", record::required(kPollTextKey, &PollEventContent::fallbackText),
      record::required(kPollStartKey, &PollEventContent::pollStart));

  static PollEventContent fromJson(const nlohmann::json& json);
  // Keys in the order the wire format lists them.
  nlohmann::ordered_json toJson() const;

  bool operator==(const PollEventContent&) const = default;
};

// A vote: the chosen answer ids; none withdraws the sender's vote.
nlohmann::json pollResponseContent(const std::string& pollStartEventId,
                                   const std::vector<std::string>& answerIds);
nlohmann::json pollEndContent(const std::string& pollStartEventId);

}  // namespace matrix
