#include "matrix/encryption/encryption.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

Encryption::Encryption(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
                       std::shared_ptr<MatrixSdkDatabase> database)
    : transport_(transport),
      rooms_(rooms),
      database_(std::move(database)),
      ourDeviceId_(transport.deviceId()),
      ssss_(transport, rooms, database_),
      olmManager_(transport, database_),
      keyManager_(transport, rooms, database_, olmManager_) {
  // Detached work must never find itself inside the transaction of whoever
  // built this object or started it.
  tandrel::async::Zone::root()->run(
      [&] { scope_ = std::make_unique<tandrel::async::CancellationScope>(); });
}

Encryption::~Encryption() = default;

void Encryption::startDetached(std::function<Future<void>()> work) {
  scope_->spawn([work = std::move(work)]() mutable -> Future<void> {
    try {
      co_await work();
    } catch (...) {
      Logs::instance().e("Error thrown in root zone", describeException(std::current_exception()));
    }
  });
}

Future<Encryption::ChosenPickleKey> Encryption::choosePickleKey() {
  ChosenPickleKey chosen;
  chosen.key.legacyText = transport_.userId();
  if (!database_->secureStorage()) {
    chosen.key.key = toPickleKey(chosen.key.legacyText);
    co_return chosen;
  }
  if (const auto stored = co_await database_->getOlmPickleKey()) {
    auto bytes = base64decodeUnpadded(*stored);
    const bool usable = bytes.size() == chosen.key.key.size();
    if (usable) std::copy(bytes.begin(), bytes.end(), chosen.key.key.begin());
    std::fill(bytes.begin(), bytes.end(), 0);
    if (!usable) throw std::runtime_error("The pickle key in the keyring is not 32 bytes");
    co_return chosen;
  }
  auto random = secureRandomBytes(chosen.key.key.size());
  std::copy(random.begin(), random.end(), chosen.key.key.begin());
  std::fill(random.begin(), random.end(), 0);
  chosen.isNew = true;
  co_return chosen;
}

Future<void> Encryption::init(std::optional<std::string> pickledOlmAccount) {
  auto chosen = co_await choosePickleKey();
  // In the keyring before any row is pickled under it: a row whose key was
  // lost could never be read again, while an old row still reads with the
  // key of the user id.
  if (chosen.isNew) {
    co_await database_->storeOlmPickleKey(encodeBase64Unpadded(chosen.key.key));
  }
  const auto restored =
      co_await olmManager_.init(std::move(pickledOlmAccount), ourDeviceId_, std::move(chosen.key));
  if (restored != OlmManager::Restored::asStored) co_await olmManager_.storeAccount();
}

Future<std::vector<ToDeviceEvent>> Encryption::handleToDeviceEvents(
    std::vector<ToDeviceEvent> events, SessionChanges& /*changes*/) {
  co_return events;
}

Future<MatrixEvent> Encryption::decryptRoomEvent(std::string roomId, MatrixEvent event, bool /*live*/,
                                                 SessionChanges& /*changes*/) {
  // Part of the answer's transaction: it sees the room keys the answer has
  // stored so far.
  co_return co_await decryptRoomEventLoaded(std::move(roomId), std::move(event));
}

Future<void> Encryption::handleDeviceLists(DeviceListsUpdate /*deviceLists*/,
                                           SessionChanges& /*changes*/) {
  co_return;
}

void Encryption::handleOneTimeKeyCounts(std::optional<std::map<std::string, std::int64_t>> counts,
                                        std::optional<std::vector<std::string>> fallbackKeyTypes,
                                        SessionChanges& changes) {
  // Nothing of a refused answer may reach the server: the upkeep (and its
  // upload, which writes the account) starts only once the answer is in.
  changes.onCommit([self = weak_from_this(), counts = std::move(counts),
                    fallbackKeyTypes = std::move(fallbackKeyTypes)]() noexcept {
    if (const auto encryption = self.lock()) {
      try {
        encryption->handleDeviceOneTimeKeysCount(counts, fallbackKeyTypes);
      } catch (...) {
        Logs::instance().e("Could not start the one-time key upkeep",
                           describeException(std::current_exception()));
      }
    }
  });
}

void Encryption::handleDeviceOneTimeKeysCount(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> fallbackKeyTypes) {
  startDetached([this, counts = std::move(counts), fallbackKeyTypes = std::move(fallbackKeyTypes)] {
    return olmManager_.handleDeviceOneTimeKeysCount(counts, fallbackKeyTypes);
  });
}

std::int64_t Encryption::maxNumberOfOneTimeKeys() const {
  return olmManager_.maxNumberOfOneTimeKeys().value_or(100);
}

}  // namespace matrix::encryption
