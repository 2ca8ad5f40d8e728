#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/matrix_file.hpp"

namespace matrix {

// A secret-storage key and the key check stored in its description.
struct CheckSecretStorageKeyArgs {
  Bytes key;
  std::string iv;   // base64, padding optional
  std::string mac;  // base64, padding optional
};

// Whether `key` opens the secret-storage key whose description holds `iv`
// and `mac` (algorithm "m.secret_storage.v1.aes-hmac-sha2"). A malformed iv
// gives false.
bool checkSecretStorageKeyImplementation(const CheckSecretStorageKeyArgs& args);

// The background-work interface: every heavy computation of the library goes
// through it. An operation a strategy does not override falls back to the
// inline implementation, with a debug log line saying so.
class NativeImplementations {
 public:
  virtual ~NativeImplementations() = default;

  virtual tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> shrinkImage(
      MatrixImageFileResizeArguments args);
  virtual tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> calcImageMetadata(Bytes bytes);
  virtual tandrel::async::Future<bool> checkSecretStorageKey(CheckSecretStorageKeyArgs args);
  // The attachment's plaintext, or nothing when its hash does not match.
  virtual tandrel::async::Future<std::optional<Bytes>> decryptFile(EncryptedFile file);

  // The client's default: everything inline.
  static std::shared_ptr<NativeImplementations> dummy();

 protected:
  static void logFallback(std::string_view operation);
};

// Runs every operation inline on the caller's loop.
class NativeImplementationsDummy : public NativeImplementations {
 public:
  tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> shrinkImage(
      MatrixImageFileResizeArguments args) override;
  tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> calcImageMetadata(Bytes bytes) override;
  tandrel::async::Future<bool> checkSecretStorageKey(CheckSecretStorageKeyArgs args) override;
  tandrel::async::Future<std::optional<Bytes>> decryptFile(EncryptedFile file) override;
};

// Runs each operation in a fresh, short-lived worker; the arguments are
// moved into the worker and the result comes back on the main loop.
// calcImageMetadata is not provided and falls back to inline.
class NativeImplementationsIsolate : public NativeImplementations {
 public:
  // Runs one job away from the main loop; the future completes (on the main
  // loop) when the job has returned, or fails with what it threw.
  using Runner = std::function<tandrel::async::Future<void>(std::function<void()> job)>;

  // `initHook` runs in the worker before the cryptographic operations (the
  // app initialises the Olm library there); it must be thread-safe. Without a
  // runner each job gets its own thread (runInBackground).
  explicit NativeImplementationsIsolate(std::function<void()> initHook = {}, Runner runner = {});

  tandrel::async::Future<std::optional<MatrixImageFileResizedResponse>> shrinkImage(
      MatrixImageFileResizeArguments args) override;
  tandrel::async::Future<bool> checkSecretStorageKey(CheckSecretStorageKeyArgs args) override;
  tandrel::async::Future<std::optional<Bytes>> decryptFile(EncryptedFile file) override;

 private:
  std::function<void()> initHook_;
  Runner runner_;
};

}  // namespace matrix
