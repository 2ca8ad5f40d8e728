/*
 * Converts receipts between JSON and two models. A room's stored state goes through the record
 * field lists, with small corrections for empty parts. The content of a receipt event is walked by
 * hand, level by level, so that a bad entry is dropped without losing its neighbours.
 */
#include "matrix/src/models/receipts.hpp"

#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {

LatestReceiptState LatestReceiptState::fromJson(const nlohmann::json& json) {
  auto state = record::read<LatestReceiptState>(json);
  // Looks at the raw JSON: once read, {} and {"others": {}} give equal values, but only the first
  // means no main.
  if (const auto main = json.find("main");
      main != json.end() && main->is_object() && main->empty()) {
    state.main.reset();
  }
  return state;
}

nlohmann::json LatestReceiptState::toJson() const {
  auto json = record::write<nlohmann::json>(*this);
  if (thread.empty()) json.erase("thread");
  return json;
}

ReceiptEventContent ReceiptEventContent::fromJson(const nlohmann::json& json) {
  ReceiptEventContent content;
  if (!json.is_object()) return content;
  for (const auto& [eventId, types] : json.items()) {
    if (!eventId.starts_with("$") || !types.is_object()) continue;
    std::map<ReceiptType, std::map<std::string, ReceiptData>> byType;
    for (const auto& [typeName, users] : types.items()) {
      const auto type = fromWire<ReceiptType>(typeName);
      if (!type || !users.is_object()) continue;
      std::map<std::string, ReceiptData> byUser;
      for (const auto& [userId, data] : users.items()) {
        if (!MatrixIdExtension::isValidMatrixIdStrict(userId) || !data.is_object()) continue;
        const auto ts = data.find("ts");
        if (ts == data.end() || !ts->is_number_integer()) continue;
        ReceiptData receipt{ts->get<std::int64_t>(), std::nullopt};
        if (const auto thread = data.find("thread_id");
            thread != data.end() && !thread->is_null()) {
          // A thread id of the wrong type drops this user's whole receipt; kept without the id, it
          // would pass for one that names no thread.
          if (!thread->is_string()) continue;
          receipt.threadId = thread->get<std::string>();
        }
        byUser.emplace(userId, std::move(receipt));
      }
      // Levels left empty by the skips are not stored, so an event id in the result has at least
      // one type, and a type at least one user.
      if (!byUser.empty()) byType.emplace(*type, std::move(byUser));
    }
    if (!byType.empty()) content.receipts.emplace(eventId, std::move(byType));
  }
  return content;
}

nlohmann::json ReceiptEventContent::toJson() const {
  auto json = nlohmann::json::object();
  for (const auto& [eventId, byType] : receipts) {
    auto& types = json[eventId] = nlohmann::json::object();
    for (const auto& [type, byUser] : byType) {
      auto& users = types[std::string(wire(type))] = nlohmann::json::object();
      for (const auto& [userId, data] : byUser) {
        auto& entry = users[userId] = {{"ts", data.ts}};
        // Without a thread id the key is left out, not written as null; fromJson reads both alike.
        if (data.threadId) entry["thread_id"] = *data.threadId;
      }
    }
  }
  return json;
}

}  // namespace matrix
