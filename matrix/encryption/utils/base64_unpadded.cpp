/*
 * Turns bytes into base64 and back through GLib. The encoders build on one another: the padded
 * text is made first, then stripped of "=", then moved to the URL-safe letters. Decoding goes the
 * other way, restoring the padding and checking the text before GLib reads it.
 */
#include "matrix/encryption/utils/base64_unpadded.hpp"

#include <algorithm>
#include <memory>

#include <glib.h>
#include <openssl/crypto.h>

#include "matrix/api/utils/format_exception.hpp"

namespace matrix {
namespace {

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};

// For an empty text or one of "=" alone the search gives npos, and npos + 1 wraps to 0, so
// everything is erased.
void stripPadding(std::string& text) { text.erase(text.find_last_not_of('=') + 1); }

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// Keys pass through here: GLib's buffers are wiped before they are freed.
std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<gchar, GFree> text(g_base64_encode(bytes.data(), bytes.size()));
  std::string result(text.get());
  OPENSSL_cleanse(text.get(), result.size());
  return result;
}

std::string encodeBase64Unpadded(std::span<const std::uint8_t> bytes) {
  auto text = encodeBase64(bytes);
  stripPadding(text);
  return text;
}

std::string encodeBase64UrlUnpadded(std::span<const std::uint8_t> bytes) {
  auto text = encodeBase64Unpadded(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

Bytes base64decodeUnpadded(std::string_view text) {
  std::string padded(text);
  // 43 characters get one "=", 44 get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  // GLib's decoder skips whatever is not base64 instead of failing, so the
  // text is checked here first.
  const auto letters = padded.find_last_not_of('=') + 1;
  // A length of 4n + 1 can't be base64: 5 characters would get three "=", which this limit
  // rejects.
  if (padded.size() - letters > 2 ||
      !std::all_of(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(letters), isBase64Letter)) {
    throw FormatException("Invalid base64 text");
  }
  if (padded.empty()) return {};
  gsize length = 0;
  std::unique_ptr<guchar, GFree> bytes(g_base64_decode(padded.c_str(), &length));
  Bytes result(bytes.get(), bytes.get() + length);
  OPENSSL_cleanse(bytes.get(), length);
  OPENSSL_cleanse(padded.data(), padded.size());
  return result;
}

}  // namespace matrix
