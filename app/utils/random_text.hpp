#pragma once

// Texts from the system's secure random source, for values a stranger must
// not guess (a sign-in's nonce, a password reset's client secret).

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::app {

// [0-9a-zA-Z.=_-]: what a Matrix client secret may hold.
inline constexpr std::string_view kClientSecretAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.=_-";

// `length` characters of `alphabet`, each equally likely (at most 256).
std::string secureRandomText(std::size_t length, std::string_view alphabet = kClientSecretAlphabet);

}  // namespace tandrel::app
