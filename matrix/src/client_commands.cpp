// Client: the slash-command table, its parser and the default commands.

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/msc_extensions/cute_events/cute_event_content.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/own_user_id.hpp"
#include "matrix/src/utils/regex.hpp"
#include "matrix/src/utils/split.hpp"

namespace matrix {

using tandrel::async::Future;
using Result = std::optional<std::string>;
using Output = std::shared_ptr<std::string>;

namespace {

constexpr std::string_view kNoEncryption = "--no-encryption";
// The level /op grants when the message names none.
constexpr std::int64_t kDefaultOpLevel = 50;

// Used both when a command is stored and when it is looked up, so the case of a typed command
// doesn't matter.
std::string lowerCase(const std::string& text) {
  // g_utf8_strdown needs valid UTF-8, so other bytes take the path that changes ASCII letters
  // only. With an explicit length, validation also fails on a NUL byte, so the C string below
  // can't cut a name short.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return lower;
  }
  gchar* folded = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string lower(folded);
  // GLib hands over ownership of the new string, which must be freed after the copy.
  g_free(folded);
  return lower;
}

// The message split at single blanks: "a  b" has an empty second word.
std::vector<std::string> words(const std::string& message) { return splitAt(message, ' '); }

// Without a blank, find gives npos and substr returns the whole message. A message that starts
// with a blank has an empty first word.
std::string firstWord(const std::string& message) { return message.substr(0, message.find(' ')); }

// Compares whole words, so a longer word that merely contains the given one doesn't count.
bool hasWord(const std::string& message, std::string_view word) {
  const auto all = words(message);
  return std::find(all.begin(), all.end(), word) != all.end();
}

// Strips ASCII white space at both ends, whatever the locale. Text of nothing but white space
// comes back empty.
std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return g_ascii_isspace(c); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first word as a Matrix id, or the refusal of the command.
std::string requireMxid(const std::string& message, const std::string& command) {
  auto userId = firstWord(message);
  // The check runs on the first word alone, so flags or levels after the id don't disturb it.
  if (!MatrixIdExtension::isValidMatrixIdStrict(userId)) {
    throw CommandException("You must enter a valid mxid when using /" + command);
  }
  return userId;
}

// Refuses only an empty message; one made of blanks passes.
void requireMessage(const std::string& message, const char* refusal) {
  if (message.empty()) throw CommandException(refusal);
}

// A decimal integer with an optional sign, as the whole word.
std::optional<std::int64_t> parseInteger(std::string_view word) {
  // std::from_chars takes a minus sign but no plus sign, so the plus is cut here: "+5" gives 5.
  // For "+-5" it stays, so that the parse fails instead of giving -5.
  if (word.starts_with('+') && !word.starts_with("+-")) word.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end must be reached, or "50x" would pass as 50. A lone "+" is empty by now, and a number
  // too large for 64 bits sets the error.
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return value;
}

// Appends to the caller's string and does nothing without one. Handlers call it after their
// awaited work, so a failed command leaves the output as it was.
void write(const Output& output, DefaultCommandOutput summary) {
  if (output) *output += summary.toString();
}

// For handlers that pass ready-made content to sendEvent; sendText fills its own options type
// instead.
Room::SendEventOptions replyAndEdit(const CommandArgs& args) {
  Room::SendEventOptions options;
  options.inReplyTo = args.inReplyTo;
  options.editEventId = args.editEventId;
  return options;
}

// Every handler is a coroutine, so that a refusal reaches its caller as the
// failure of the handler's future.
Future<Result> sendText(CommandArgs args, std::string msgtype, bool parseMarkdown) {
  TextSendOptions options;
  // The text has been through command parsing already. A typed "//me" arrives here as "/me" and
  // must go out as text, not run as a command.
  options.parseCommands = false;
  options.parseMarkdown = parseMarkdown;
  options.msgtype = msgtype;
  options.inReplyTo = args.inReplyTo;
  options.editEventId = args.editEventId;
  options.threadRootEventId = args.threadRootEventId;
  co_return co_await args.room->sendTextEvent(args.message, std::move(options));
}

// The handlers, named apart from the client members they call.
namespace handlers {

Future<Result> send(CommandArgs args, Output) { return sendText(std::move(args), "m.text", true); }
Future<Result> me(CommandArgs args, Output) { return sendText(std::move(args), "m.emote", true); }
Future<Result> plain(CommandArgs args, Output) {
  return sendText(std::move(args), "m.text", false);
}

// The arguments are taken by value, here and in the other handlers, so they live in the
// coroutine's frame and stay valid across each co_await.
Future<Result> dm(CommandArgs args, Output output) {
  const auto userId = requireMxid(args.message, "dm");
  Client::StartDirectChatOptions options;
  // The flag may stand anywhere in the message as a word of its own: "@a:b.c --no-encryption"
  // starts the chat without encryption.
  options.enableEncryption = !hasWord(args.message, kNoEncryption);
  const auto roomId = co_await args.client->startDirectChat(userId, options);
  write(output, {.rooms = std::vector{roomId}, .users = std::vector{userId}});
  co_return std::nullopt;
}

Future<Result> create(CommandArgs args, Output output) {
  auto name = args.message;
  // The flag is cut out of the room name: "Team --no-encryption" leaves "Team ", which trimming
  // turns into "Team".
  if (const auto at = name.find(kNoEncryption); at != std::string::npos) {
    name.erase(at, kNoEncryption.size());
  }
  name = trimmed(name);
  Client::CreateGroupChatOptions options;
  // Looks at the original message, because the name has lost the flag by now.
  options.enableEncryption = !hasWord(args.message, kNoEncryption);
  options.waitForSync = false;
  // An empty name is passed as no name at all, so a bare /create is accepted.
  const auto roomId = co_await args.client->createGroupChat(
      name.empty() ? std::nullopt : std::optional(name), std::move(options));
  write(output, {.rooms = std::vector{roomId}});
  co_return std::nullopt;
}

// The message goes out unchanged both as the HTML and as the plain body, so a client that shows
// only the body displays the tags as typed.
Future<Result> html(CommandArgs args, Output) {
  co_return co_await args.room->sendEvent({{"msgtype", "m.text"},
                                           {"body", args.message},
                                           {"format", "org.matrix.custom.html"},
                                           {"formatted_body", args.message}},
                                          replyAndEdit(args));
}

Future<Result> react(CommandArgs args, Output) {
  // A reaction needs an event to attach to. Without a reply target the command ends quietly with
  // no event id, before the message is even looked at.
  if (!args.inReplyTo) co_return std::nullopt;
  // Only the first word becomes the key: "ok then" reacts with "ok". This key stands unless an
  // emote is found below.
  auto key = trimmed(firstWord(args.message));
  if (key.empty()) throw CommandException("You must provide a reaction when using /react");

  // Matches an emote with or without its pack: in ":cats~wave:" group 1 is "cats" and group 2
  // "wave", while ":wave:" leaves group 1 unmatched. Being static, the pattern is compiled once.
  static const Regex emote(R"(:(?:([-A-Za-z0-9_]+)~)?([-A-Za-z0-9_]+):)",
                           Regex::Options{.raw = true});
  std::optional<Regex::Match> found;
  emote.forEachMatch(args.message, [&](const Regex::Match& match) {
    found = match;
    return false;
  });
  if (found) {
    const std::string packName(found->group(1));
    const std::string emoteName(found->group(2));
    for (const auto& [slug, pack] : args.room->getImagePacksFlat()) {
      // A named pack rules out all others. Without a pack name the packs are tried in turn and the
      // first that has the emote wins.
      if (found->matched(1) && slug != packName) continue;
      const auto image = std::find_if(pack.begin(), pack.end(),
                                      [&](const auto& entry) { return entry.first == emoteName; });
      if (image == pack.end()) continue;
      // The image's entry replaces the typed text as the key. If no pack has the emote, the text
      // itself is sent.
      key = image->second;
      break;
    }
  }
  co_return co_await args.room->sendReaction(args.inReplyTo->eventId, std::move(key));
}

// Hands over the whole message, not just its first word, and leaves judging it to joinRoom. The
// output gets the id that comes back, which may differ from what was typed.
Future<Result> join(CommandArgs args, Output output) {
  const auto roomId = co_await args.client->joinRoom(args.message);
  write(output, {.rooms = std::vector{roomId}});
  co_return std::nullopt;
}

Future<Result> leave(CommandArgs args, Output) {
  co_await args.room->leave();
  co_return std::nullopt;
}

// "/op @a:b.c" grants 50 and "/op @a:b.c 100" grants 100. The id is checked before the level, so
// with both wrong the refusal is about the id.
Future<Result> op(CommandArgs args, Output) {
  const auto parts = words(args.message);
  const auto userId = requireMxid(args.message, "op");
  std::int64_t level = kDefaultOpLevel;
  if (parts.size() > 1) {
    // Words are split at single blanks, so two blanks before the level make this word empty and
    // the command is refused.
    const auto parsed = parseInteger(parts[1]);
    if (!parsed) throw CommandException("Invalid power level " + parts[1] + " when using /op");
    level = *parsed;
  }
  co_return co_await args.room->setPower(userId, level);
}

// kick, ban, unban and invite: one user id, one room action.
template <Future<void> (Room::*action)(std::string)>
Future<Result> memberAction(CommandArgs args, Output output, std::string command) {
  const auto userId = requireMxid(args.message, command);
  // The room method is a template argument, so each of the four commands gets its own instance of
  // this coroutine.
  co_await ((*args.room).*action)(userId);
  write(output, {.users = std::vector{userId}});
  co_return std::nullopt;
}

// The own member event of the room with one key changed.
Future<Result> setOwnMemberKey(CommandArgs args, std::string key) {
  const auto userId = requireUserId(*args.client);
  auto content = nlohmann::json::object();
  // A state event replaces the previous one as a whole. Starting from the present content keeps
  // the other keys, so that a new displayname doesn't drop the membership or the avatar_url.
  if (const auto own = args.room->getState("m.room.member", userId);
      own && own->content.is_object()) {
    content = own->content;
  }
  content[key] = args.message;
  co_return co_await args.client->setRoomStateWithKey(args.room->id, "m.room.member", userId,
                                                      std::move(content));
}

Future<Result> markAsDm(CommandArgs args, Output output) {
  const auto userId = requireMxid(args.message, "markasdm");
  Room::RequestUserOptions options;
  options.requestProfile = false;
  const auto user = co_await args.room->requestUser(userId, options);
  // Must come before addToDirectChat, so that a room isn't marked as a direct chat with a user who
  // couldn't be found.
  if (!user) throw CommandException("User " + userId + " is not in this room");
  co_await args.room->addToDirectChat(userId);
  write(output, {.users = std::vector{userId}});
  co_return std::nullopt;
}

Future<Result> sendRaw(CommandArgs args, Output) {
  auto content = parseJson(args.message);
  // Valid JSON such as an array or a number is refused too, since event content must be an object.
  // This throws a TypeError, not the CommandException of the other refusals.
  if (!content.is_object()) throw TypeError("The message of /sendRaw must be a JSON object");
  Room::SendEventOptions options;
  options.inReplyTo = args.inReplyTo;
  co_return co_await args.room->sendEvent(std::move(content), std::move(options));
}

// Serves both /ignore and /unignore. The whole message is taken as the user id, with no cut at the
// first blank.
Future<Result> ignoreCommand(CommandArgs args, Output output, bool ignore) {
  requireMessage(args.message, "Please provide a User ID");
  if (ignore) {
    co_await args.client->ignoreUser(args.message);
  } else {
    co_await args.client->unignoreUser(args.message);
  }
  write(output, {.users = std::vector{args.message}});
  co_return std::nullopt;
}

Future<Result> roomUpgrade(CommandArgs args, Output output) {
  requireMessage(args.message, "Please provide a room version");
  const auto roomId = co_await args.client->upgradeRoom(args.room->id, args.message);
  // Reports the id returned by upgradeRoom, not that of the room the command was given in.
  write(output, {.rooms = std::vector{roomId}});
  co_return std::nullopt;
}

// Shared by /hug, /googly and /cuddle, which differ only in the content they pass in.
Future<Result> cute(CommandArgs args, nlohmann::json content) {
  co_return co_await args.room->sendEvent(std::move(content), replyAndEdit(args));
}

// The commands that only start one operation of the client or the room.
Future<Result> clearCache(CommandArgs args, Output) {
  co_await args.client->clearCache();
  co_return std::nullopt;
}
Future<Result> markAsGroup(CommandArgs args, Output) {
  co_await args.room->removeFromDirectChat();
  co_return std::nullopt;
}
Future<Result> logout(CommandArgs args, Output) {
  co_await args.client->logout();
  co_return std::nullopt;
}
Future<Result> logoutAll(CommandArgs args, Output) {
  co_await args.client->logoutAll();
  co_return std::nullopt;
}

Future<Result> discardSession(CommandArgs args, Output) {
  // A client without encryption has no session to discard.
  if (const auto encryption = args.client->encryption()) {
    co_await encryption->keyManager().discardOutboundGroupSession(args.room->id);
  }
  co_return std::nullopt;
}

}  // namespace handlers

}  // namespace

// Names are stored in lower case, and adding a name again replaces its handler. Names that differ
// only in case are therefore one command.
void Client::addCommand(const std::string& name, CommandHandler handler) {
  commands_.insert_or_assign(lowerCase(name), std::move(handler));
}

// Fills the table through addCommand, so a handler added earlier under one of these names is
// replaced, while other names stay. parseAndRunCommand relies on the "send" entry for plain text.
void Client::registerDefaultCommands() {
  addCommand("send", handlers::send);
  addCommand("me", handlers::me);
  addCommand("dm", handlers::dm);
  addCommand("create", handlers::create);
  addCommand("plain", handlers::plain);
  addCommand("html", handlers::html);
  addCommand("react", handlers::react);
  addCommand("join", handlers::join);
  addCommand("leave", handlers::leave);
  addCommand("op", handlers::op);
  // Handlers in the table take just the arguments and the output. Lambdas like this one supply
  // what a shared handler needs beyond that, here the room action and the name shown in a refusal.
  addCommand("kick", [](CommandArgs args, Output output) {
    return handlers::memberAction<&Room::kick>(std::move(args), std::move(output), "kick");
  });
  addCommand("ban", [](CommandArgs args, Output output) {
    return handlers::memberAction<&Room::ban>(std::move(args), std::move(output), "ban");
  });
  addCommand("unban", [](CommandArgs args, Output output) {
    return handlers::memberAction<&Room::unban>(std::move(args), std::move(output), "unban");
  });
  addCommand("invite", [](CommandArgs args, Output output) {
    return handlers::memberAction<&Room::invite>(std::move(args), std::move(output), "invite");
  });
  addCommand("myroomnick", [](CommandArgs args, Output) {
    return handlers::setOwnMemberKey(std::move(args), "displayname");
  });
  addCommand("myroomavatar", [](CommandArgs args, Output) {
    return handlers::setOwnMemberKey(std::move(args), "avatar_url");
  });
  addCommand("discardsession", handlers::discardSession);
  addCommand("clearcache", handlers::clearCache);
  addCommand("markasdm", handlers::markAsDm);
  addCommand("markasgroup", handlers::markAsGroup);
  // The content is built when the command runs, not when it is registered.
  addCommand("hug", [](CommandArgs args, Output) {
    return handlers::cute(std::move(args), CuteEventContent::hug());
  });
  addCommand("googly", [](CommandArgs args, Output) {
    return handlers::cute(std::move(args), CuteEventContent::googlyEyes());
  });
  addCommand("cuddle", [](CommandArgs args, Output) {
    return handlers::cute(std::move(args), CuteEventContent::cuddle());
  });
  // Stored as "sendraw" by addCommand, so "/sendRaw" and "/sendraw" both find it.
  addCommand("sendRaw", handlers::sendRaw);
  addCommand("ignore", [](CommandArgs args, Output output) {
    return handlers::ignoreCommand(std::move(args), std::move(output), true);
  });
  addCommand("unignore", [](CommandArgs args, Output output) {
    return handlers::ignoreCommand(std::move(args), std::move(output), false);
  });
  addCommand("roomupgrade", handlers::roomUpgrade);
  addCommand("logout", handlers::logout);
  addCommand("logoutAll", handlers::logoutAll);
}

// Picks a handler and its message from the text, then runs it in the client's scope. "/me waves"
// runs "me" with the message "waves"; "hello" runs "send" with the whole text.
Future<Result> Client::parseAndRunCommand(std::shared_ptr<Room> room, std::string text,
                                          CommandContext context) {
  // The message stays empty until a branch below sets it, so a command without a blank, such as
  // "/leave", runs with an empty one.
  CommandArgs args{.message = "",
                   .editEventId = std::move(context.editEventId),
                   .inReplyTo = std::move(context.inReplyTo),
                   .client = this,
                   .room = std::move(room),
                   .threadRootEventId = std::move(context.threadRootEventId)};
  std::optional<CommandHandler> handler;
  // Returns a copy of the handler. The name is compared as it stands, so callers must pass it in
  // lower case.
  const auto named = [this](const std::string& name) -> std::optional<CommandHandler> {
    const auto found = commands_.find(name);
    if (found == commands_.end()) return std::nullopt;
    return found->second;
  };
  if (text.starts_with('/')) {
    const auto rest = text.substr(1);
    const auto blank = rest.find(' ');
    // Without a blank, substr gets npos and takes all the rest as the name.
    handler = named(lowerCase(rest.substr(0, blank)));
    // Only the first blank is dropped. Further blanks stay in the message, so "/op  @a:b.c" gives
    // a message that starts with a blank and is refused.
    if (blank != std::string::npos) args.message = rest.substr(blank + 1);
    // A double slash escapes a command: "//me hi" is sent as the text "/me hi". The table is asked
    // first, so a command registered with a leading slash in its name would win.
    if (!handler && rest.starts_with('/')) {
      handler = named("send");
      // Overwrites the message set above, which lacked the first word.
      args.message = rest;
    }
  } else {
    handler = named("send");
    args.message = std::move(text);
  }
  // An unknown command such as "/nosuch" sends nothing and yields an empty result, not a failure.
  // Plain text ends here too if no "send" is registered.
  if (!handler) return Future<Result>::value(Result());
  // A copy of the handler runs, kept until its work ends: a command may
  // replace its own table entry.
  return scope().run([handler = std::move(*handler), args = std::move(args)]() mutable {
    // No output string is passed, so the summaries handlers write are dropped and the caller gets
    // only the result. The lambda must be mutable for the arguments to be moved out.
    return handler(std::move(args), nullptr);
  });
}

}  // namespace matrix
