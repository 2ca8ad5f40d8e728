/*
 * Inflates a gzip buffer in memory with GLib's zlib converter, growing the output chunk by chunk
 * until the stream finishes, fails or passes the limit.
 */
#include "app/utils/gzip_inflate.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tandrel::app {

bool looksLikeGzip(const matrix::Bytes& bytes) { return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B; }

matrix::Bytes inflateGzip(const matrix::Bytes& bytes, std::size_t limit) {
  std::unique_ptr<GZlibDecompressor, decltype(&g_object_unref)> decompressor(
      g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP), g_object_unref);
  auto* converter = G_CONVERTER(decompressor.get());
  matrix::Bytes out;
  std::size_t consumed = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  while (true) {
    const std::size_t start = out.size();
    // At most one byte past the limit: enough to know it was passed.
    const std::size_t room = std::min(kChunk, limit + 1 - start);
    // With a limit of 100,000 the first round offers 65,536 bytes and the second 34,465; if both
    // fill up, the size is 100,001 and the check below throws.
    out.resize(start + room);
    gsize read = 0;
    gsize written = 0;
    GError* error = nullptr;
    const auto result = g_converter_convert(converter, bytes.data() + consumed, bytes.size() - consumed,
                                            out.data() + start, room, G_CONVERTER_INPUT_AT_END, &read, &written,
                                            &error);
    consumed += read;
    // Cuts the part the converter left unfilled, so the next round appends right behind real data.
    out.resize(start + written);
    if (result == G_CONVERTER_ERROR) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("The data is no complete gzip data: " + message);
    }
    // Tested before the finished case, so a stream that ends exactly one byte past the limit is
    // still refused.
    if (out.size() > limit) throw GzipTooLargeException();
    if (result == G_CONVERTER_FINISHED) return out;
    if (read == 0 && written == 0) throw std::runtime_error("The gzip data ends early");
  }
}

}  // namespace tandrel::app
