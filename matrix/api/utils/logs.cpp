/*
 * Takes log entries from any thread, writes those the current level admits to a sink and keeps the
 * latest ones in a bounded queue. The per-level methods only build a LogEvent; addLogEvent does
 * the rest, first passing the entry to the main loop when called on another thread. The queue is
 * therefore filled, and the sink called, on the first thread alone, with no lock. Message text is
 * escaped before colour codes are put around it.
 */
#include "matrix/api/utils/logs.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "matrix/src/utils/async/microtask.hpp"

namespace matrix {

std::string toString(Level level) {
  switch (level) {
    case Level::wtf: return "Level.wtf";
    case Level::error: return "Level.error";
    case Level::warning: return "Level.warning";
    case Level::info: return "Level.info";
    case Level::debug: return "Level.debug";
    case Level::verbose: return "Level.verbose";
  }
  return "Level.unknown";
}

Logs& Logs::instance() {
  static Logs* logs = new Logs();  // lives until exit, used from destructors too
  return *logs;
}

Logs::Logs() {
  stackTraceConverter = [](std::string trace) { return trace; };
  setSink({});
}

void Logs::setSink(Sink sink) {
  // An empty sink selects stdout, so addLogEvent can call sink_ without checking it. The
  // replacement takes no lock, so it belongs on the first thread, where entries are written.
  if (!sink) {
    sink = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      // Flushed per line, as stdout is buffered in blocks when it is not a terminal.
      std::fflush(stdout);
    };
  }
  sink_ = std::move(sink);
}

void Logs::wtf(std::string title, std::optional<std::string> exception,
               std::optional<std::string> stackTrace) {
  addLogEvent({std::move(title), std::move(exception), std::move(stackTrace), Level::wtf});
}
void Logs::e(std::string title, std::optional<std::string> exception,
             std::optional<std::string> stackTrace) {
  addLogEvent({std::move(title), std::move(exception), std::move(stackTrace), Level::error});
}
void Logs::w(std::string title, std::optional<std::string> exception,
             std::optional<std::string> stackTrace) {
  addLogEvent({std::move(title), std::move(exception), std::move(stackTrace), Level::warning});
}
void Logs::i(std::string title, std::optional<std::string> exception) {
  addLogEvent({std::move(title), std::move(exception), std::nullopt, Level::info});
}
void Logs::d(std::string title, std::optional<std::string> exception,
             std::optional<std::string> stackTrace) {
  addLogEvent({std::move(title), std::move(exception), std::move(stackTrace), Level::debug});
}
void Logs::v(std::string title, std::optional<std::string> exception,
             std::optional<std::string> stackTrace) {
  addLogEvent({std::move(title), std::move(exception), std::move(stackTrace), Level::verbose});
}

namespace {

// The main loop runs on the process's first thread, whose id is the
// process id; both are read once, not once per entry.
bool onFirstThread() {
  static const pid_t first = getpid();
  thread_local const pid_t self = gettid();
  return self == first;
}

}  // namespace

void Logs::addLogEvent(LogEvent event) {
  if (!onFirstThread()) {
    // The lambda holds its own copy of the event, and is mutable so that it can move that copy on.
    // Such an entry is added only when the main loop runs, so it may follow entries logged later
    // on the first thread.
    tandrel::async::postToMainContext([event]() mutable { instance().addLogEvent(std::move(event)); });
    return;
  }
  // Converted even when the level keeps the entry from being written, because the kept event holds
  // the converted trace.
  if (event.stackTrace && stackTraceConverter) {
    event.stackTrace = stackTraceConverter(std::move(*event.stackTrace));
  }
  const bool write = static_cast<int>(level) >= static_cast<int>(event.level);
  if (write) sink_(formatLine(event));
  // Moved only after formatLine has read it; beyond kMaxKeptEvents the oldest entries go first.
  kept_.push_back(std::move(event));
  while (kept_.size() > kMaxKeptEvents) kept_.pop_front();
}

std::string Logs::formatLine(const LogEvent& event) {
  // Escaped before the colour codes are added, or their own ESC bytes would be escaped too.
  std::string text = escapeControlCharacters(event.title);
  if (event.exception) text += " - " + escapeControlCharacters(*event.exception);
  if (event.stackTrace) text += "\n" + escapeControlCharacters(*event.stackTrace);

  constexpr std::string_view esc = "\x1b";
  std::string before, after;
  switch (event.level) {
    case Level::wtf: before = std::string(esc) + "[31m!!!CRITICAL!!! "; break;
    case Level::error: before = std::string(esc) + "[31m"; break;
    case Level::warning: before = std::string(esc) + "[33m"; break;
    case Level::info: before = std::string(esc) + "[32m"; break;
    case Level::debug: before = std::string(esc) + "[34m"; break;
    case Level::verbose: break;
  }
  if (!before.empty()) after = std::string(esc) + "[0m";
  return "[Matrix] " + before + text + after;
}

// An exception_ptr can't be inspected directly, so it is rethrown and caught here; what() is
// copied into the result while the exception is still alive.
std::string describeException(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string escapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char would pass the test for controls below and index kHex out of
    // range.
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u00";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        ++i;
        continue;
      }
    }
    // Newline and tab stay, so a stack trace keeps its lines; ESC becomes \x1b. Bytes from 0x80 up
    // pass through, which leaves other UTF-8 sequences whole.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace matrix
