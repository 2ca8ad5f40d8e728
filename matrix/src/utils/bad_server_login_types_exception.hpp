#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace matrix {

// The server offers login types, none of which this client can use.
class BadServerLoginTypesException : public std::runtime_error {
 public:
  // `serverLoginTypes` in the order the server listed them, without repeats.
  BadServerLoginTypesException(std::vector<std::string> serverLoginTypes,
                               std::set<std::string> supportedLoginTypes)
      : std::runtime_error("Server supports the Login Types: " + setText(serverLoginTypes) +
                           " but this application is only compatible with " +
                           setText(supportedLoginTypes) + "."),
        serverLoginTypes(std::move(serverLoginTypes)),
        supportedLoginTypes(std::move(supportedLoginTypes)) {}

  const std::vector<std::string> serverLoginTypes;
  const std::set<std::string> supportedLoginTypes;

  // "{a, b}".
  template <class C>
  static std::string setText(const C& values) {
    std::string text = "{";
    for (const auto& value : values) {
      if (text.size() > 1) text += ", ";
      text += value;
    }
    return text + "}";
  }
};

}  // namespace matrix
