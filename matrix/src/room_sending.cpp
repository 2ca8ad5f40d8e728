// The sending pipeline: relations, the local echo, the room's send queue and
// the attempts until the deadline.

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/encryption/room_event_encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/copy_map.hpp"
#include "matrix/src/utils/html_escape.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/regex.hpp"
#include "matrix/src/utils/split.hpp"
#include "matrix/src/utils/sync_update_extension.hpp"

namespace matrix {

using tandrel::async::Clock;
using tandrel::async::Future;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(1);

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Escaped for HTML with line breaks as "<br>".
std::string htmlWithBreaks(const std::string& text) {
  auto html = htmlTextEscaped(text);
  replaceAll(html, "\n", "<br>");
  return html;
}

// Everything from the first "<mx-reply>" to the last "</mx-reply>" goes: a
// quoted event's own quote is not quoted again.
std::string withoutReplyQuote(std::string html) {
  static const Regex quote("(?s)<mx-reply>.*</mx-reply>", Regex::Options{.caseless = true});
  std::optional<std::pair<std::size_t, std::size_t>> found;
  quote.forEachMatch(html, [&](const Regex::Match& match) {
    found = {match.start(), match.length()};
    return false;
  });
  if (found) html.erase(found->first, found->second);
  return html;
}

void addReply(nlohmann::json& content, const Room& room, const Event& replied) {
  auto fallback = "<" + replied.senderId + "> " + Room::_stripBodyFallback(replied.body());
  std::string quotedLines;
  const auto lines = splitAt(fallback, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) quotedLines += "\n";
    quotedLines += "> " + lines[i];
  }
  // Quoting "@room" must not notify the whole room again.
  replaceAll(quotedLines, "@room", "@\u200Broom");

  const auto repliedHtml = tryGet<std::string>(replied.content, "formatted_body", TryGet::silent);
  const auto quotedHtml =
      withoutReplyQuote(repliedHtml && !repliedHtml->empty() ? replied.formattedText()
                                                             : htmlWithBreaks(replied.body()));
  const auto body = tryGet<std::string>(content, "body", TryGet::silent).value_or("");
  const auto ownHtml =
      tryGet<std::string>(content, "formatted_body", TryGet::silent).value_or(htmlWithBreaks(body));

  // The ids are escaped too: a historical user id may hold characters that
  // would break out of the attribute or the text.
  const std::string base(MatrixIdExtension::permalinkBase);
  content["format"] = "org.matrix.custom.html";
  content["formatted_body"] = "<mx-reply><blockquote><a href=\"" +
                              htmlAttributeEscaped(base + room.id + "/" + replied.eventId) +
                              "\">In reply to</a> <a href=\"" +
                              htmlAttributeEscaped(base + replied.senderId) + "\">" +
                              htmlTextEscaped(replied.senderId) + "</a><br>" + quotedHtml +
                              "</blockquote></mx-reply>" + ownHtml;
  content["body"] = quotedLines + "\n\n" + body;
  content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", replied.eventId}}}};
}

void addThread(nlohmann::json& content, const Room::SendEventOptions& options) {
  nlohmann::json relation = {{"event_id", *options.threadRootEventId},
                             {"rel_type", "m.thread"},
                             {"is_falling_back", !options.inReplyTo.has_value()}};
  if (options.inReplyTo) {
    relation["m.in_reply_to"] = {{"event_id", options.inReplyTo->eventId}};
  } else if (options.threadLastEventId) {
    relation["m.in_reply_to"] = {{"event_id", *options.threadLastEventId}};
  }
  content["m.relates_to"] = std::move(relation);
}

void addEdit(nlohmann::json& content, const std::string& editEventId) {
  content["m.new_content"] = copyMap(content);
  content["m.relates_to"] = {{"event_id", editEventId}, {"rel_type", "m.replace"}};
  for (const char* key : {"body", "formatted_body"}) {
    if (const auto text = tryGet<std::string>(content, key, TryGet::silent)) {
      content[key] = "* " + *text;
    }
  }
}

// The attempt outlived the send's deadline and was stopped.
class SendDeadlinePassed : public std::runtime_error {
 public:
  SendDeadlinePassed() : std::runtime_error("The server did not answer before the send deadline") {}
};

// One attempt, stopped (its request cancelled) when it takes longer than
// `limit`: a request that never answers must not hold the room's queue.
Future<std::string> attemptWithin(std::shared_ptr<Room> room, std::string type,
                                  nlohmann::json content, std::string txid,
                                  tandrel::async::Duration limit) {
  const auto clock = Clock::current();
  const auto started = clock->now();
  tandrel::async::CancellationScope attempt;
  auto sending = attempt.run([&] { return room->_sendContent(type, content, txid); });
  bool timedOut = false;
  std::optional<std::string> eventId;
  try {
    eventId = co_await tandrel::async::timeout(std::move(sending), limit);
  } catch (const tandrel::async::TimeoutException&) {
    // Only this bound's own time-out; an earlier one from below is a failed
    // attempt like any other.
    if (clock->now() - started < limit) throw;
    timedOut = true;
  }
  if (timedOut) throw SendDeadlinePassed();
  co_return std::move(*eventId);
}

Future<void> redactCancelled(std::shared_ptr<Room> room, std::string eventId) {
  try {
    co_await room->redactEvent(eventId);
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (...) {
    Logs::instance().w("Unable to take back a cancelled message",
                       describeException(std::current_exception()));
  }
}

}  // namespace

std::string Room::_stripBodyFallback(const std::string& body) {
  if (!body.starts_with("> <@")) return body;
  const auto lines = splitAt(body, '\n');
  std::string kept;
  bool inFallback = true;
  bool first = true;
  for (const auto& line : lines) {
    if (inFallback && (line.empty() || line.starts_with("> "))) continue;
    inFallback = false;
    if (!first) kept += "\n";
    kept += line;
    first = false;
  }
  return kept;
}

Future<std::optional<std::string>> Room::sendEvent(nlohmann::json content,
                                                   SendEventOptions options) {
  return client().scope().run([room = shared_from_this(), content = std::move(content),
                               options = std::move(options)]() mutable {
    return sendEventIn(room, std::move(content), std::move(options));
  });
}

Future<std::string> Room::_sendContent(std::string type, nlohmann::json content, std::string txid) {
  return sendContentIn(shared_from_this(), std::move(type), std::move(content), std::move(txid));
}

Future<std::string> Room::sendContentIn(std::shared_ptr<Room> room, std::string type,
                                        nlohmann::json content, std::string txid) {
  auto& client = room->client();
  if (room->encrypted()) {
    // Content never goes out in the clear into an encrypted room.
    if (!client.canEncrypt()) throw Exception("Can not send into an encrypted room without encryption");
    // Once per transaction id: a retry after a lost answer sends the same
    // ciphertext, which the server knows by the id.
    const auto send = room->sendQueue.isRunning(txid) ? room->sendQueue.start(txid) : nullptr;
    if (send && send->encrypted) {
      type = send->encrypted->type;
      content = send->encrypted->content;
    } else {
      auto payload = co_await client.roomEventEncryption->encryptGroupMessagePayload(room->id, std::move(content),
                                                                                     type);
      if (payload.is_object() && payload.contains("ciphertext")) type = "m.room.encrypted";
      content = std::move(payload);
      if (send) send->encrypted = RoomSendQueue::Encrypted{type, content};
    }
  }
  co_return co_await client.sendMessage(room->id, std::move(type), std::move(txid),
                                        std::move(content));
}

Future<std::optional<std::string>> Room::sendEventIn(std::shared_ptr<Room> room,
                                                     nlohmann::json content,
                                                     SendEventOptions options) {
  auto& client = room->client();
  auto& logs = Logs::instance();
  const auto txid = options.txid ? *options.txid : client.generateUniqueTransactionId();

  if (options.inReplyTo) addReply(content, *room, *options.inReplyTo);
  if (options.threadRootEventId) addThread(content, options);
  if (options.editEventId) addEdit(content, *options.editEventId);

  const auto clock = Clock::current();
  MatrixEvent echo(options.type, content, client.userID.value_or(""), txid,
                   std::chrono::time_point_cast<std::chrono::milliseconds>(clock->now()),
                   std::nullopt, std::nullopt,
                   nlohmann::json{{kMessageSendingStatusKey, intValue(EventStatus::sending)},
                                  {"transaction_id", txid}});
  // Running from here, also while its echo is written, until it ends.
  auto send = room->sendQueue.start(txid);
  // A cancelled echo is gone from the store; it is never written back.
  const auto show = [&]() -> Future<void> {
    if (!options.displayPendingEvent || send->cancelled()) return tandrel::async::readyFuture();
    return room->_handleFakeSync(joinedTimelineUpdate(room->id, echo));
  };

  co_await show();
  std::exception_ptr failure;
  try {
    co_await send->stoppable([&send] { return send->waitForTurn(); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (send->cancelled()) co_return std::nullopt;
    std::rethrow_exception(failure);
  }

  const auto deadline = clock->now() + client.sendTimelineEventTimeout;
  for (;;) {
    std::optional<std::string> eventId;
    failure = nullptr;
    // An attempt after the deadline (one more after a late failure) still
    // gets a bounded time.
    const auto limit = std::max<tandrel::async::Duration>(
        std::chrono::duration_cast<tandrel::async::Duration>(deadline - clock->now()), kRetryDelay);
    send->setOnTheWire(true);
    try {
      eventId = co_await attemptWithin(room, options.type, content, txid, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    send->setOnTheWire(false);
    if (failure && tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    if (send->cancelled()) {
      // It reached the server anyway: take it back there rather than let
      // the cancelled message return through the next sync.
      if (eventId) co_await redactCancelled(room, *eventId);
      co_return std::nullopt;
    }
    if (eventId) {
      (*echo.unsignedData)[kMessageSendingStatusKey] = intValue(EventStatus::sent);
      echo.eventId = *eventId;
      co_await show();
      send.reset();
      co_return eventId;
    }

    std::optional<std::chrono::milliseconds> wait;
    try {
      std::rethrow_exception(failure);
    } catch (const MatrixException& error) {
      const auto retryAfter = error.retryAfterMs();
      if (retryAfter && clock->now() + std::chrono::milliseconds(*retryAfter) <= deadline) {
        logs.w("Ratelimited while sending message, waiting for " + std::to_string(*retryAfter) +
               "ms");
        wait = std::chrono::milliseconds(*retryAfter);
      }
    } catch (const EventTooLarge&) {
    } catch (const SendDeadlinePassed&) {
    } catch (...) {
      if (clock->now() <= deadline) {
        logs.w("Problem while sending message: " + describeException(failure) +
               " Try again in 1 seconds...");
        wait = kRetryDelay;
      }
    }
    if (!wait) break;
    std::exception_ptr stopped;
    try {
      co_await send->stoppable([wait] { return tandrel::async::delay(*wait); });
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped) {
      if (send->cancelled()) co_return std::nullopt;
      std::rethrow_exception(stopped);
    }
  }

  logs.w("Problem while sending message", describeException(failure));
  (*echo.unsignedData)[kMessageSendingStatusKey] = intValue(EventStatus::error);
  co_await show();
  send.reset();
  try {
    std::rethrow_exception(failure);
  } catch (const EventTooLarge&) {
    throw;
  } catch (const MatrixException& error) {
    if (error.errcode() == "M_FORBIDDEN") throw;
  } catch (...) {
  }
  co_return std::nullopt;
}

Future<void> Room::resendInterruptedSends() {
  return resendInterruptedSendsIn(shared_from_this());
}

Future<void> Room::resendInterruptedSendsIn(std::shared_ptr<Room> room) {
  struct Release {
    Room& room;
    ~Release() { room.sendQueue.releaseInterruptedSends(); }
  } release{*room};
  auto& client = room->client();
  if (room->membership != Membership::join) co_return;
  auto unsent =
      co_await client.roomStorage().getEventList(room, RoomStorage::EventListOptions{.onlySending = true});
  // The store lists the newest first; they go out as they were written.
  std::reverse(unsent.begin(), unsent.end());
  for (const auto& echo : unsent) {
    if (echo.status != EventStatus::sending) continue;
    const auto txid = echo.transactionId();
    if (!txid || room->sendQueue.isRunning(*txid)) continue;
    if (echo.unsignedData && echo.unsignedData->contains(kFileSendingStatusKey)) continue;
    // Its place in the queue is taken here, in this order; the send below
    // carries on under this same handle.
    const auto resumed = room->sendQueue.resumeInterrupted(*txid);
    SendEventOptions options;
    options.type = echo.type;
    options.txid = *txid;
    // Running once started; its outcome shows on the echo like any send's.
    tandrel::async::spawn(room->sendEvent(echo.content, options));
  }
}

}  // namespace matrix
