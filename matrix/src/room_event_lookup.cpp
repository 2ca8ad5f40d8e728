// Reaching events outside an open window: one by id, the window around one,
// and the search over a room's messages.

#include <glib.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Serves both as the page length when reading storage and as the limit asked of the server.
constexpr std::size_t kSearchPageSize = 1000;

// Unicode lower case, so that "Ä" finds "ä".
std::string lowerCase(const std::string& text) {
  using GlibText = std::unique_ptr<gchar, decltype(&g_free)>;
  // g_utf8_strdown needs valid UTF-8, so broken bytes are replaced first. Both buffers belong to
  // GLib and are freed on return, after the result has been copied into the string.
  const GlibText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
  const GlibText lower(g_utf8_strdown(valid.get(), -1), g_free);
  return lower.get();
}

// Storage is asked first and the server only when it has nothing. An event fetched from the server
// is decrypted but not stored here.
Future<std::optional<Event>> eventByIdIn(std::shared_ptr<Room> room, std::string eventId) {
  auto& client = room->client();
  // A stored event that could not be decrypted then may be now.
  if (auto stored = co_await client.roomStorage().getEventById(eventId, room)) {
    co_return co_await room->decryptEvent(std::move(*stored));
  }
  try {
    co_return co_await room->decryptEvent(
        Event::fromMatrixEvent(co_await client.getOneRoomEvent(room->id, eventId), room));
  } catch (const MatrixException& e) {
    // Only this code means that there is no such event. Other errors are passed on, so an empty
    // result is not mistaken for a failed request.
    if (e.errcode() == "M_NOT_FOUND") co_return std::nullopt;
    throw;
  }
}

Future<TimelineChunk> eventContextIn(std::shared_ptr<Room> room, std::string eventId) {
  auto context = co_await room->client().getEventContext(room->id, eventId);
  TimelineChunk chunk;
  chunk.prevBatch = context.start.value_or("");
  chunk.nextBatch = context.end.value_or("");
  // The server gives the later events oldest first.
  if (context.eventsAfter) {
    // The chunk runs from newest to oldest. With 5, 6 after event 4 and 3, 2 before it, walking
    // the later ones backwards gives 6, 5, 4, 3, 2; the earlier ones already come newest first.
    for (auto it = context.eventsAfter->rbegin(); it != context.eventsAfter->rend(); ++it) {
      chunk.events.push_back(Event::fromMatrixEvent(*it, room));
    }
  }
  if (context.event) chunk.events.push_back(Event::fromMatrixEvent(*context.event, room));
  if (context.eventsBefore) {
    for (const auto& event : *context.eventsBefore) {
      chunk.events.push_back(Event::fromMatrixEvent(event, room));
    }
  }
  chunk.events = co_await room->decryptEvents(std::move(chunk.events), false);
  co_return chunk;
}

Future<EventSearchResult> searchIn(std::shared_ptr<Room> room, std::optional<std::string> token,
                                   std::function<bool(const Event&)> matches) {
  auto& client = room->client();
  EventSearchResult result;
  const auto keepMatches = [&](const std::vector<Event>& events) {
    for (const auto& event : events) {
      if (matches(event)) result.events.push_back(event);
    }
  };

  // Without a token the search starts in storage and then asks the server for one page, from the
  // room's prev_batch on. With a token the storage was covered by an earlier call and is skipped.
  if (!token) {
    for (std::size_t start = 0;; start += kSearchPageSize) {
      const auto page = co_await client.roomStorage().getEventList(
          room, {.start = start, .limit = kSearchPageSize});
      // Only an empty page ends the reading; a short one leads to one more query.
      if (page.empty()) break;
      keepMatches(page);
      // The create event is the first of a room, so storage holds the history down to its
      // beginning and the server need not be asked.
      if (page.back().type == "m.room.create") {
        result.searchedUntil = page.back().originServerTs;
        co_return result;
      }
    }
  }

  StateFilter filter;
  // The server cannot see what an encrypted event contains, so those are requested as well and
  // judged after decryption.
  filter.types = std::vector<std::string>{"m.room.message", "m.room.encrypted"};
  const auto answer = co_await client.getRoomEvents(
      room->id, Direction::b, record::write<nlohmann::json>(filter).dump(),
      static_cast<std::int64_t>(kSearchPageSize), token ? token : room->prev_batch);
  std::vector<Event> events;
  events.reserve(answer.chunk.size());
  for (const auto& event : answer.chunk) {
    auto shown = co_await room->decryptEvent(Event::fromMatrixEvent(event, room));
    // What stays encrypted has no text to match.
    if (shown.type == "m.room.encrypted") continue;
    events.push_back(std::move(shown));
  }
  keepMatches(events);
  result.nextBatch = answer.end;
  // Taken from the raw answer, not from the matches: a page without a hit, or with events that
  // stayed encrypted, still moves the searched range back.
  if (!answer.chunk.empty()) result.searchedUntil = answer.chunk.back().originServerTs;
  co_return result;
}

}  // namespace

Future<std::optional<Event>> Room::getEventById(std::string eventId) {
  return client().scope().run([room = shared_from_this(), eventId = std::move(eventId)] {
    return eventByIdIn(room, eventId);
  });
}

Future<TimelineChunk> Room::getEventContext(std::string eventId) {
  return client().scope().run([room = shared_from_this(), eventId = std::move(eventId)] {
    return eventContextIn(room, eventId);
  });
}

Future<EventSearchResult> Room::searchEvents(std::optional<std::string> nextBatch,
                                             SearchOptions options) {
  // A given searchFunc takes precedence and the term is then ignored. With neither, the exception
  // is thrown directly from this call and not through the future.
  auto matches = std::move(options.searchFunc);
  if (!matches) {
    if (!options.searchTerm) {
      throw std::invalid_argument("searchEvents needs a searchTerm or a searchFunc");
    }
    // The term is lowered once, each body at its comparison. An empty term matches every event
    // tested.
    matches = [term = lowerCase(*options.searchTerm)](const Event& event) {
      return lowerCase(event.body()).find(term) != std::string::npos;
    };
  }
  return client().scope().run(
      [room = shared_from_this(), nextBatch = std::move(nextBatch), matches = std::move(matches)] {
        return searchIn(room, nextBatch, matches);
      });
}

}  // namespace matrix
