#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/key_verification.hpp"
#include "matrix/encryption/olm/sas.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix::encryption {

// The computations of "m.sas.v1", apart from any verification so that the
// known answers of the Matrix format can pin them.
namespace sas {

// Unpadded base64 of SHA-256 over the public key followed by the start's
// canonical JSON; "Unknown hash method" for any hash but "sha256".
std::string commitment(std::string_view hash, std::string_view publicKey,
                       std::string_view startCanonicalJson);

struct Party {
  std::string userId;
  std::string deviceId;
  std::string publicKey;
};
// The HKDF info of the SAS bytes, the party that started first.
// "Unknown key agreement protocol" for anything but "curve25519-hkdf-sha256"
// and the older "curve25519".
std::string sasInfo(std::string_view protocol, const Party& first, const Party& second,
                    std::string_view transactionId);
// The bytes in groups of `bits` bits, most significant first; an unfinished
// last group is dropped.
std::vector<int> bytesToInt(std::span<const std::uint8_t> bytes, int bits);
// Three numbers 1000..9191 from five bytes.
std::vector<int> numbers(std::span<const std::uint8_t> bytes);
// Seven table numbers 0..63 from six bytes.
std::vector<int> emojiNumbers(std::span<const std::uint8_t> bytes);
// "MATRIX_KEY_VERIFICATION_MAC" and the sender's, then the receiver's
// user and device, and the transaction id.
std::string macBaseInfo(std::string_view senderUserId, std::string_view senderDeviceId,
                        std::string_view receiverUserId, std::string_view receiverDeviceId,
                        std::string_view transactionId);
// "hkdf-hmac-sha256.v2", or the older "hkdf-hmac-sha256";
// "Unknown message authentification code" for anything else.
std::string calculateMac(const olm::Sas& established, std::string_view method, std::string_view input,
                         std::string_view info);
// The 64 entries of the emoji table: the emoji and its English name.
struct EmojiEntry {
  const char* emoji;
  const char* name;
};
const std::vector<EmojiEntry>& emojiTable();

}  // namespace sas

// The "m.sas.v1" steps of a verification: agree on the parameters, swap
// ephemeral keys (the accepting side committed to its key first), show the
// same short string on both sides and, once the users confirm, prove the
// device keys to each other by MACs and mark what matched.
class KeyVerificationSas : public KeyVerificationMethodSteps {
 public:
  static constexpr const char* kType = "m.sas.v1";
  static const std::vector<std::string>& keyAgreementProtocols();
  static const std::vector<std::string>& hashes();
  static const std::vector<std::string>& messageAuthenticationCodes();

  explicit KeyVerificationSas(KeyVerification& request) : KeyVerificationMethodSteps(request) {}

  std::string type() const override { return kType; }
  tandrel::async::Future<void> sendStart() override;
  bool validateStart(const nlohmann::json& content) override;
  tandrel::async::Future<void> handlePayload(std::string type, nlohmann::json content) override;

  // "emoji" and "decimal", as the client offers them.
  std::vector<std::string> knownAuthentificationTypes() const;
  const std::vector<std::string>& shortAuthenticationString() const { return shortAuthenticationString_; }
  std::vector<int> numbers() const;
  std::vector<KeyVerificationEmoji> emojis() const;
  // The user says the strings match: our MACs go out, theirs are checked.
  tandrel::async::Future<void> acceptSas();
  // A MAC under the agreed code and the shared secret.
  std::string calculateMac(std::string_view input, std::string_view info) const;

 private:
  tandrel::async::Future<void> sendAccept();
  bool acceptable(const nlohmann::json& content);
  tandrel::async::Future<void> sendKey();
  void takeKey(const nlohmann::json& content);
  Bytes makeSas(std::size_t bytes) const;
  tandrel::async::Future<void> processMac();
  tandrel::async::Future<void> verifyKeys(const std::map<std::string, std::string>& macs,
                                          const std::string& baseInfo);

  std::optional<std::string> keyAgreementProtocol_;
  std::optional<std::string> hash_;
  std::optional<std::string> messageAuthenticationCode_;
  std::vector<std::string> shortAuthenticationString_;
  std::optional<std::string> startCanonicalJson_;
  std::optional<std::string> commitment_;
  std::optional<std::string> theirPublicKey_;
  std::optional<nlohmann::json> macPayload_;
  // Our ephemeral key pair; it derives the shared secret once.
  std::unique_ptr<olm::Sas> sas_;
  bool established_ = false;
};

}  // namespace matrix::encryption
