/*
 * Draws random bytes from OpenSSL in chunks and hands the buffer back only after each chunk
 * succeeded.
 */
#include "matrix/encryption/utils/secure_random.hpp"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "matrix/encryption/utils/openssl_exception.hpp"

namespace matrix {

Bytes secureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  // RAND_bytes takes an int length.
  for (std::size_t done = 0; done < count;) {
    const auto step = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(bytes.data() + done, static_cast<int>(step)) != 1) {
      // Empties this thread's OpenSSL error queue, so a later libcrypto call does not find this
      // failure there.
      ERR_clear_error();
      throw OpenSslException("RAND_bytes");
    }
    done += step;
  }
  return bytes;
}

}  // namespace matrix
