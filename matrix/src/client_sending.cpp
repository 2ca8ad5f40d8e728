/*
 * Joins client name, counter and clock milliseconds, so ids made within one millisecond still
 * differ: after counter 4, app-5-1700, then app-6-1700.
 */
#include <chrono>
#include <string>

#include "matrix/src/client.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

std::string Client::generateUniqueTransactionId() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      tandrel::async::Clock::current()->now());
  return clientName + "-" + std::to_string(++transactionCounter) + "-" +
         std::to_string(now.time_since_epoch().count());
}

}  // namespace matrix
