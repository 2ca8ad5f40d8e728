#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace matrix {

// Most severe first; an entry is written when its position is at most the
// configured level's position.
enum class Level { wtf, error, warning, info, debug, verbose };

// "Level.<name>", as the log viewer and log lines show it.
std::string toString(Level level);

struct LogEvent {
  std::string title;
  std::optional<std::string> exception;  // text form of the exception
  std::optional<std::string> stackTrace;
  Level level = Level::info;
};

// The process-wide logger. Every entry is kept in memory for the log viewer;
// those at or above `level` are also written to standard output.
class Logs {
 public:
  // Keeping every entry forever would grow without bound at the verbose
  // level; the newest entries are what the viewer needs.
  static constexpr std::size_t kMaxKeptEvents = 10'000;

  static Logs& instance();

  Level level = Level::info;

  void wtf(std::string title, std::optional<std::string> exception = {},
           std::optional<std::string> stackTrace = {});
  void e(std::string title, std::optional<std::string> exception = {},
         std::optional<std::string> stackTrace = {});
  void w(std::string title, std::optional<std::string> exception = {},
         std::optional<std::string> stackTrace = {});
  void i(std::string title, std::optional<std::string> exception = {});
  void d(std::string title, std::optional<std::string> exception = {},
         std::optional<std::string> stackTrace = {});
  void v(std::string title, std::optional<std::string> exception = {},
         std::optional<std::string> stackTrace = {});

  // From a worker thread the entry is handed to the main loop (on the
  // process's first thread), which owns the kept entries and the sink.
  void addLogEvent(LogEvent event);

  const std::deque<LogEvent>& keptEvents() const { return kept_; }
  void clearKeptEvents() { kept_.clear(); }

  // Where written lines go; standard output unless a test replaces it.
  using Sink = std::function<void(std::string_view line)>;
  void setSink(Sink sink);

  // Applied to each stack trace before it is stored.
  std::function<std::string(std::string)> stackTraceConverter;

  // Off unless the app turns on benchmarks in its logs.
  static inline bool benchmarksEnabled = false;

  // The line written for an event, colour codes and prefix included.
  static std::string formatLine(const LogEvent& event);

 private:
  Logs();
  std::deque<LogEvent> kept_;
  Sink sink_;
};

// Text of a caught exception for a log entry.
std::string describeException(const std::exception_ptr& error);

// Replaces control characters (other than line breaks and tabs) with visible
// escapes, so text from peers cannot drive the terminal.
std::string escapeControlCharacters(std::string_view text);

}  // namespace matrix
