// One-line texts of events: the unlocalised body and the localised line.

#include <glib.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/event_localizations.hpp"
#include "matrix/src/utils/html_to_text.hpp"
#include "matrix/src/utils/markdown.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// A missing key and a value that is not a text look the same to callers, so null or a number falls
// back like an absent field.
std::optional<std::string> textAt(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The quoted lines a reply carries in front of its answer.
class ReplyFallback {
 public:
  ReplyFallback() {
    // The pattern wants a first line with the sender in angle brackets (after a star for emotes),
    // any number of further quoted lines and then an empty line. It is anchored to the start of
    // the text, so quotes further down stay. Raw mode matches bytes, which lets strip use the
    // positions as offsets into the std::string.
    GError* error = nullptr;
    regex_ = g_regex_new(R"(^>( \*)? <[^>]+>[^\n\r]+\r?\n(> [^\n]*\r?\n)*\r?\n)",
                         static_cast<GRegexCompileFlags>(G_REGEX_RAW | G_REGEX_OPTIMIZE),
                         static_cast<GRegexMatchFlags>(0), &error);
    if (regex_ == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      throw std::logic_error("Bad pattern: " + message);
    }
  }
  // The object owns one reference to the regex; a copy would release it a second time.
  ReplyFallback(const ReplyFallback&) = delete;
  ReplyFallback& operator=(const ReplyFallback&) = delete;
  ~ReplyFallback() { g_regex_unref(regex_); }

  std::string strip(std::string text) const {
    GMatchInfo* info = nullptr;
    // Text without a match comes back unchanged. If a quote line of 10 bytes is followed by two
    // newlines, the match runs from 0 to 12 and the answer from byte 12 on is left.
    if (g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0,
                           static_cast<GRegexMatchFlags>(0), &info, nullptr)) {
      gint start = 0;
      gint end = 0;
      g_match_info_fetch_pos(info, 0, &start, &end);
      text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }
    // GLib fills in the match info even when nothing matched, so it is freed on both paths.
    g_match_info_free(info);
    return text;
  }

 private:
  GRegex* regex_ = nullptr;
};

// The text of HTML that our Markdown renderer wrote, trimmed. That HTML is
// well-formed, escapes its text and quotes its attribute values, so its text
// is what lies outside the tags, with character references decoded: one pass,
// where an HTML parser would build a tree as deep and as large as the
// message makes it.
std::string documentText(std::string_view html) {
  std::string text;
  std::size_t at = 0;
  while (at < html.size()) {
    // With no further tag this is the end of the text; the rest is then taken whole, and "at"
    // lands past the end and stops the loop.
    const std::size_t open = std::min(html.find('<', at), html.size());
    text += HtmlToText::decodeCharacterReferences(html.substr(at, open - at));
    // A '>' inside a quoted attribute value does not close the tag. In a title of "a>b" the scan
    // goes on to the '>' after the closing quote, so that b does not leak into the text.
    char quote = 0;
    std::size_t end = open + 1;
    for (; end < html.size(); ++end) {
      const char c = html[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    at = end + 1;
  }
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  // Text of nothing but whitespace has no first character to cut from and gives an empty string.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// An event whose room is gone still gets a user, made from the ID alone.
User userFromMemoryOrFallback(const std::shared_ptr<Room>& room, const std::string& id) {
  return room ? room->unsafeGetUserFromMemoryOrFallback(id) : User(id, room);
}

}  // namespace

User Event::senderFromMemoryOrFallback() const {
  return userFromMemoryOrFallback(room(), senderId);
}

std::optional<User> Event::stateKeyUser() const {
  if (!stateKey) return std::nullopt;
  return userFromMemoryOrFallback(room(), *stateKey);
}

// Gives nullopt instead of failing, so a caller can go on with the ID it has. The coroutine reads
// this event's fields, so the event must live until it has ended; localizedBody awaits it on
// objects in its own frame.
Future<std::optional<User>> Event::fetchSenderUser() const {
  const auto room = this->room();
  if (!room || !room->hasClient()) co_return std::nullopt;
  std::optional<User> user;
  try {
    user = co_await room->requestUser(senderId, {.ignoreErrors = true});
  } catch (const std::exception&) {
    // Only the client going away gets here; the line then uses what it has.
  }
  co_return user;
}

// Stickers are events of their own type, and giving that type here lets callers test one value for
// all media. Any other event without a "msgtype" counts as "m.text", even one that is no message.
std::string Event::messageType() const {
  if (type == "m.sticker") return "m.sticker";
  return textAt(content, "msgtype").value_or("m.text");
}

bool Event::isEventTypeKnown() const {
  return EventLocalizations::localizationsMap().contains(type);
}

// The order of steps matters: a redaction hides everything else, an edit replaces the body before
// the reply quote is looked for, and Markdown goes last, since rendering would turn the quote's
// '>' marks into tags and leave nothing for the pattern to match.
std::string Event::calcUnlocalizedBody(UnlocalizedBodyOptions options) const {
  if (const auto redaction = redactedBecause()) {
    std::optional<std::string> name;
    if (const auto room = this->room()) {
      // Looks up the name in the room state; a missing or empty one gives way to the sender's ID.
      if (const auto member = room->getState("m.room.member", redaction->senderId)) {
        name = textAt(member->content, "displayname");
      }
    }
    return "Removed by " + (name && !name->empty() ? *name : redaction->senderId);
  }

  std::string body = options.plaintextBody ? plaintextBody() : this->body();
  // Remembers whether the body was made from HTML. The reply pattern below is written for the
  // plain form of a quote and is not run on converted text.
  bool convertedHtml = options.plaintextBody &&
                       textAt(content, "format") == "org.matrix.custom.html" &&
                       !textAt(content, "formatted_body").value_or("").empty();

  if (options.hideEdit && relationshipType() == "m.replace" && content.is_object()) {
    const auto found = content.find("m.new_content");
    if (found != content.end() && found->is_object()) {
      const auto& newContent = *found;
      const auto formatted = textAt(newContent, "formatted_body");
      if (options.plaintextBody && textAt(newContent, "format") == "org.matrix.custom.html" &&
          formatted && !formatted->empty()) {
        body = HtmlToText::convert(*formatted);
        convertedHtml = true;
      } else {
        if (auto newBody = textAt(newContent, "body")) body = std::move(*newBody);
        convertedHtml = false;
      }
    }
  }

  if (options.hideReply && !convertedHtml) {
    // Compiled on the first use and then shared by all calls.
    static const ReplyFallback fallback;
    body = fallback.strip(std::move(body));
  }

  if (options.removeMarkdown) {
    // Markdown is removed by rendering it and keeping the text: "**hi** there" becomes "hi there".
    body = documentText(markdown(body, false));
  }
  return body;
}

// Works without waiting, from what is in memory. Redacted events return early and so get no sender
// prefix, whatever the options say.
std::string Event::calcLocalizedBodyFallback(const MatrixLocalizations& i18n,
                                             LocalizedBodyOptions options) const {
  if (const auto redaction = redactedBecause()) {
    // A redacted event that never reached the synced state is shown as a cancelled send, not as a
    // removal by someone.
    if (status != EventStatus::synced) return i18n.cancelledSend();
    return i18n.removedBy(EventLocalizations::userName(*redaction, redaction->senderId, i18n));
  }

  const auto body = calcUnlocalizedBody({.hideReply = options.hideReply,
                                         .plaintextBody = options.plaintextBody,
                                         .hideEdit = options.hideEdit,
                                         .removeMarkdown = options.removeMarkdown});
  const auto& map = EventLocalizations::localizationsMap();
  const auto found = map.find(type);
  auto text = found != map.end() ? found->second(*this, i18n, body) : i18n.unknownEvent(type);

  if (options.withSenderNamePrefix && type == "m.room.message") {
    const auto messageType = this->messageType();
    // Only texts that do not name their sender get the prefix, for example "You: hi" for one's own
    // message. A message without "msgtype" is among them, as messageType gives "m.text".
    if (messageType == "m.text" || messageType == "m.notice" || messageType == "m.emote" ||
        messageType == "m.none") {
      const auto room = this->room();
      const bool own = room && room->hasClient() && room->client().userID == senderId;
      text = (own ? i18n.you() : EventLocalizations::userName(*this, senderId, i18n)) + ": " + text;
    }
  }
  return text;
}

namespace {

// Waits for the users the line may name and then builds it with the synchronous
// calcLocalizedBodyFallback. Their results are not used here, and a failed lookup does not stop
// the line. Event and localizations are held by value for the time of the waits.
Future<std::string> localizedBody(Event event, std::shared_ptr<const MatrixLocalizations> i18n,
                                  bool withSenderNamePrefix) {
  if (const auto redaction = event.redactedBecause()) {
    co_await redaction->fetchSenderUser();
  }
  if (withSenderNamePrefix && (event.type == "m.room.message" ||
                               event.type.find("m.room.encrypted") != std::string::npos)) {
    co_await event.fetchSenderUser();
  }
  co_return event.calcLocalizedBodyFallback(*i18n, {.withSenderNamePrefix = withSenderNamePrefix,
                                                    .hideReply = true,
                                                    .hideEdit = true,
                                                    .plaintextBody = true,
                                                    .removeMarkdown = true});
}

}  // namespace

Future<std::string> Event::calcLocalizedBody(std::shared_ptr<const MatrixLocalizations> i18n,
                                             bool withSenderNamePrefix) const {
  if (!i18n) {
    // Shares ownership with an empty pointer, so the result points to the static instance but will
    // never delete it.
    i18n = std::shared_ptr<const MatrixLocalizations>(
        std::shared_ptr<void>(), &MatrixDefaultLocalizations::instance());
  }
  return localizedBody(*this, std::move(i18n), withSenderNamePrefix);
}

}  // namespace matrix
