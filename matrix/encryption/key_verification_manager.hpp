#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_event.hpp"
#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix::encryption {

// The open verifications of one encryption, by transaction id: it routes
// every incoming step to its verification, opens one for a new request and
// offers it to the app, and drops the finished and idle ones after each
// sync.
class KeyVerificationManager {
 public:
  explicit KeyVerificationManager(Encryption& encryption) : encryption_(encryption) {}
  ~KeyVerificationManager();
  KeyVerificationManager(const KeyVerificationManager&) = delete;
  KeyVerificationManager& operator=(const KeyVerificationManager&) = delete;

  // Without any, verification messages are ignored.
  void setMethods(std::set<KeyVerificationMethod> methods) { methods_ = std::move(methods); }
  const std::set<KeyVerificationMethod>& methods() const { return methods_; }
  // A new incoming request waiting for the user.
  std::function<void(std::shared_ptr<KeyVerification>)> onRequest;

  // A verification of this encryption; it ends its work when the
  // encryption does.
  std::shared_ptr<KeyVerification> make(std::string userId, std::optional<std::string> deviceId,
                                        std::optional<std::string> roomId = std::nullopt);
  // Nothing while its transaction id is unknown.
  void addRequest(const std::shared_ptr<KeyVerification>& verification);
  const std::map<std::string, std::shared_ptr<KeyVerification>>& verifications() const { return open_; }

  // Each runs once the answer that brought the step has committed.
  tandrel::async::Future<void> handleToDeviceEvent(ToDeviceEvent event);
  tandrel::async::Future<void> handleEventUpdate(std::string roomId, MatrixEvent event);
  // Drops what is done and times out what has been idle for 10 minutes.
  tandrel::async::Future<void> cleanup();
  void dispose();

 private:
  void offer(const std::shared_ptr<KeyVerification>& verification);

  Encryption& encryption_;
  std::set<KeyVerificationMethod> methods_;
  std::map<std::string, std::shared_ptr<KeyVerification>> open_;
  std::vector<std::weak_ptr<KeyVerification>> made_;
};

}  // namespace matrix::encryption
