#include "app/utils/random_text.hpp"

#include <cstdint>
#include <stdexcept>

#include "matrix/encryption/utils/secure_random.hpp"

namespace tandrel::app {

std::string secureRandomText(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("Unusable alphabet");
  // Bytes from the last whole multiple of the alphabet's size up would favour its first characters.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    for (const std::uint8_t byte : matrix::secureRandomBytes(length)) {
      if (byte < limit && text.size() < length) text += alphabet[byte % alphabet.size()];
    }
  }
  return text;
}

}  // namespace tandrel::app
