#pragma once

// Failures the client library raises that the app tells apart by type, as
// the app knows them until the library defines its own: each moves to the
// library's header once the library raises it.

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace matrix {

// A sync request that ended without a server answer.
class SyncConnectionException : public std::exception {
 public:
  const char* what() const noexcept override { return "SyncConnectionException"; }
};

// A recovery key or passphrase that does not open the secret-storage key.
class InvalidPassphraseException : public std::exception {
 public:
  const char* what() const noexcept override { return "InvalidPassphraseException"; }
};

// The homeserver offers no login type this client supports. The sets keep
// the order in which they were given.
class BadServerLoginTypesException : public std::exception {
 public:
  BadServerLoginTypesException(std::vector<std::string> serverLoginTypes,
                               std::vector<std::string> supportedLoginTypes);

  const std::vector<std::string>& serverLoginTypes() const { return serverLoginTypes_; }
  const std::vector<std::string>& supportedLoginTypes() const { return supportedLoginTypes_; }
  // A set written as its elements joined by ", " inside braces: "{a, b}".
  static std::string setText(const std::vector<std::string>& set);

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::vector<std::string> serverLoginTypes_;
  std::vector<std::string> supportedLoginTypes_;
  std::string what_;
};

}  // namespace matrix
