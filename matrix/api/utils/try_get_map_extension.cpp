/*
 * Builds the log lines for a content key that could not be read as wanted: a wrong kind becomes a
 * warning, a failed creation a verbose entry, and both end with the caller's position.
 */
#include "matrix/api/utils/try_get_map_extension.hpp"

#include "matrix/api/utils/logs.hpp"

namespace matrix {

std::string callerPosition(const std::source_location& where) {
  const std::string_view file = where.file_name();
  // Without a file name the result would be a bare ":12", so a fixed text stands in.
  if (file.empty()) return "(unknown position)";
  return std::string(file) + ":" + std::to_string(where.line());
}

namespace try_get_detail {

void logWrongKind(TryGet log, std::string_view key, std::string_view expected,
                  std::string_view actual, const std::source_location& where) {
  std::string_view requirement;
  switch (log) {
    case TryGet::silent:
      return;
    case TryGet::optional:
      // For an optional key the kind "Null" is acceptable and logs nothing; under TryGet::required
      // the same "Null" goes on to the warning.
      if (actual == "Null") return;
      requirement = "optional";
      break;
    case TryGet::required:
      requirement = "required";
      break;
  }
  Logs::instance().w("Expected " + std::string(requirement) + " \"" + std::string(expected) +
                     "\" in event content for the Key \"" + std::string(key) + "\" but got \"" +
                     std::string(actual) + "\" at " + callerPosition(where));
}

void logUnableToCreate(std::string_view kind, std::string_view key,
                       const std::source_location& where) {
  Logs::instance().v("Unable to create \"" + std::string(kind) +
                     "\" in event content for the key \"" + std::string(key) + "\" at " +
                     callerPosition(where));
}

}  // namespace try_get_detail
}  // namespace matrix
