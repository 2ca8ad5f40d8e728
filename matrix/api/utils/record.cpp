/*
 * Writes the warnings by which readField reports a misfit lenient or expected value, or a missing
 * expected one, while the read carries on with the member's default.
 */
#include "matrix/api/utils/record.hpp"

#include "matrix/api/utils/logs.hpp"

namespace matrix::record::detail {

void logLenientDrop(std::string_view record, std::string_view key, std::string_view what) {
  Logs::instance().w("Ignored " + std::string(record) + " \"" + std::string(key) + "\": " +
                     std::string(what));
}

void logExpectedMissing(std::string_view record, std::string_view key) {
  Logs::instance().w("Missing " + std::string(record) + " \"" + std::string(key) + "\"");
}

}  // namespace matrix::record::detail
