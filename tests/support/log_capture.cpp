/*
 * Takes over the shared logger for the lifetime of one object and reads results back from the
 * events that logger keeps itself.
 */
#include "tests/support/log_capture.hpp"

namespace tandrel::testing {

// Saved in the initializer, before the body raises the level.
LogCapture::LogCapture() : savedLevel_(matrix::Logs::instance().level) {
  auto& logs = matrix::Logs::instance();
  logs.level = matrix::Level::verbose;
  logs.setSink([](std::string_view) {});
  clear();
}

LogCapture::~LogCapture() {
  auto& logs = matrix::Logs::instance();
  logs.setSink({});
  logs.level = savedLevel_;
}

void LogCapture::clear() {
  matrix::Logs::instance().clearKeptEvents();
}

std::vector<matrix::LogEvent> LogCapture::events() const {
  // Copied out, so a later clear() leaves the caller's list intact.
  const auto& kept = matrix::Logs::instance().keptEvents();
  return {kept.begin(), kept.end()};
}

std::vector<std::string> LogCapture::titles(matrix::Level level) const {
  std::vector<std::string> result;
  for (const auto& event : events()) {
    if (event.level == level) result.push_back(event.title);
  }
  return result;
}

}  // namespace tandrel::testing
