/*
 * Builds the QR code that one side shows and checks the start step by which the other side proves
 * it has scanned it. generateQrCode draws a fresh secret, lets getOurQRMode choose the mode and
 * getKeys the two keys for it, and packs them with qrPayload. The secret stays in the request,
 * where validateStart compares it with the one the scanner returns. A match only moves the request
 * to confirmQRScan; the user still has to confirm.
 */
#include "matrix/encryption/key_verification_qr.hpp"

#include <algorithm>
#include <stdexcept>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

// 88 random bits, which unpadded base64 writes as 15 characters.
constexpr std::size_t kSecretBytes = 11;

bool lists(const std::vector<std::string>& methods, const char* method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

}  // namespace

// One side has to show and the other to scan: two sides that can both only show, or both only
// scan, give false.
bool isQrSupported(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  return (lists(ours, kQrShowMethod) && lists(theirs, kQrScanMethod)) ||
         (lists(ours, kQrScanMethod) && lists(theirs, kQrShowMethod));
}

// The keys and the secret are decoded, so the code carries raw bytes. With an id of 300 characters
// the length bytes are 1 and 44 (1 * 256 + 44), and the payload has 10 + 300 + 32 + 32 + 11 = 385
// bytes.
std::vector<std::uint8_t> qrPayload(QRMode mode, const std::string& transactionId, const std::string& firstKey,
                                    const std::string& secondKey, const std::string& secret) {
  // The length field has two bytes; a longer id would have its length cut and the reader would
  // look for the keys at the wrong offset.
  if (transactionId.size() > 0xffff) throw std::invalid_argument("The transaction id is too long for a QR code");
  std::vector<std::uint8_t> payload = {'M', 'A', 'T', 'R', 'I', 'X', 2, static_cast<std::uint8_t>(mode),
                                       static_cast<std::uint8_t>(transactionId.size() >> 8),
                                       static_cast<std::uint8_t>(transactionId.size() & 0xff)};
  payload.insert(payload.end(), transactionId.begin(), transactionId.end());
  for (const auto* part : {&firstKey, &secondKey, &secret}) {
    const auto bytes = base64decodeUnpadded(*part);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return payload;
}

// The mode tells the scanner which two keys to expect, so it has to match the pair that getKeys
// returns. For the own user it depends on whether this device has directly verified the master
// key; without encryption, a key list or that mark it counts as untrusted.
QRMode KeyVerification::getOurQRMode() const {
  if (userId_ != ownUserId()) return QRMode::verifyOtherUser;
  if (!encryption().enabled()) return QRMode::verifySelfUntrusted;
  const auto& lists = encryption().deviceKeys().userDeviceKeys();
  const auto own = lists.find(ownUserId());
  const auto* master = own == lists.end() ? nullptr : own->second.masterKey();
  return master && master->directlyVerified.value_or(false) ? QRMode::verifySelfTrusted
                                                             : QRMode::verifySelfUntrusted;
}

// The first key is one the showing side vouches for, the second is the one it believes the other
// side to have. The order is part of the format: swapped keys would not match what the scanner
// expects. Any missing key gives nullopt, and so no code.
std::optional<std::pair<std::string, std::string>> KeyVerification::getKeys(QRMode mode) const {
  const auto& lists = encryption().deviceKeys().userDeviceKeys();
  const auto own = lists.find(ownUserId());
  if (own == lists.end()) return std::nullopt;
  const auto* ownMaster = own->second.masterKey();
  const auto ownMasterKey = ownMaster ? ownMaster->ed25519Key() : std::nullopt;
  if (!ownMasterKey) return std::nullopt;
  switch (mode) {
    case QRMode::verifyOtherUser: {
      const auto other = lists.find(userId_);
      const auto* otherMaster = other == lists.end() ? nullptr : other->second.masterKey();
      const auto otherKey = otherMaster ? otherMaster->ed25519Key() : std::nullopt;
      // The own master key is put forward as trusted here, so it has to be verified already.
      if (!otherKey || !ownMaster->verified()) return std::nullopt;
      return std::pair(*ownMasterKey, *otherKey);
    }
    case QRMode::verifySelfTrusted: {
      // The other device is known only once the request has its id; until then there is no code
      // for this mode.
      const auto* device = deviceId_ ? own->second.getKey(*deviceId_) : nullptr;
      const auto deviceKey = device ? device->ed25519Key() : std::nullopt;
      if (!deviceKey || !ownMaster->verified()) return std::nullopt;
      return std::pair(*ownMasterKey, *deviceKey);
    }
    case QRMode::verifySelfUntrusted: {
      const auto* device = own->second.getKey(ownDeviceId());
      const auto deviceKey = device ? device->ed25519Key() : std::nullopt;
      if (!deviceKey) return std::nullopt;
      // This device does not trust the master key yet, so it vouches for its own device key and
      // puts the master key second, to be confirmed by the scanner.
      return std::pair(*deviceKey, *ownMasterKey);
    }
  }
  return std::nullopt;
}

std::optional<QRCode> KeyVerification::generateQrCode() {
  // A new secret each time: a code shown before no longer matches.
  qrSecret_ = encodeBase64Unpadded(secureRandomBytes(kSecretBytes));
  const auto mode = getOurQRMode();
  // The id is part of the payload, so no code can be made before the request has one. The secret
  // has been replaced by then all the same.
  if (!transactionId_) return std::nullopt;
  const auto keys = getKeys(mode);
  if (!keys) return std::nullopt;
  return QRCode{qrPayload(mode, *transactionId_, keys->first, keys->second, *qrSecret_), *qrSecret_};
}

Future<void> KeyVerificationQrReciprocate::sendStart() {
  co_await request_.send(kVerificationStart,
                         {{"method", kType}, {"secret", request_.qrSecret().value_or("")}});
}

// Both secrets are compared as base64 text, without decoding. It fails while the request holds no
// secret, as nothing could have been scanned.
bool KeyVerificationQrReciprocate::validateStart(const nlohmann::json& content) {
  if (!content.is_object() || content.value("method", nlohmann::json()) != kType) return false;
  const auto secret = content.find("secret");
  const auto& ours = request_.qrSecret();
  if (secret == content.end() || !secret->is_string() || !ours) return false;
  const auto& theirs = secret->get_ref<const std::string&>();
  // The comparison takes the same time wherever the texts differ, so timing does not tell how much
  // of a guess was right.
  return theirs.size() == ours->size() && olm::constantTimeEquals(olm::bytesOf(theirs), olm::bytesOf(*ours));
}

Future<void> KeyVerificationQrReciprocate::handlePayload(std::string type, nlohmann::json content) {
  // A co_await is not allowed inside a catch block, so the exception is kept and the cancel is
  // sent after it.
  std::exception_ptr failure;
  try {
    if (type != kVerificationStart) co_return;
    // The scan has to follow directly on a request or a ready; a start at another point does not
    // reach the secret check.
    if (!co_await request_.verifyLastStep({kVerificationReady, kVerificationRequest})) co_return;
    if (!validateStart(content)) {
      co_await request_.cancel("m.invalid_message");
      co_return;
    }
    request_.setState(KeyVerificationState::confirmQRScan);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  Logs::instance().e("[Key Verification Reciprocate] An error occured", describeException(failure));
  if (request_.deviceId()) co_await request_.cancel("m.invalid_message");
}

}  // namespace matrix::encryption
