/*
 * Builds its data in memory, the picture through GdkPixbuf and the compressed bytes through GIO's
 * zlib converter, so no file on disk is needed. The library objects sit in unique_ptrs that unref
 * them on return. A failing encoder is recorded as a gtest expectation and not thrown, so the
 * caller still gets a value back.
 */
#pragma once

// Small pictures and gzip data made in the test, for the media views.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "matrix/src/utils/bytes.hpp"

namespace tandrel::testing {

// A PNG of one colour (0xRRGGBBAA).
inline matrix::Bytes pngBytes(int width, int height, std::uint32_t rgba = 0x3366ccff) {
  // TRUE adds the alpha channel that the low byte of `rgba` fills: 0x3366ccff is red 0x33, green
  // 0x66, blue 0xcc and fully opaque.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height), g_object_unref);
  gdk_pixbuf_fill(pixbuf.get(), rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
  // Copied, since GdkPixbuf allocated `buffer` and it has to go back through g_free.
  matrix::Bytes bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

// `data` gzip-compressed.
inline matrix::Bytes gzipBytes(const matrix::Bytes& data) {
  std::unique_ptr<GZlibCompressor, decltype(&g_object_unref)> compressor(
      g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9), g_object_unref);
  // A first guess that the loop doubles when full: 3000 bytes of input start with 2524 of room.
  // The 1024 keeps it above zero for empty input, where doubling would get nowhere.
  matrix::Bytes out(data.size() / 2 + 1024);
  std::size_t inAt = 0;
  std::size_t outAt = 0;
  while (true) {
    if (outAt == out.size()) out.resize(out.size() * 2);
    gsize read = 0;
    gsize written = 0;
    // Each call passes all the input that is left, so the at-end flag holds every time; without it
    // the converter would never finish the stream.
    const auto result = g_converter_convert(G_CONVERTER(compressor.get()), data.data() + inAt, data.size() - inAt,
                                            out.data() + outAt, out.size() - outAt, G_CONVERTER_INPUT_AT_END, &read,
                                            &written, nullptr);
    inAt += read;
    outAt += written;
    if (result == G_CONVERTER_FINISHED) break;
    EXPECT_NE(result, G_CONVERTER_ERROR);
    // A failed expectation does not leave the function, so the loop has to stop itself.
    if (result == G_CONVERTER_ERROR) break;
  }
  out.resize(outAt);
  return out;
}

inline matrix::Bytes gzipText(const std::string& text) { return gzipBytes(matrix::Bytes(text.begin(), text.end())); }

// A Lottie animation of ten frames: a red square fading in.
inline std::string lottieSquare() {
  // Ten frames at ten a second play for one second; the opacity goes from 0 at frame 0 to 100 at
  // frame 9.
  return R"({"v":"5.5.2","fr":10,"ip":0,"op":10,"w":32,"h":32,"layers":[{"ty":1,"ind":1,"ip":0,"op":10,"st":0,)"
         R"("sw":32,"sh":32,"sc":"#ff0000","ks":{"o":{"a":1,"k":[{"t":0,"s":[0]},{"t":9,"s":[100]}]},)"
         R"("p":{"a":0,"k":[16,16,0]},"a":{"a":0,"k":[16,16,0]},"s":{"a":0,"k":[100,100,100]},"r":{"a":0,"k":0}}}]})";
}

}  // namespace tandrel::testing
