/*
 * Answers key uploads, queries and claims from a KeyDirectory instead of a server. Transports
 * built on the same directory see each other's keys: what one uploads, another finds with
 * queryKeys or takes with claimKeys. An upload is recorded first, may then wait on hold or fail on
 * refuse, and only after that changes the directory. Messages given to sendToDevice are dropped.
 * The directory is kept by reference, so it must outlive its transports.
 */
#pragma once

// One device's keys on an in-memory key directory: the network of the
// encryption's tests, without HTTP.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"

namespace tandrel::testing {

using matrix::ClaimKeysResponse;
using matrix::MatrixDeviceKeys;
using matrix::MatrixException;
using matrix::QueryKeysResponse;
namespace record = matrix::record;

// What a homeserver keeps of everyone's keys.
struct KeyDirectory {
  struct Device {
    nlohmann::json deviceKeys;
    std::map<std::string, nlohmann::json> oneTimeKeys;
    std::map<std::string, nlohmann::json> fallbackKeys;
  };
  std::map<std::string, std::map<std::string, Device>> devices;
};

// One device's way to the directory. An upload can be held in flight or
// refused as a server would.
class DirectTransport : public matrix::encryption::EncryptionTransport {
 public:
  struct Upload {
    nlohmann::json deviceKeys;
    nlohmann::json fallbackKeys;
    nlohmann::json oneTimeKeys;
  };

  DirectTransport(KeyDirectory& directory, std::string userId, std::string deviceId)
      : directory_(directory), userId_(std::move(userId)), deviceId_(std::move(deviceId)) {}

  std::string userId() const override { return userId_; }
  std::string deviceId() const override { return deviceId_; }
  bool hasAccessToken() const override { return true; }
  // Counts up before use, so the ids are txn1, txn2 and so on, unique within one transport.
  std::string newTransactionId() override { return "txn" + std::to_string(++transactions_); }

  tandrel::async::Future<std::map<std::string, std::int64_t>> uploadKeys(std::optional<MatrixDeviceKeys> deviceKeys,
                                                         std::optional<nlohmann::json> fallbackKeys,
                                                         std::optional<nlohmann::json> oneTimeKeys) override {
    // Recorded before the hold and the refusal, so a test also sees uploads that wait or fail. A
    // part that was not given is kept as JSON null, which the checks below take as not sent.
    uploads.push_back({deviceKeys ? record::write<nlohmann::json>(*deviceKeys) : nlohmann::json(),
                       fallbackKeys.value_or(nlohmann::json()), oneTimeKeys.value_or(nlohmann::json())});
    if (hold) {
      auto held = hold->future();
      co_await held;
    }
    // Looked at after the wait, so a test can hold an upload and decide later to refuse it. A
    // refused upload leaves the directory unchanged.
    if (refuse) throw MatrixException(nlohmann::json{{"errcode", "M_UNKNOWN"}, {"error", "No"}});
    auto& device = directory_.devices[userId_][deviceId_];
    const auto& upload = uploads.back();
    if (!upload.deviceKeys.is_null()) device.deviceKeys = upload.deviceKeys;
    // One-time keys add up over uploads, and a repeated id replaces the key stored under it.
    if (upload.oneTimeKeys.is_object()) {
      for (const auto& [id, key] : upload.oneTimeKeys.items()) device.oneTimeKeys[id] = key;
    }
    // Fallback keys are replaced as a set. An empty object leaves the earlier ones in place.
    if (upload.fallbackKeys.is_object() && !upload.fallbackKeys.empty()) {
      device.fallbackKeys.clear();
      for (const auto& [id, key] : upload.fallbackKeys.items()) device.fallbackKeys[id] = key;
    }
    // Counts what is left after earlier claims. With 50 keys stored and a countOffset of -10 the
    // answer is 40, while the directory still holds 50.
    co_return std::map<std::string, std::int64_t>{
        {"signed_curve25519", static_cast<std::int64_t>(device.oneTimeKeys.size()) + countOffset}};
  }

  tandrel::async::Future<QueryKeysResponse> queryKeys(std::map<std::string, std::vector<std::string>> users,
                                      std::optional<std::int64_t>) override {
    nlohmann::json found = nlohmann::json::object();
    for (const auto& [userId, ignored] : users) {
      found[userId] = nlohmann::json::object();
      // Indexing adds an empty entry for an unknown user, who is then answered with an empty
      // object.
      for (const auto& [deviceId, device] : directory_.devices[userId]) {
        found[userId][deviceId] = device.deviceKeys;
      }
    }
    co_return record::read<QueryKeysResponse>(nlohmann::json{{"device_keys", found}});
  }

  tandrel::async::Future<ClaimKeysResponse> claimKeys(
      std::map<std::string, std::map<std::string, std::string>> wanted) override {
    ++claims;
    nlohmann::json claimed = nlohmann::json::object();
    for (const auto& [userId, devices] : wanted) {
      for (const auto& [deviceId, algorithm] : devices) {
        auto& keys = directory_.devices[userId][deviceId].oneTimeKeys;
        // A device without one-time keys is left out of the answer and does not fail the claim.
        if (keys.empty()) continue;
        claimed[userId][deviceId] = {{keys.begin()->first, keys.begin()->second}};
        // A key is handed out once. It was copied into the answer above, so erasing it here is the
        // last step.
        keys.erase(keys.begin());
      }
    }
    co_return record::read<ClaimKeysResponse>(nlohmann::json{{"one_time_keys", claimed}});
  }

  tandrel::async::Future<void> sendToDevice(std::string, std::string, JsonByUserAndDevice) override { co_return; }

  std::vector<Upload> uploads;
  int claims = 0;
  bool refuse = false;
  // Added to the count the upload answers, as a server that lost keys.
  std::int64_t countOffset = 0;
  std::optional<tandrel::async::Completer<void>> hold;

 private:
  KeyDirectory& directory_;
  std::string userId_;
  std::string deviceId_;
  int transactions_ = 0;
};

}  // namespace tandrel::testing
