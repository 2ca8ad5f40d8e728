/*
 * Moves an event between three forms: the wire record, the stored row and the in-memory object
 * bound to a room. fromJson and fromMatrixEvent both gather values into Fields and end in the
 * constructor, while toJson and toJsonText write the row back. The accessors look into content and
 * unsigned data on each call and treat values of the wrong kind as absent. Constructing an event
 * can have an effect: an echo still marked sending may be found stale by staleEchoFailure, and a
 * later microtask then hands its failure to the client as a sync update.
 */
#include "matrix/src/event.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/microtask.hpp"
#include "matrix/src/utils/html_to_text.hpp"
#include "matrix/src/utils/run_in_root.hpp"

namespace matrix {

namespace {

// The pointer leads into the given json, so it is valid only while that value lives and is not
// changed. A missing key and a value of another kind both give nullptr.
const nlohmann::json* findObject(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found != json.end() && found->is_object() ? &*found : nullptr;
}

// Takes a pointer, null included, so that the result of findObject or relatesTo can be passed on
// without a check in between.
std::optional<std::string> findString(const nlohmann::json* json, const char* key) {
  if (!json || !json->is_object()) return std::nullopt;
  const auto found = json->find(key);
  if (found == json->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const nlohmann::json* relatesTo(const nlohmann::json& content) {
  return findObject(content, "m.relates_to");
}

// The content keys a redacted event of each type keeps.
const std::set<std::string>& keptKeys(const std::string& type) {
  // Function statics, because callers get a reference to the sets and keep it after the call
  // returns.
  static const std::map<std::string, std::set<std::string>> kept = {
      {"m.room.member", {"membership"}},
      {"m.room.create", {"creator"}},
      {"m.room.join_rules", {"join_rule"}},
      {"m.room.power_levels",
       {"ban", "events", "events_default", "kick", "redact", "state_default", "users",
        "users_default"}},
      {"m.room.aliases", {"aliases"}},
      {"m.room.history_visibility", {"history_visibility"}},
  };
  // Types outside the table keep nothing: an "m.room.message" loses its whole content when
  // redacted.
  static const std::set<std::string> none;
  const auto found = kept.find(type);
  return found == kept.end() ? none : found->second;
}

std::string requireString(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_string()) {
    throw TypeError(std::string("Event: \"") + key + "\" must be a string");
  }
  return found->get<std::string>();
}

// Unlike requireString, takes a missing key or null as no value; a value of another kind still
// throws.
std::optional<std::string> optionalString(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw TypeError(std::string("Event: \"") + key + "\" must be a string");
  return found->get<std::string>();
}

// The strict reading, for the row's own "status". A floating number such as 1.0 is refused too, as
// it is not held as an integer.
EventStatus statusFromValue(const nlohmann::json& value) {
  if (!value.is_number_integer()) throw TypeError("Event: \"status\" must be an integer");
  const auto status = eventStatusFromInt(value.get<std::int64_t>());
  if (!status) throw TypeError("Event: \"status\" must be -2 to 1");
  return *status;
}

// The unsigned sending status, when there is a valid one. Unsigned data can
// come from the server, so a value that is no status reads as none.
std::optional<EventStatus> unsignedStatus(const std::optional<nlohmann::json>& unsignedData) {
  if (!unsignedData || !unsignedData->is_object()) return std::nullopt;
  const auto found = unsignedData->find(messageSendingStatusKey());
  if (found == unsignedData->end() || !found->is_number_integer()) return std::nullopt;
  return eventStatusFromInt(found->get<std::int64_t>());
}

// Writes a stale echo back as failed through the sync processing. It starts
// once the caller's stack has unwound, outside the caller's store
// transaction, and opens none of its own: the caller may be reading inside
// the running one.
void showStaleEchoFailed(const std::shared_ptr<Room>& room, std::string id, SyncUpdate update) {
  // Marked here and not in the microtask: other copies of this echo may be constructed before it
  // runs, and the constructor skips an echo that bears the mark. Marking later would schedule the
  // same failure more than once.
  room->sendQueue.startFailingStaleEcho(id);
  // Held weakly so that the waiting job does not keep the client alive. If the client is gone by
  // then nothing is processed, but the mark is still taken off.
  std::weak_ptr<Client> client = room->client().shared_from_this();
  tandrel::async::scheduleMicrotask([room, client, id, update]() {
    runInRoot([room, client, id, update]() -> tandrel::async::Future<void> {
      // The destructor takes the mark off when the coroutine ends, also when handleSync throws.
      // Otherwise later constructions of this echo would go on being skipped.
      struct Running {
        Room& room;
        std::string id;
        ~Running() { room.sendQueue.endFailingStaleEcho(id); }
      } running{*room, id};
      if (const auto owner = client.lock()) co_await owner->handleSync(update);
    });
  });
}

}  // namespace

// Only construction from parts looks for a stale echo. Copying an Event uses the implicit copy
// constructor, which does not run this body.
Event::Event(nlohmann::json content, std::string type, std::string eventId, std::string senderId,
             Timestamp originServerTs, const std::shared_ptr<Room>& room, Fields fields)
    : MatrixEvent(std::move(type), std::move(content), std::move(senderId), std::move(eventId),
                  originServerTs, std::move(fields.stateKey),
                  room ? std::optional<std::string>(room->id) : std::nullopt,
                  std::move(fields.unsignedData), std::move(fields.redacts)),
      status(fields.status),
      originalSource(std::move(fields.originalSource)),
      room_(room) {
  // The initializers above run before this check, which is why they turn a null room into an
  // absent room id instead of reading through it.
  if (!room) throw std::invalid_argument("An event needs its room");
  if (status != EventStatus::sending) return;
  // The parameter eventId was moved into the base class above, so the member has to be named with
  // this->. An echo without a transaction id is tracked by its event id.
  const auto id = transactionId().value_or(this->eventId);
  if (room->sendQueue.isFailingStaleEcho(id)) return;
  if (auto failed = staleEchoFailure()) showStaleEchoFailed(room, id, std::move(*failed));
}

nlohmann::json Event::getMapFromPayload(const nlohmann::json& payload) {
  if (payload.is_object()) return payload;
  if (payload.is_string()) {
    // Bounded as the member is when the row is read: what is kept here
    // reads back the same, and a deep text cannot exhaust the stack.
    try {
      auto decoded = parseEventMemberText(payload.get_ref<const std::string&>());
      if (decoded.is_object()) return decoded;
    } catch (const FormatException&) {
    }
  }
  return nlohmann::json::object();
}

// An object is moved out, leaving the caller's value moved-from. Anything else takes the copying
// overload, which may decode it from text.
nlohmann::json Event::getMapFromPayload(nlohmann::json&& payload) {
  if (payload.is_object()) return std::move(payload);
  return getMapFromPayload(std::as_const(payload));
}

// Parentheses matter here: with braces the library may read the argument as a list and build an
// array of one element.
Event Event::fromJson(const nlohmann::json& row, const std::shared_ptr<Room>& room) {
  return fromJson(nlohmann::json(row), room);
}

Event Event::fromJson(nlohmann::json&& row, const std::shared_ptr<Room>& room) {
  if (!row.is_object()) throw TypeError("Event: a stored event must be an object");
  // Moves the member out of the row, so each key can be asked for only once. The strings and
  // numbers read further down are other members and stay intact.
  const auto payload = [&](const char* key) {
    const auto found = row.find(key);
    return found == row.end() ? nlohmann::json::object() : getMapFromPayload(std::move(*found));
  };
  auto unsignedData = payload("unsigned");
  auto prevContent = payload("prev_content");
  auto originalSource = payload("original_source");
  // Both places for the previous content end up in the unsigned data, where prevContent looks. If
  // each has one, the unsigned one wins.
  if (!prevContent.empty() && !unsignedData.contains("prev_content")) {
    unsignedData["prev_content"] = std::move(prevContent);
  }

  EventStatus status = EventStatus::synced;
  // The row's own status comes first, and a bad one throws. Only when it is missing or null does
  // the unsigned status count, and a bad one there is ignored, leaving synced.
  if (const auto found = row.find("status"); found != row.end() && !found->is_null()) {
    status = statusFromValue(*found);
  } else if (const auto fromUnsigned = unsignedStatus(unsignedData)) {
    status = *fromUnsigned;
  }

  // A row without a time, or with null, gets 0, the start of the epoch.
  std::int64_t ts = 0;
  if (const auto found = row.find("origin_server_ts"); found != row.end() && !found->is_null()) {
    if (!found->is_number_integer())
      throw TypeError("Event: \"origin_server_ts\" must be an integer");
    ts = found->get<std::int64_t>();
  }

  Fields fields;
  fields.status = status;
  fields.stateKey = optionalString(row, "state_key");
  fields.redacts = optionalString(row, "redacts");
  // Empty objects are left unset, so a missing "unsigned", an empty one and an unreadable one give
  // the same event. The same goes for "original_source".
  if (!unsignedData.empty()) fields.unsignedData = std::move(unsignedData);
  if (!originalSource.empty())
    fields.originalSource = record::read<MatrixEvent>(std::move(originalSource));
  return Event(payload("content"), requireString(row, "type"),
               optionalString(row, "event_id").value_or(""), requireString(row, "sender"),
               timestampFromMilliseconds(ts), room, std::move(fields));
}

Event Event::fromMatrixEvent(const MatrixEvent& event, const std::shared_ptr<Room>& room,
                             std::optional<EventStatus> status) {
  // A record that already is an Event is returned as a copy with its own room, status and original
  // source; the other two arguments are not applied to it.
  if (const auto* already = dynamic_cast<const Event*>(&event)) return *already;
  Fields fields;
  fields.unsignedData = event.unsignedData;
  // Read from the copy: the record's own nodes may be out of the cache.
  fields.status =
      status ? *status : unsignedStatus(fields.unsignedData).value_or(EventStatus::synced);
  fields.stateKey = event.stateKey;
  fields.redacts = event.redacts;
  return Event(event.content, event.type, event.eventId, event.senderId, event.originServerTs, room,
               std::move(fields));
}

// Must stay in step with toJsonText: a member added here, or a changed condition, has to be
// repeated there at its place in name order. fromJson does not read "room_id", since the room is
// given to it.
nlohmann::json Event::toJson() const {
  auto row = nlohmann::json::object();
  if (stateKey) row["state_key"] = *stateKey;
  // Written at the top level and again inside "unsigned". Reading the row back keeps the unsigned
  // one, so the doubling changes nothing.
  if (auto previous = prevContent(); previous && !previous->empty()) {
    row["prev_content"] = std::move(*previous);
  }
  row["content"] = content;
  row["type"] = type;
  row["event_id"] = eventId;
  row["room_id"] = roomId.value_or("");
  row["sender"] = senderId;
  row["origin_server_ts"] = millisecondsSinceEpoch(originServerTs);
  if (unsignedData && unsignedData->is_object() && !unsignedData->empty()) {
    row["unsigned"] = *unsignedData;
  }
  if (originalSource) row["original_source"] = record::write<nlohmann::json>(*originalSource);
  if (redacts) row["redacts"] = *redacts;
  row["status"] = intValue(status);
  return row;
}

namespace {

// Writes values as dump() writes them. Text is checked and escaped here in
// runs, eight bytes at a time where it is plain; the library decodes each
// byte through its UTF-8 automaton, which made that most of a row's cost.
// Text that is no UTF-8, floating numbers and binary values go through one
// of the library's writers, made once for the row and only when one is met:
// each costs an allocation and a locale lookup.
class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  template <class Integer>
  void number(Integer number) {
    // The longest 64-bit values take 20 characters, such as -9223372036854775808, so to_chars
    // cannot run out of room and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
  }

  void value(const nlohmann::json& json) {
    switch (json.type()) {
      case nlohmann::json::value_t::object: {
        const auto& object = json.get_ref<const nlohmann::json::object_t&>();
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : object) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          value(member);
        }
        out_ += '}';
        return;
      }
      case nlohmann::json::value_t::array: {
        const auto& array = json.get_ref<const nlohmann::json::array_t&>();
        out_ += '[';
        bool first = true;
        for (const auto& element : array) {
          if (!first) out_ += ',';
          first = false;
          value(element);
        }
        out_ += ']';
        return;
      }
      case nlohmann::json::value_t::string:
        text(json.get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::boolean:
        out_ += json.get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::null:
        out_ += "null";
        return;
      case nlohmann::json::value_t::number_integer:
        number(json.get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        number(json.get<std::uint64_t>());
        return;
      // The arguments are those of a plain dump(): no pretty printing, no escaping of non-ASCII
      // text, no indent.
      default:
        library().dump(json, false, false, 0);
        return;
    }
  }

  void text(const std::string& string) {
    // Where this text begins in the output, so that a half-written one can be cut off before the
    // library writes it anew.
    const std::size_t mark = out_.size();
    const auto* const begin = reinterpret_cast<const unsigned char*>(string.data());
    const auto* const end = begin + string.size();
    out_ += '"';
    // The bytes from run to at are checked but not yet copied. For a"b the scan stops at the
    // quote, copies a, writes the escape and sets run to b, which the last append copies.
    const auto* run = begin;
    const auto* at = begin;
    while (at != end) {
      // Eight bytes at a time while none of them needs a look of its own.
      while (end - at >= 8 && !special(load(at))) at += 8;
      if (at == end) break;
      const unsigned char byte = *at;
      // Reached for the last few bytes and for plain bytes that share a word with a special one.
      // After each step the eight-byte check is tried again from the new position.
      if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
        ++at;
        continue;
      }
      if (byte >= 0x80) {
        const auto length = utf8Length(at, end);
        // A well-formed sequence is only stepped over and stays in the run, so it is written as it
        // is.
        if (length == 0) {
          // The library's writer refuses what is no UTF-8 as dump() does.
          out_.resize(mark);
          libraryText(string);
          return;
        }
        at += length;
        continue;
      }
      out_.append(reinterpret_cast<const char*>(run), at - run);
      escape(byte);
      run = ++at;
    }
    out_.append(reinterpret_cast<const char*>(run), end - run);
    out_ += '"';
  }

 private:
  static std::uint64_t load(const unsigned char* at) {
    std::uint64_t word;
    // memcpy allows any alignment. Byte order does not matter, because special only asks whether
    // some byte matches and not which one.
    std::memcpy(&word, at, sizeof word);
    return word;
  }
  // Whether one of the word's bytes is a control character, '"', '\\' or
  // above 0x7f.
  static bool special(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Nonzero when a byte of v is zero: 0x00 - 0x01 gives 0xff, whose high bit survives the mask.
    // XOR with a repeated character turns its matches into zero bytes, so the same test finds '"'
    // and '\\'.
    const auto zeroIn = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 sets the high bit for control characters: 0x0a gives 0xea, while 'a', 0x61,
    // gives 0x41. A borrow can mark a neighbouring byte wrongly, but it starts only at a byte that
    // is marked itself, so the answer for the whole word is right.
    return ((word | ((word - ones * 0x20) & ~word)) & highs) | zeroIn(word ^ (ones * '"')) |
           zeroIn(word ^ (ones * '\\'));
  }
  // The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
  static std::size_t utf8Length(const unsigned char* at, const unsigned char* end) {
    const auto* text = reinterpret_cast<const gchar*>(at);
    const gunichar character = g_utf8_get_char_validated(text, end - at);
    // GLib gives -1 for an invalid sequence and -2 for one cut off by the end; neither can be
    // written as it stands.
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) return 0;
    return g_utf8_next_char(text) - text;
  }
  void escape(unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '\\';
    switch (byte) {
      case '"': out_ += '"'; break;
      case '\\': out_ += '\\'; break;
      case '\b': out_ += 'b'; break;
      case '\t': out_ += 't'; break;
      case '\n': out_ += 'n'; break;
      case '\f': out_ += 'f'; break;
      case '\r': out_ += 'r'; break;
      default:
        out_ += "u00";
        out_ += kHex[byte >> 4];
        out_ += kHex[byte & 0xf];
    }
  }
  void libraryText(const std::string& string) {
    // One text value, refilled for each such text: its storage is reused.
    if (!scratch_.is_string()) scratch_ = "";
    scratch_.get_ref<std::string&>().assign(string);
    library().dump(scratch_, false, false, 0);
  }
  nlohmann::detail::serializer<nlohmann::json>& library() {
    if (!writer_) {
      // The adapter appends to the same string as the rest of this class, so library output lands
      // in its place among the other members. The strict handler throws on text that is no UTF-8.
      writer_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                      nlohmann::json::error_handler_t::strict);
    }
    return *writer_;
  }

  std::string& out_;
  std::optional<nlohmann::detail::serializer<nlohmann::json>> writer_;
  nlohmann::json scratch_;
};

}  // namespace

std::string Event::toJsonText() const {
  // Written into one buffer per thread, then copied out at its size: the
  // row needs no room to grow, and the store, which keeps rows at their
  // size, no copy to shed the room left over.
  thread_local std::string buffer;
  auto& out = buffer;
  // Needed at the start and not only after use: a call that threw on bad text leaves its
  // unfinished row here. As the thread shares the buffer, nothing called before the copy below may
  // call toJsonText itself.
  out.clear();
  RowWriter writer(out);
  // The members in the order a JSON object writes them: by name.
  bool first = true;
  // Names are written without escaping, so only plain ones may be passed. "content" is
  // unconditional and comes first, so the opening brace is written in every case.
  const auto member = [&](std::string_view name) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
  };
  member("content");
  writer.value(content);
  member("event_id");
  writer.text(eventId);
  // Comes before "original_source" because the two names first differ at '_' and 'a', and '_' is
  // the lower byte.
  member("origin_server_ts");
  writer.number(millisecondsSinceEpoch(originServerTs));
  if (originalSource) {
    member("original_source");
    writer.value(record::write<nlohmann::json>(*originalSource));
  }
  // Looks into the unsigned data directly, which saves the copy that prevContent would make.
  if (const auto* previous = unsignedData ? findObject(*unsignedData, "prev_content") : nullptr;
      previous && !previous->empty()) {
    member("prev_content");
    writer.value(*previous);
  }
  if (redacts) {
    member("redacts");
    writer.text(*redacts);
  }
  member("room_id");
  writer.text(roomId.value_or(""));
  member("sender");
  writer.text(senderId);
  if (stateKey) {
    member("state_key");
    writer.text(*stateKey);
  }
  member("status");
  writer.number(intValue(status));
  member("type");
  writer.text(type);
  if (unsignedData && unsignedData->is_object() && !unsignedData->empty()) {
    member("unsigned");
    writer.value(*unsignedData);
  }
  out += '}';
  std::string row(out);
  // One event far larger than the rest leaves no buffer of its size behind.
  if (out.capacity() > 64 * 1024) std::string().swap(out);
  return row;
}

std::optional<std::string> Event::transactionId() const {
  return unsignedData ? findString(&*unsignedData, "transaction_id") : std::nullopt;
}

bool Event::matchesEventOrTransactionId(const std::optional<std::string>& id) const {
  if (!id) return false;
  // An echo and the sent event that replaces it can both match one transaction id. An event
  // without a transaction id compares as unequal here.
  return *id == eventId || *id == transactionId();
}

std::optional<std::string> Event::relationshipType() const {
  return findString(relatesTo(content), "rel_type");
}

bool Event::hasRelationshipType(std::string_view type) const {
  const auto* relation = relatesTo(content);
  if (!relation) return false;
  const auto found = relation->find("rel_type");
  return found != relation->end() && found->is_string() &&
         found->get_ref<const std::string&>() == type;
}

std::optional<std::string> Event::relationshipEventId() const {
  return findString(relatesTo(content), "event_id");
}

std::optional<std::string> Event::redactedEventId() const {
  return redacts ? redacts : findString(&content, "redacts");
}

std::optional<std::string> Event::inReplyToEventId(bool includingFallback) const {
  const auto* relation = relatesTo(content);
  if (!relation) return std::nullopt;
  // Only a boolean true marks a fallback. Any other value, or none, counts as a real reply.
  if (!includingFallback) {
    const auto fallback = relation->find("is_falling_back");
    if (fallback != relation->end() && fallback->is_boolean() && fallback->get<bool>()) {
      return std::nullopt;
    }
  }
  return findString(findObject(*relation, "m.in_reply_to"), "event_id");
}

// The raw body, "" when there is none. Unlike body, it puts no placeholder in for a redacted or
// unreadable event.
std::string Event::text() const { return findString(&content, "body").value_or(""); }

std::string Event::body() const {
  // Asked first, since redaction usually strips the body and the event would otherwise read as an
  // unknown format. The check parses the redaction event anew on each call.
  if (redacted()) return "Redacted";
  const auto text = findString(&content, "body");
  if (!text || text->empty()) return "Unknown message format of type \"" + type + "\"";
  return *text;
}

std::string Event::formattedText() const {
  return findString(&content, "formatted_body").value_or("");
}

bool Event::isRichMessage() const {
  return findString(&content, "format") == "org.matrix.custom.html" &&
         findString(&content, "formatted_body").has_value();
}

// Does not ask about redaction itself: a redacted message has lost its "formatted_body", so it
// falls through to body.
std::string Event::plaintextBody() const {
  const auto formatted = formattedText();
  if (!formatted.empty() && findString(&content, "format") == "org.matrix.custom.html") {
    return HtmlToText::convert(formatted);
  }
  return body();
}

std::optional<nlohmann::json> Event::prevContent() const {
  if (!unsignedData) return std::nullopt;
  if (const auto* previous = findObject(*unsignedData, "prev_content")) return *previous;
  return std::nullopt;
}

std::optional<Event> Event::redactedBecause() const {
  if (!unsignedData) return std::nullopt;
  const auto* because = findObject(*unsignedData, "redacted_because");
  // The redaction is built as an Event, which needs a room. Once the room is gone this gives
  // nothing, and redacted() is false even for a redacted event.
  const auto room = this->room();
  if (!because || !room) return std::nullopt;
  // The server or another user wrote it: one that cannot be read marks nothing.
  try {
    return Event::fromJson(*because, room);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Event::setRedactionEvent(const Event& redaction) {
  // Replaces the unsigned data as a whole, so the transaction id, the previous content and any
  // unsigned sending status go with it. The encrypted original is dropped next, as toJson would
  // otherwise store it again.
  unsignedData = nlohmann::json{{"redacted_because", redaction.toJson()}};
  originalSource.reset();
  const auto& kept = keptKeys(type);
  if (!content.is_object()) {
    content = nlohmann::json::object();
    return;
  }
  // erase gives the iterator after the removed key, so only the kept branch steps on. A member
  // content of "membership" and "displayname" comes out with "membership" alone.
  for (auto it = content.begin(); it != content.end();) {
    if (kept.contains(it.key())) {
      ++it;
    } else {
      it = content.erase(it);
    }
  }
}

User Event::asUser() const {
  // The state key names the member the event is about, while the sender made the change; in an
  // invite the two differ.
  if (!stateKey) throw std::logic_error("A member event without state key is no user");
  auto room = this->room();
  if (!room) throw std::logic_error("The room of this event is gone");
  User user(content, senderId, stateKey, room, prevContent(), originServerTs);
  user.type = type;
  return user;
}

// The checks before the clock are also preconditions: hasClient has to hold before room->client()
// is used for the timeout here, and again in showStaleEchoFailed.
std::optional<SyncUpdate> Event::staleEchoFailure() const {
  if (status != EventStatus::sending) return std::nullopt;
  const auto room = this->room();
  if (!room || !room->lastEvent || !room->hasClient()) return std::nullopt;
  if (room->sendQueue.staleEchoesHeld()) return std::nullopt;
  if (const auto id = transactionId()) {
    if (room->sendQueue.isRunning(*id)) return std::nullopt;
  }
  // An echo exactly as old as the timeout is still left alone. With a timeout of 60 seconds, one
  // of 60 seconds stays sending and one of 61 fails.
  const auto age = tandrel::async::Clock::current()->now() - originServerTs;
  if (age <= room->client().sendTimelineEventTimeout) return std::nullopt;

  auto row = toJson();
  if (!row.contains("unsigned")) row["unsigned"] = nlohmann::json::object();
  // The failure travels in the unsigned data, because that is where fromMatrixEvent looks for the
  // status of a plain record. This event itself is not changed.
  row["unsigned"][kMessageSendingStatusKey] = intValue(EventStatus::error);
  TimelineUpdate timeline;
  timeline.events.emplace().push_back(record::read<MatrixEvent>(std::move(row)));
  JoinedRoomUpdate joined;
  joined.timeline = std::move(timeline);
  SyncUpdate update;
  update.rooms.emplace().join.emplace().emplace(room->id, std::move(joined));
  return update;
}

}  // namespace matrix
