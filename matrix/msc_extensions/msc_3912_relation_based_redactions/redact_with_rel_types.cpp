/*
 * Sends a redaction that names the relation types to redact along, then reads the new event's id
 * from the answer. The texts and the list are taken by value and so live in the coroutine across
 * the wait; `api` is held by reference only.
 */
#include "matrix/msc_extensions/msc_3912_relation_based_redactions/redact_with_rel_types.hpp"

#include <utility>

#include "matrix/api/generated/endpoint.hpp"
#include "matrix/api/utils/json_read.hpp"

namespace matrix {

async::Future<std::optional<std::string>> redactEventWithRelTypes(
    const MatrixApi& api, std::string roomId, std::string eventId, std::string txnId,
    std::optional<std::string> reason, std::vector<std::string> relTypes) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (reason) body["reason"] = std::move(*reason);
  // Written even when the list is empty, then as [].
  body["with_rel_types"] = std::move(relTypes);
  const nlohmann::json answer =
      co_await Endpoint::put("_matrix/client/v3/rooms/{}/redact/{}/{}", roomId, eventId, txnId)
          .body(std::move(body))
          .send(api);
  co_return RecordReader(answer, "redaction answer").optional<std::string>("event_id");
}

}  // namespace matrix
