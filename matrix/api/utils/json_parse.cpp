#include "matrix/api/utils/json_parse.hpp"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/src/utils/async/microtask.hpp"

namespace matrix {
namespace {

// Builds the tree like nlohmann's own DOM builder, and keeps for each open
// container the height of its tallest child so that a too-tall event member
// is known when it closes.
template <typename Json>
class BoundedTreeBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // `guardedRoot`: the text is the value of a "content" or "unsigned" member.
  BoundedTreeBuilder(Json& root, std::size_t depth, bool guardedRoot)
      : root_(root), depth_(depth), guardedRoot_(guardedRoot) {
    open_.reserve(64);
  }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  // Copied, not moved: the text is the lexer's buffer, which keeps its
  // capacity for the next token only while it keeps its storage.
  bool string(string_t& value) { return put(Json(value)); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipped_ > 0) return true;
    guardedKey_ = name == "content" || name == "unsigned";
    eventsKey_ = name == "events";
    auto& object = open_.back().value->template get_ref<typename Json::object_t&>();
    member_ = &object[name];  // copied, like string()
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  static constexpr std::uint32_t kUnbounded = UINT32_MAX;

  struct Open {
    Json* value;
    std::uint32_t tallestChild = 0;
    bool guarded = false;  // the value of a "content" or "unsigned" member
    bool eventList = false;  // the list of an "events" member
    bool event = false;      // an element of such a list
  };

  bool put(Json&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& list = parent.template get_ref<typename Json::array_t&>();
      list.push_back(std::move(value));
      return &list.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(typename Json::value_t kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const bool guarded = open_.empty()
                             ? guardedRoot_
                             : open_.back().value->is_object() && guardedKey_;
    const bool event = !open_.empty() && open_.back().eventList;
    const bool eventList = kind == Json::value_t::array && !open_.empty() &&
                           open_.back().value->is_object() && eventsKey_;
    if (depth_ + open_.size() >= kMaxDocumentNesting) {
      // Inside an event member the rest is only counted through (the member
      // is cut below), so that no event, however deep, costs the answer.
      if (guardedOpen_ == 0 && !guarded) return discardEvent(event);
      if (guarded) place(Json(Json::value_t::discarded));
      open_.back().tallestChild = kUnbounded;
      skipped_ = 1;
      return true;
    }
    open_.push_back({place(Json(kind)), 0, guarded, eventList, event});
    if (guarded) ++guardedOpen_;
    return true;
  }

  // Too deep outside any event member: the event around (an element of an
  // "events" list) is cut whole and the rest of it counted through, so that
  // only it is lost. Outside any event the document is refused.
  bool discardEvent(bool openingEvent) {
    const auto element = std::find_if(open_.begin(), open_.end(),
                                      [](const Open& open) { return open.event; });
    if (element == open_.end() && !openingEvent) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxDocumentNesting) + " levels";
      return false;
    }
    if (element == open_.end()) {
      place(Json(Json::value_t::discarded));
      skipped_ = 1;
      return true;
    }
    *element->value = Json(Json::value_t::discarded);
    // The levels still open from the element down, and the one opening now.
    skipped_ = static_cast<std::size_t>(open_.end() - element) + 1;
    open_.erase(element, open_.end());
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    const Open closed = open_.back();
    open_.pop_back();
    const std::uint32_t height =
        closed.tallestChild == kUnbounded ? kUnbounded : closed.tallestChild + 1;
    // The true height travels up, so an enclosing "content" is cut too and
    // no kept value ever holds the marker inside.
    if (closed.guarded) {
      --guardedOpen_;
      if (height > kMaxJsonNesting) *closed.value = Json(Json::value_t::discarded);
    }
    if (!open_.empty()) open_.back().tallestChild = std::max(open_.back().tallestChild, height);
    return true;
  }

  Json& root_;
  const std::size_t depth_;  // containers around the text in its document
  const bool guardedRoot_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  bool guardedKey_ = false;
  bool eventsKey_ = false;
  std::size_t guardedOpen_ = 0;  // open containers that are event members
  std::size_t skipped_ = 0;      // levels passed over past the bound
  std::optional<std::string> error_;
};

}  // namespace

template <typename Json>
Json parseJson(std::string_view text) {
  return parseJsonValue<Json>(text, 0);
}

namespace {

// The text with each escaped UTF-16 surrogate that has no partner written as
// an escaped U+FFFD, or none when it holds no such escape. Outside strings
// valid JSON has no backslash, so each one starts an escape.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  const auto unit = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = g_ascii_xdigit_value(text[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  };
  const auto high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::optional<std::string> repaired;
  std::size_t copied = 0;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    std::size_t next = at + 2;
    if (const auto first = unit(at)) {
      next = at + 6;
      if (high(*first)) {
        if (const auto second = unit(next); second && low(*second)) {
          next += 6;
        } else {
          if (!repaired) repaired.emplace().reserve(text.size());
          repaired->append(text.substr(copied, at - copied)).append("\\ufffd");
          copied = next;
        }
      } else if (low(*first)) {
        if (!repaired) repaired.emplace().reserve(text.size());
        repaired->append(text.substr(copied, at - copied)).append("\\ufffd");
        copied = next;
      }
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  if (repaired) repaired->append(text.substr(copied));
  return repaired;
}

template <typename Json>
bool parseInto(std::string_view text, std::size_t depth, bool guardedRoot, Json& root,
               std::string& error) {
  BoundedTreeBuilder<Json> builder(root, depth, guardedRoot);
  if (Json::sax_parse(text, &builder)) return true;
  error = builder.error().value_or("Invalid JSON");
  return false;
}

}  // namespace

namespace {

template <typename Json>
Json parseBounded(std::string_view text, std::size_t depth, bool guardedRoot) {
  Json root;
  std::string error;
  if (parseInto(text, depth, guardedRoot, root, error)) return root;
  // A lone surrogate in one string is that string's fault, not the
  // document's: it reads as U+FFFD. Looked for only once the fast parse failed.
  if (const auto repaired = replaceLoneSurrogates(text)) {
    root = Json();
    if (parseInto(std::string_view(*repaired), depth, guardedRoot, root, error)) return root;
  }
  throw FormatException(error);
}

}  // namespace

template <typename Json>
Json parseJsonValue(std::string_view text, std::size_t depth) {
  return parseBounded<Json>(text, depth, false);
}

nlohmann::json parseEventMemberText(std::string_view text) {
  return parseBounded<nlohmann::json>(text, 0, true);
}

template nlohmann::json parseJson<nlohmann::json>(std::string_view);
template nlohmann::ordered_json parseJson<nlohmann::ordered_json>(std::string_view);
template nlohmann::json parseJsonValue<nlohmann::json>(std::string_view, std::size_t);

namespace {

// Blocks of marks let go since the last release, on the main loop; never
// destroyed, so that blocks let go late are still reachable at exit.
std::vector<void*>& releasedMarks() {
  static auto* blocks = new std::vector<void*>();
  return *blocks;
}

// Larger than any small block a worker frees, so that it is cut from the top
// of the heap rather than from a free one below; smaller than glibc's least
// size for a block of its own mapping.
constexpr std::size_t kMarkBytes = 64 * 1024;

}  // namespace

void releaseFreedMemory() {
  malloc_trim(0);
  for (void* block : releasedMarks()) std::free(block);
  releasedMarks().clear();
}

WorkerHeapMarks WorkerHeapMarks::take() {
  WorkerHeapMarks marks;
  marks.blocks_.reserve(1);  // before the block, which comes last
  marks.blocks_.push_back(std::malloc(kMarkBytes));
  return marks;
}

WorkerHeapMarks& WorkerHeapMarks::operator=(WorkerHeapMarks&& other) noexcept {
  if (this != &other) {
    letGo();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

WorkerHeapMarks::~WorkerHeapMarks() { letGo(); }

void WorkerHeapMarks::add(WorkerHeapMarks&& other) {
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  other.blocks_.clear();
}

void WorkerHeapMarks::letGo() {
  if (blocks_.empty()) return;
  // Handed to the main loop: the records the marks follow may be freed on a
  // worker, and so may the marks after them.
  tandrel::async::postToMainContext([blocks = std::move(blocks_)] {
    auto& released = releasedMarks();
    released.insert(released.end(), blocks.begin(), blocks.end());
    releaseFreedMemorySoon();
  });
  blocks_.clear();
}

void releaseFreedMemorySoon() {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        pending = false;
        releaseFreedMemory();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace matrix
