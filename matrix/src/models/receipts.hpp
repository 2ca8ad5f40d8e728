#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/api/generated/model/receipt_type.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class Room;
struct ReceiptEventContent;

// One receipt position: an event and the time of the receipt.
struct LatestReceiptStateData {
  std::string eventId;
  std::int64_t ts = 0;  // milliseconds since the epoch

  static constexpr auto fields = record::fields(
      "LatestReceiptStateData", record::required("e", &LatestReceiptStateData::eventId),
      record::required("ts", &LatestReceiptStateData::ts));

  bool operator==(const LatestReceiptStateData&) const = default;
};

// The receipts of one timeline (the room, the main thread or one thread).
struct LatestReceiptStateForTimeline {
  std::optional<LatestReceiptStateData> privateReceipt;
  std::optional<LatestReceiptStateData> publicReceipt;
  std::optional<LatestReceiptStateData> latestReceipt;   // the newer of the own two
  std::map<std::string, LatestReceiptStateData> others;  // by user id

  static constexpr auto fields =
      record::fields("LatestReceiptStateForTimeline",
                     record::optional("private", &LatestReceiptStateForTimeline::privateReceipt),
                     record::optional("public", &LatestReceiptStateForTimeline::publicReceipt),
                     record::optional("latest", &LatestReceiptStateForTimeline::latestReceipt),
                     record::defaulted("others", &LatestReceiptStateForTimeline::others));

  bool operator==(const LatestReceiptStateForTimeline&) const = default;
};

// A room's newest receipts, stored as JSON under the room id.
struct LatestReceiptState {
  LatestReceiptStateForTimeline global;
  std::optional<LatestReceiptStateForTimeline> main;
  std::map<std::string, LatestReceiptStateForTimeline> thread;  // by thread id

  static constexpr auto fields =
      record::fields("LatestReceiptState", record::defaulted("global", &LatestReceiptState::global),
                     record::optional("main", &LatestReceiptState::main),
                     record::defaulted("thread", &LatestReceiptState::thread));

  // An empty "main" object reads as no main.
  static LatestReceiptState fromJson(const nlohmann::json& json);
  // "thread" only when there is one.
  nlohmann::json toJson() const;

  // Merges one "m.receipt" content in: other users' receipts replace their
  // entry, the own ones set the private or public position, and each
  // timeline the own user touched gets its newer position again (by the
  // stored event order, by time when an event is not stored). Reads the
  // room's stored event order, so this state must outlive the future.
  tandrel::async::Future<void> update(ReceiptEventContent content, std::shared_ptr<Room> room);

  bool operator==(const LatestReceiptState&) const = default;
};

// A receipt shown under an event.
struct Receipt {
  User user;
  Timestamp time;

  bool operator==(const Receipt& other) const { return user == other.user && time == other.time; }
};

struct ReceiptData {
  std::int64_t ts = 0;
  std::optional<std::string> threadId;

  bool operator==(const ReceiptData&) const = default;
};

// The content of an "m.receipt" event: event id -> receipt type -> user id.
struct ReceiptEventContent {
  std::map<std::string, std::map<ReceiptType, std::map<std::string, ReceiptData>>> receipts;

  // Passes over, without an error, whatever is not an event id with an
  // object, a known receipt type with an object, or a strictly valid user
  // id with an integer "ts" and an absent, null or text "thread_id".
  static ReceiptEventContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const ReceiptEventContent&) const = default;
};

}  // namespace matrix

template <>
struct std::hash<matrix::Receipt> {
  std::size_t operator()(const matrix::Receipt& receipt) const noexcept {
    const auto user = std::hash<std::string>{}(receipt.user.id());
    const auto time = std::hash<std::int64_t>{}(matrix::millisecondsSinceEpoch(receipt.time));
    return user ^ (time + 0x9e3779b97f4a7c15ULL + (user << 6) + (user >> 2));
  }
};
