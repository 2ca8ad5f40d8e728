/*
 * Exception for failed decryption that keeps the fixed text apart from the library's, so callers
 * can compare `message()` with the constants whatever detail `what()` carries.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace matrix::encryption {

// Why an event could not be decrypted: a fixed message, and the library's
// own text where it refused.
class DecryptException : public std::runtime_error {
 public:
  static constexpr const char* kUnknownAlgorithm = "Unknown encryption algorithm.";
  static constexpr const char* kUnknownSession = "The sender has not sent us the session key.";
  static constexpr const char* kChannelCorrupted = "The secure channel with the sender was corrupted.";
  static constexpr const char* kWrongRoom = "The message was not sent for this room.";

  // The base is built before the members, so both texts are read for `what()` before being moved.
  // A library text "X" gives "Unknown encryption algorithm.: X".
  explicit DecryptException(std::string message, std::optional<std::string> libraryMessage = std::nullopt)
      : std::runtime_error(libraryMessage ? message + ": " + *libraryMessage : message),
        message_(std::move(message)),
        libraryMessage_(std::move(libraryMessage)) {}

  const std::string& message() const { return message_; }
  const std::optional<std::string>& libraryMessage() const { return libraryMessage_; }

 private:
  std::string message_;
  std::optional<std::string> libraryMessage_;
};

}  // namespace matrix::encryption
