#pragma once

// One interactive verification between two devices, as the chat-backup page
// and the key-verification dialog drive it: its state, the short
// authentication string to compare, and the steps the user takes. The
// protocol itself (requests, SAS, MACs, signing) is the encryption's; this
// is the one seam the app's pages reach it through.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/encryption/key_verification.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

using VerificationState = matrix::encryption::KeyVerificationState;

// One emoji of the short authentication string: its number in the Matrix
// table (0-63), the character and its English name.
struct SasEmoji {
  int number = 0;
  std::string emoji;
  std::string name;
};

class Verification {
 public:
  virtual ~Verification() = default;

  virtual VerificationState state() const = 0;
  // The user on the other side.
  virtual std::string userId() const = 0;
  // The agreed types: "emoji" and/or "decimal".
  virtual std::vector<std::string> sasTypes() const = 0;
  virtual std::vector<SasEmoji> sasEmojis() const = 0;
  virtual std::vector<int> sasNumbers() const = 0;
  // Of a cancelled verification; a cancel on this side knows its code only.
  virtual std::optional<std::string> canceledCode() const = 0;
  virtual std::optional<std::string> canceledReason() const = 0;

  virtual async::Future<void> acceptVerification() = 0;
  // Cancels with "m.user" unless already done.
  virtual async::Future<void> rejectVerification() = 0;
  virtual async::Future<void> acceptSas() = 0;
  // Cancels with "m.mismatched_sas".
  virtual async::Future<void> rejectSas() = 0;
  // Unlocks secret storage with the text (failing when it does not fit),
  // or skips that, and goes on with the pending step.
  virtual async::Future<void> openSSSS(std::optional<std::string> keyOrPassphrase, bool skip) = 0;
  virtual async::Future<void> cancel(std::string code = "m.unknown") = 0;

  // Called on every change of state; callers may replace, restore or clear
  // it.
  std::function<void()> onUpdate;
};

// The encryption's verification as the pages drive it; it takes over the
// verification's update callback while it lives.
std::shared_ptr<Verification> verificationOf(std::shared_ptr<matrix::encryption::KeyVerification> verification);

}  // namespace tandrel::app
