#pragma once

// Redactions that take the events relating to the redacted one along
// (MSC3912), for servers that advertise "org.matrix.msc3912".

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/matrix_api.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// PUT .../rooms/{roomId}/redact/{eventId}/{txnId} with "with_rel_types" (and
// "reason" when given); the redaction's id, or none when the answer has none.
async::Future<std::optional<std::string>> redactEventWithRelTypes(
    const MatrixApi& api, std::string roomId, std::string eventId, std::string txnId,
    std::optional<std::string> reason, std::vector<std::string> relTypes);

}  // namespace matrix
