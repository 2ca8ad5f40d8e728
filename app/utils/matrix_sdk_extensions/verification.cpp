/*
 * Adapts the library's key verification to the interface the pages use. Calls go straight to the
 * shared library object, so its state is read afresh each time; the emojis are copied into the
 * seam's own struct. Changes travel the other way, through one callback slot on that object, which
 * the adapter fills when made and empties when destroyed.
 */
#include "app/utils/matrix_sdk_extensions/verification.hpp"

#include <utility>

#include "matrix/encryption/key_verification.hpp"

namespace tandrel::app {
namespace {

// The library's verification behind the pages' seam. Its update callback
// is the seam's while this lives.
class LibraryVerification final : public Verification {
 public:
  explicit LibraryVerification(std::shared_ptr<matrix::encryption::KeyVerification> inner)
      : inner_(std::move(inner)) {
    // Captures a bare `this`, so the slot must be emptied before the adapter goes. The seam's own
    // onUpdate is looked up at each call, which lets a page set or swap it later.
    inner_->onUpdate = [this] {
      if (onUpdate) onUpdate();
    };
  }
  // Other owners may keep the library object alive longer than this adapter.
  ~LibraryVerification() override { inner_->onUpdate = nullptr; }

  VerificationState state() const override { return inner_->state(); }
  std::string userId() const override { return inner_->userId(); }
  std::vector<std::string> sasTypes() const override { return inner_->sasTypes(); }
  std::vector<SasEmoji> sasEmojis() const override {
    std::vector<SasEmoji> emojis;
    for (const auto& emoji : inner_->sasEmojis()) emojis.push_back({emoji.number, emoji.emoji(), emoji.name()});
    return emojis;
  }
  std::vector<int> sasNumbers() const override { return inner_->sasNumbers(); }
  std::optional<std::string> canceledCode() const override { return inner_->cancelCode(); }
  std::optional<std::string> canceledReason() const override { return inner_->cancelReason(); }

  async::Future<void> acceptVerification() override { return inner_->acceptVerification(); }
  async::Future<void> rejectVerification() override { return inner_->rejectVerification(); }
  async::Future<void> acceptSas() override { return inner_->acceptSas(); }
  async::Future<void> rejectSas() override { return inner_->rejectSas(); }
  async::Future<void> openSSSS(std::optional<std::string> keyOrPassphrase, bool skip) override {
    return inner_->openSSSS(std::move(keyOrPassphrase), skip);
  }
  async::Future<void> cancel(std::string code) override { return inner_->cancel(std::move(code)); }

 private:
  std::shared_ptr<matrix::encryption::KeyVerification> inner_;
};

}  // namespace

std::shared_ptr<Verification> verificationOf(std::shared_ptr<matrix::encryption::KeyVerification> verification) {
  return std::make_shared<LibraryVerification>(std::move(verification));
}

}  // namespace tandrel::app
