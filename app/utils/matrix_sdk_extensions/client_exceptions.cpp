/*
 * Builds the message for a login-type mismatch, listing what the server and the app support.
 */
#include "app/utils/matrix_sdk_extensions/client_exceptions.hpp"

namespace matrix {

BadServerLoginTypesException::BadServerLoginTypesException(std::vector<std::string> serverLoginTypes,
                                                           std::vector<std::string> supportedLoginTypes)
    : serverLoginTypes_(std::move(serverLoginTypes)), supportedLoginTypes_(std::move(supportedLoginTypes)) {
  // Reads the members because the parameters have already been moved from.
  what_ = "Server supports the Login Types: " + setText(serverLoginTypes_) +
          " but this application is only compatible with " + setText(supportedLoginTypes_) + ".";
}

std::string BadServerLoginTypesException::setText(const std::vector<std::string>& set) {
  std::string text = "{";
  for (std::size_t i = 0; i < set.size(); ++i) {
    // No separator before the first entry: a and b give {a, b}, an empty list {}.
    if (i) text += ", ";
    text += set[i];
  }
  return text + "}";
}

}  // namespace matrix
