#pragma once

#include <string>
#include <vector>

#include "matrix/api/utils/logs.hpp"

namespace tandrel::testing {

// Collects what is logged while it lives: every level is kept, nothing is
// printed. Restores the logger's level and output when it goes.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Entries logged since construction or the last clear().
  std::vector<matrix::LogEvent> events() const;
  // Titles of the entries at one level.
  std::vector<std::string> titles(matrix::Level level) const;
  void clear();

 private:
  matrix::Level savedLevel_;
};

}  // namespace tandrel::testing
