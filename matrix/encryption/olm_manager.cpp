#include "matrix/encryption/olm_manager.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <glib.h>
#include <openssl/crypto.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

PickleKeyBytes toPickleKey(std::string_view text) {
  PickleKeyBytes key{};
  glong units = 0;
  gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr,
                                     &units, nullptr);
  if (utf16) {
    for (glong i = 0; i < units && i < static_cast<glong>(key.size()); ++i) {
      key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(utf16[i] & 0xFF);
    }
    g_free(utf16);
  } else {
    // Not UTF-8 (never so for a user id): its bytes as they are.
    std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
  }
  return key;
}

OlmManager::OlmManager(EncryptionTransport& transport, std::shared_ptr<MatrixSdkDatabase> database)
    : transport_(transport), database_(std::move(database)) {}

OlmManager::~OlmManager() { OPENSSL_cleanse(pickleKey_.key.data(), pickleKey_.key.size()); }

Future<OlmManager::Restored> OlmManager::init(std::optional<std::string> pickledAccount,
                                              std::string deviceId, AccountPickleKey pickleKey) {
  deviceId_ = std::move(deviceId);
  pickleKey_ = std::move(pickleKey);
  if (!pickledAccount) {
    // Held at once: the upload signs with it.
    slot_->account = std::make_shared<olm::Account>(olm::Account::create());
    const bool uploaded = co_await uploadKeys({.uploadDeviceKeys = true, .updateDatabase = false});
    if (!uploaded) throw std::runtime_error("Upload of the device keys for the new olm account failed");
    co_return Restored::created;
  }
  try {
    slot_->account =
        std::make_shared<olm::Account>(olm::Account::fromPickle(*pickledAccount, pickleKey_.key));
    co_return Restored::asStored;
  } catch (const olm::OlmException&) {
  }
  // A pickle from before the account had a key of its own.
  const auto legacyKey = toPickleKey(pickleKey_.legacyText);
  if (legacyKey != pickleKey_.key) {
    try {
      slot_->account =
          std::make_shared<olm::Account>(olm::Account::fromPickle(*pickledAccount, legacyKey));
      co_return Restored::repickled;
    } catch (const olm::OlmException&) {
    }
  }
  Logs::instance().d("[LibOlm] Could not read the olm account in the current pickle format, "
                     "trying the older one");
  slot_->account = std::make_shared<olm::Account>(
      olm::Account::fromOlmPickle(*pickledAccount, pickleKey_.legacyText));
  co_return Restored::repickled;
}

std::optional<std::string> OlmManager::identityKey() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->identityKeys().curve25519;
}

std::optional<std::string> OlmManager::fingerprintKey() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->identityKeys().ed25519;
}

std::optional<std::string> OlmManager::pickledOlmAccount() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->pickle(pickleKey_.key);
}

std::optional<std::int64_t> OlmManager::maxNumberOfOneTimeKeys() const {
  if (!slot_->account) return std::nullopt;
  return static_cast<std::int64_t>(slot_->account->maxNumberOfOneTimeKeys());
}

std::shared_ptr<olm::Account> OlmManager::copyOfAccount() const {
  return std::make_shared<olm::Account>(
      olm::Account::fromPickle(slot_->account->pickle(pickleKey_.key), pickleKey_.key));
}

Future<void> OlmManager::storeAccount() {
  if (!slot_->account) co_return;
  co_await commit(slot_->account, true);
}

Future<void> OlmManager::commit(std::shared_ptr<olm::Account> next, bool store) {
  if (!store || !database_) {
    slot_->account = std::move(next);
    co_return;
  }
  auto database = database_;
  auto slot = slot_;
  auto pickled = next->pickle(pickleKey_.key);
  auto written = database->transaction([database, slot, next, pickled]() -> Future<void> {
    co_await database->updateClientKeys(pickled);
    database->afterCommit([slot, next]() noexcept { slot->account = next; });
  });
  co_await written;
}

nlohmann::json OlmManager::signJson(nlohmann::json object) const {
  if (!slot_->account) throw std::runtime_error("Encryption is disabled");
  return sign(std::move(object), *slot_->account);
}

nlohmann::json OlmManager::sign(nlohmann::json object, const olm::Account& account) const {
  const auto signature = account.sign(signingText(object));
  auto& mine = object["signatures"][transport_.userId()];
  mine["ed25519:" + deviceId_] = signature;
  return object;
}

bool OlmManager::checkJsonSignature(const std::string& ed25519Key, const nlohmann::json& object,
                                    const std::string& userId, const std::string& deviceId) {
  return matrix::checkJsonSignature(ed25519Key, object, userId, deviceId);
}

Future<bool> OlmManager::uploadKeys(UploadKeysOptions options) {
  if (!slot_->account) co_return true;
  if (uploadKeysInFlight_) {
    Logs::instance().w("Not uploading keys: another upload is already in flight");
    co_return false;
  }
  uploadKeysInFlight_ = true;
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clearFlag{uploadKeysInFlight_};
  try {
    co_return co_await upload(options);
  } catch (const MatrixException& e) {
    Logs::instance().w("Key upload was rejected by the homeserver", e.what());
  }
  co_return false;
}

Future<bool> OlmManager::upload(UploadKeysOptions options) {
  auto next = copyOfAccount();
  // A count below zero is the server's mistake; it must not make us generate
  // more keys than the account can hold.
  if (options.oldKeyCount) options.oldKeyCount = std::max<std::int64_t>(0, *options.oldKeyCount);
  if (options.oldKeyCount) {
    const auto max = static_cast<std::int64_t>(next->maxNumberOfOneTimeKeys());
    const auto target = 2 * max / 3;
    const auto missing =
        target - *options.oldKeyCount - static_cast<std::int64_t>(next->oneTimeKeys().size());
    if (missing > 0) next->generateOneTimeKeys(static_cast<std::size_t>(missing));
  }
  if (!options.unusedFallbackKey) next->generateFallbackKey();
  // What is offered is stored first, so a key the server may have taken is
  // never lost with a failed answer.
  co_await commit(next, options.updateDatabase);

  std::optional<MatrixDeviceKeys> deviceKeys;
  if (options.uploadDeviceKeys) {
    const auto identity = next->identityKeys();
    nlohmann::json keys = {
        {"user_id", transport_.userId()},
        {"device_id", deviceId_},
        {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
        {"keys",
         {{"curve25519:" + deviceId_, identity.curve25519}, {"ed25519:" + deviceId_, identity.ed25519}}},
    };
    deviceKeys = record::read<MatrixDeviceKeys>(sign(std::move(keys), *next));
  }
  auto oneTimeKeys = nlohmann::json::object();
  for (const auto& [id, key] : next->oneTimeKeys()) {
    oneTimeKeys[std::string(kSignedCurve25519) + ":" + id] = sign({{"key", key}}, *next);
  }
  auto fallbackKeys = nlohmann::json::object();
  for (const auto& [id, key] : next->unpublishedFallbackKey()) {
    fallbackKeys[std::string(kSignedCurve25519) + ":" + id] =
        sign({{"key", key}, {"fallback", true}}, *next);
  }
  if (oneTimeKeys.empty() && fallbackKeys.empty() && !options.uploadDeviceKeys) co_return true;
  if (!transport_.hasAccessToken()) co_return true;
  if (deviceId_ != transport_.deviceId()) {
    throw std::logic_error("Keys of another device are uploaded with that device, not here");
  }

  std::optional<std::int64_t> expectedCount;
  if (options.oldKeyCount) {
    expectedCount = *options.oldKeyCount + static_cast<std::int64_t>(oneTimeKeys.size());
  }
  const auto counts = co_await transport_.uploadKeys(std::move(deviceKeys), std::move(fallbackKeys),
                                                     std::move(oneTimeKeys));
  auto published = copyOfAccount();
  published->markKeysAsPublished();
  co_await commit(std::move(published), options.updateDatabase);

  if (!expectedCount) co_return true;
  const auto found = counts.find(kSignedCurve25519);
  const auto answered = found == counts.end() ? 0 : found->second;
  if (answered == *expectedCount) co_return true;
  Logs::instance().w("Key upload accepted " + std::to_string(answered) + " of " +
                     std::to_string(*expectedCount) + " one time keys");
  co_return false;
}

Future<void> OlmManager::handleDeviceOneTimeKeysCount(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> unusedFallbackKeyTypes) {
  if (!slot_->account) co_return;
  if (!oneTimeKeyUpdate_ || oneTimeKeyUpdate_->isDone()) {
    oneTimeKeyUpdate_ = runBenchmarked("handleOtkUpdate", [this, counts, unusedFallbackKeyTypes] {
                          return updateOneTimeKeys(counts, unusedFallbackKeyTypes);
                        }).share();
  }
  co_await *oneTimeKeyUpdate_;
}

Future<void> OlmManager::updateOneTimeKeys(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> unusedFallbackKeyTypes) {
  std::int64_t count = 0;
  if (counts) {
    const auto found = counts->find(kSignedCurve25519);
    if (found != counts->end()) count = found->second;
  }
  const bool fallbackUnused =
      !unusedFallbackKeyTypes ||
      std::find(unusedFallbackKeyTypes->begin(), unusedFallbackKeyTypes->end(), kSignedCurve25519) !=
          unusedFallbackKeyTypes->end();
  const auto max = static_cast<std::int64_t>(slot_->account->maxNumberOfOneTimeKeys());
  if (count > max) {
    // More keys on the server than the account holds: one of ours is
    // claimed, so the server drops keys we can no longer answer.
    const auto userId = transport_.userId();
    auto claimed = transport_.claimKeys({{userId, {{deviceId_, kSignedCurve25519}}}});
    co_await claimed;
  }
  // Compared in real numbers: an odd maximum's half is not rounded.
  const bool low = 2 * count < max;
  if (!low && fallbackUnused) co_return;
  UploadKeysOptions options;
  if (low) options.oldKeyCount = count;
  options.unusedFallbackKey = fallbackUnused;
  co_await uploadKeys(options);
}

}  // namespace matrix::encryption
