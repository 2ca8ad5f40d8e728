// Room: the senders of typed text, reactions and locations, all ending in
// sendEvent.

#include <algorithm>
#include <utility>
#include <vector>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/html_to_text.hpp"
#include "matrix/src/utils/markdown.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The tokens after each "@": a bracketed display name up to its "]", or
// the text up to the next white space.
std::vector<std::string> mentionCandidates(const std::string& text) {
  std::vector<std::string> candidates;
  std::size_t at = text.find('@');
  while (at != std::string::npos) {
    const std::size_t start = at + 1;
    const std::size_t next = text.find('@', start);
    const std::string_view piece =
        std::string_view(text).substr(start, next == std::string::npos ? next : next - start);
    if (piece.starts_with('[')) {
      candidates.push_back("@" + std::string(piece.substr(0, piece.find(']'))) + "]");
    } else {
      const auto end = std::find_if(piece.begin(), piece.end(), isAsciiSpace);
      candidates.push_back("@" + std::string(piece.begin(), end));
    }
    at = next;
  }
  return candidates;
}

// The "m.mentions" of a text: the users it names (valid ids as they are,
// other tokens through the room's members), never the sender, plus the
// sender of the event replied to; "room" when it says "@room".
std::optional<nlohmann::json> mentionsOf(const Room& room, const std::string& text,
                                         const std::optional<Event>& inReplyTo) {
  auto candidates = mentionCandidates(text);
  const auto roomMention = std::find(candidates.begin(), candidates.end(), "@room");
  const bool mentionsRoom = roomMention != candidates.end();
  if (mentionsRoom) candidates.erase(roomMention);

  std::vector<std::string> userIds;
  for (const auto& candidate : candidates) {
    std::optional<std::string> userId;
    if (MatrixIdExtension::isValidMatrixIdStrict(candidate, true)) {
      userId = candidate;
    } else {
      userId = room.getMention(candidate);
    }
    if (userId && std::find(userIds.begin(), userIds.end(), *userId) == userIds.end()) {
      userIds.push_back(std::move(*userId));
    }
  }
  if (const auto& own = room.client().userID) std::erase(userIds, *own);
  // Even one's own: replying to oneself still names the replied-to sender.
  if (inReplyTo) userIds.push_back(inReplyTo->senderId);

  if (!mentionsRoom && userIds.empty()) return std::nullopt;
  auto mentions = nlohmann::json::object();
  if (mentionsRoom) mentions["room"] = true;
  if (!userIds.empty()) mentions["user_ids"] = std::move(userIds);
  return mentions;
}

// The rendered HTML read back as plain text: line breaks as the newlines
// they came from and character references decoded. The renderer writes
// "<br/>"; the other spellings are taken too, so a message whose only
// markup is its line breaks still reads as unchanged.
std::string renderedAsPlainText(const std::string& html) {
  std::string text;
  text.reserve(html.size());
  std::size_t position = 0;
  while (position < html.size()) {
    std::size_t length = 0;
    for (const std::string_view lineBreak : {"<br />", "<br/>", "<br>"}) {
      if (std::string_view(html).substr(position).starts_with(lineBreak)) {
        length = lineBreak.size();
        break;
      }
    }
    if (length == 0) {
      text += html[position++];
      continue;
    }
    text += '\n';
    position += length;
    if (position < html.size() && html[position] == '\n') ++position;
  }
  return HtmlToText::decodeCharacterReferences(text);
}

Future<std::optional<std::string>> sendTextIn(std::shared_ptr<Room> room, std::string message,
                                              TextSendOptions options) {
  if (options.parseCommands) {
    co_return co_await room->client().parseAndRunCommand(
        room, std::move(message),
        CommandContext{.editEventId = std::move(options.editEventId),
                       .inReplyTo = std::move(options.inReplyTo),
                       .threadRootEventId = std::move(options.threadRootEventId)});
  }

  nlohmann::json content = {{"msgtype", options.msgtype}, {"body", message}};
  if (auto mentions = mentionsOf(*room, message, options.inReplyTo)) {
    content["m.mentions"] = std::move(*mentions);
  }
  if (options.parseMarkdown) {
    MarkdownOptions markdownOptions;
    markdownOptions.getEmotePacks = [&room]() -> std::optional<EmotePacks> {
      return room->getImagePacksFlat();
    };
    markdownOptions.getMention = [&room](const std::string& token) {
      return room->getMention(token);
    };
    auto html = markdown(message, true, markdownOptions);
    if (renderedAsPlainText(html) != message) {
      content["format"] = "org.matrix.custom.html";
      content["formatted_body"] = std::move(html);
    }
  }

  Room::SendEventOptions sendOptions;
  sendOptions.inReplyTo = std::move(options.inReplyTo);
  sendOptions.editEventId = std::move(options.editEventId);
  sendOptions.threadRootEventId = std::move(options.threadRootEventId);
  sendOptions.displayPendingEvent = options.displayPendingEvent;
  co_return co_await room->sendEvent(std::move(content), std::move(sendOptions));
}

}  // namespace

Future<std::optional<std::string>> Room::sendTextEvent(std::string message,
                                                       TextSendOptions options) {
  return client().scope().run([room = shared_from_this(), message = std::move(message),
                               options = std::move(options)]() mutable {
    return sendTextIn(room, std::move(message), std::move(options));
  });
}

Future<std::optional<std::string>> Room::sendReaction(std::string eventId, std::string key) {
  SendEventOptions options;
  options.type = "m.reaction";
  return sendEvent(
      {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", eventId}, {"key", key}}}},
      std::move(options));
}

Future<std::optional<std::string>> Room::sendLocation(std::string body, std::string geoUri) {
  return sendEvent({{"msgtype", "m.location"},
                    {"body", body},
                    {"geo_uri", geoUri},
                    {"org.matrix.msc3488.location", {{"uri", geoUri}}},
                    {"org.matrix.msc3488.asset", {{"type", "m.self"}}}});
}

}  // namespace matrix
