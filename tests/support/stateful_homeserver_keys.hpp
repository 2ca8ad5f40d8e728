#pragma once

// End-to-end key endpoints for the stateful homeserver: device keys,
// one-time and fallback keys (upload, query, claim), cross-signing keys
// (uploaded under interactive authentication) and signatures, the one-time-key
// counts of every sync answer and, in later answers, the users whose device
// keys changed since ("device_lists"). Like a real server it checks no signature;
// tests check what it holds. Build it right after the server; it must live
// as long as the server answers requests.
//
//   StatefulHomeserver hs;
//   FakeKeyEndpoints keys(hs);
//   ... a client signs in and uploads ...
//   keys.deviceKeys(alice.id, "DEVICE");       // as uploaded
//   keys.oneTimeKeyCount(alice.id, "DEVICE");  // unclaimed

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_account.hpp"

namespace tandrel::testing {

class FakeKeyEndpoints {
 public:
  explicit FakeKeyEndpoints(StatefulHomeserver& server);
  FakeKeyEndpoints(const FakeKeyEndpoints&) = delete;
  FakeKeyEndpoints& operator=(const FakeKeyEndpoints&) = delete;

  // Null before the device uploaded its keys.
  nlohmann::json deviceKeys(const std::string& userId, const std::string& deviceId) const;
  // Key id ("signed_curve25519:…") -> signed key object, unclaimed ones only.
  std::map<std::string, nlohmann::json> oneTimeKeys(const std::string& userId,
                                                    const std::string& deviceId) const;
  std::int64_t oneTimeKeyCount(const std::string& userId, const std::string& deviceId) const {
    return static_cast<std::int64_t>(oneTimeKeys(userId, deviceId).size());
  }
  // The current fallback key (key id -> object), used or not.
  std::map<std::string, nlohmann::json> fallbackKeys(const std::string& userId,
                                                     const std::string& deviceId) const;
  // The user's cross-signing key of that usage ("master", "self_signing",
  // "user_signing") with the signatures uploaded since; null without one.
  nlohmann::json crossSigningKey(const std::string& userId, const std::string& usage) const;
  // A device's keys as another endpoint stores them (a dehydrated device),
  // and the device gone; both tell the users' devices in sync.
  void putDevice(const std::string& userId, const std::string& deviceId, nlohmann::json deviceKeys,
                 const nlohmann::json& oneTimeKeys, const nlohmann::json& fallbackKeys);
  void removeDevice(const std::string& userId, const std::string& deviceId);
  // Requests to the upload endpoint that it accepted.
  int uploads = 0;
  // Bodies of the signature uploads, in order.
  std::vector<nlohmann::json> signatureUploads;

 private:
  struct Device {
    nlohmann::json deviceKeys;
    std::map<std::string, nlohmann::json> oneTimeKeys;
    std::map<std::string, nlohmann::json> fallbackKeys;
    bool fallbackUsed = false;
  };

  Answer upload(FakeCall& call);
  Answer query(FakeCall& call) const;
  Answer claim(FakeCall& call);
  Answer uploadCrossSigning(FakeCall& call);
  Answer uploadSignatures(FakeCall& call);
  void noteKeysChanged(const std::string& userId);
  const Device* find(const std::string& userId, const std::string& deviceId) const;
  nlohmann::json counts(const Device& device) const;

  StatefulHomeserver& server_;

 public:
  // What the cross-signing upload asks of the user.
  FakeInteractiveAuth crossSigningAuth{server_};

 private:
  std::map<std::string, std::map<std::string, Device>> devices_;  // user -> device -> keys
  // user -> usage -> key
  std::map<std::string, std::map<std::string, nlohmann::json>> crossSigning_;
  std::map<std::string, std::int64_t> keyChanges_;  // user -> stream position of the last change
};

}  // namespace tandrel::testing
