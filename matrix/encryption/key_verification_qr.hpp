#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/key_verification.hpp"

namespace matrix::encryption {

inline constexpr const char* kQrShowMethod = "m.qr_code.show.v1";
inline constexpr const char* kQrScanMethod = "m.qr_code.scan.v1";

// Whether one side can show a QR code that the other can scan.
bool isQrSupported(const std::vector<std::string>& ours, const std::vector<std::string>& theirs);

// The QR payload of the Matrix format: "MATRIX", version 2, the mode byte,
// the two-byte big-endian length of the transaction id, the id, the two
// 32-byte keys and the secret. Keys and secret in unpadded base64.
std::vector<std::uint8_t> qrPayload(QRMode mode, const std::string& transactionId, const std::string& firstKey,
                                    const std::string& secondKey, const std::string& secret);

// "m.reciprocate.v1": the other side scanned our code and repeats its secret.
class KeyVerificationQrReciprocate : public KeyVerificationMethodSteps {
 public:
  static constexpr const char* kType = "m.reciprocate.v1";

  explicit KeyVerificationQrReciprocate(KeyVerification& request) : KeyVerificationMethodSteps(request) {}

  std::string type() const override { return kType; }
  tandrel::async::Future<void> sendStart() override;
  // The method, and exactly the secret of our code.
  bool validateStart(const nlohmann::json& content) override;
  tandrel::async::Future<void> handlePayload(std::string type, nlohmann::json content) override;
};

}  // namespace matrix::encryption
