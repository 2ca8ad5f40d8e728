/*
 * Turns an answer's raw bytes into UTF-8 text, and text into JSON. An answer's content type first
 * settles one of three charsets, and the body must pass a strict decoding under it; only then is
 * the same body tried as UTF-8, which wins when it is valid. The strict and the lenient UTF-8
 * decoders both start from one validity check, so text that passes it comes out unchanged from
 * either.
 */
#include "matrix/api/utils/answer_text.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <array>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"

namespace matrix {
namespace {

enum class Charset { utf8, latin1, ascii };

Charset charsetByName(std::string name) {
  for (auto& c : name) c = g_ascii_tolower(c);
  static constexpr std::array<std::string_view, 3> kUtf8 = {"utf-8", "utf8", "csutf8"};
  static constexpr std::array<std::string_view, 12> kAscii = {
      "us-ascii", "ascii", "us", "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986",
      "iso_646.irv:1991", "iso646-us", "ibm367", "cp367", "csascii", "646"};
  for (auto known : kUtf8) {
    if (name == known) return Charset::utf8;
  }
  for (auto known : kAscii) {
    if (name == known) return Charset::ascii;
  }
  return Charset::latin1;  // its own names, and every charset we do not know
}

// An explicit charset parameter outranks the media type. Without one, "Application/JSON ; x=1" is
// cut at the semicolon, lowercased and stripped to "application/json", which gives UTF-8.
Charset charsetOf(const HttpResponse& answer) {
  const std::string contentType =
      answer.headers.get("content-type").value_or("application/octet-stream");
  GHashTable* params = soup_header_parse_semi_param_list(contentType.c_str());
  std::optional<std::string> charset;
  if (auto* value = static_cast<const char*>(g_hash_table_lookup(params, "charset"))) {
    // Copied because the table owns the value and is freed below.
    charset = value;
  }
  soup_header_free_param_list(params);
  if (charset) return charsetByName(*charset);

  std::string mediaType = contentType.substr(0, contentType.find(';'));
  // g_strstrip works in place and returns the pointer it was given, so freeing `stripped` frees
  // the lowercased copy.
  char* stripped = g_strstrip(g_ascii_strdown(mediaType.c_str(), -1));
  mediaType = stripped;
  g_free(stripped);
  return mediaType == "application/json" ? Charset::utf8 : Charset::latin1;
}

std::string latin1ToUtf8(const Bytes& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const auto byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes 0xC3
      // 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> tryDecodeUtf8(const Bytes& bytes) {
  // GLib refuses NUL bytes inside a length-bounded check; they are valid UTF-8.
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = start;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    // Each run between NULs is checked alone; an empty run, as between two adjacent NULs, needs no
    // check.
    if (end > start && !g_utf8_validate_len(data + start, end - start, nullptr)) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(data, bytes.size());
}

std::string decodeUtf8(const Bytes& bytes) {
  auto text = tryDecodeUtf8(bytes);
  if (!text) throw FormatException("Invalid UTF-8 byte sequence");
  return std::move(*text);
}

std::string decodeUtf8Leniently(const Bytes& bytes) {
  if (auto text = tryDecodeUtf8(bytes)) return std::move(*text);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == 0) {
      text.push_back('\0');
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    const char* invalid = nullptr;
    if (g_utf8_validate_len(data + at, end - at, &invalid)) {
      text.append(data + at, end - at);
      at = end;
      continue;
    }
    const auto valid = static_cast<std::size_t>(invalid - (data + at));
    text.append(data + at, valid);
    text.append(kReplacement);
    // Only the one offending byte is passed over, and the scan resumes right after it. So 'a',
    // 0xE2, 0x82, 'b' gives 'a', two replacement characters and 'b'.
    at += valid + 1;
  }
  return text;
}

std::string decodeAnswerText(const HttpResponse& answer) {
  std::string byCharset;
  switch (charsetOf(answer)) {
    case Charset::utf8:
      byCharset = decodeUtf8(answer.body);
      break;
    case Charset::ascii:
      for (const auto byte : answer.body) {
        if (byte > 0x7F) throw FormatException("Invalid value in input: " + std::to_string(byte));
      }
      byCharset = toText(answer.body);
      break;
    case Charset::latin1:
      byCharset = latin1ToUtf8(answer.body);
      break;
  }
  // Bytes that passed as UTF-8 or US-ASCII are valid UTF-8 anyway, so this changes the result only
  // for ISO-8859-1: 0xC3 0xA9 becomes one character instead of two. `byCharset` is returned only
  // for ISO-8859-1 bodies that are not valid UTF-8.
  if (auto utf8 = tryDecodeUtf8(answer.body)) return std::move(*utf8);
  return byCharset;
}

nlohmann::json parseJsonText(const std::string& text) {
  auto json = parseJson(text);
  if (text.size() >= kLargeAnswerBytes) releaseFreedMemorySoon();
  return json;
}

}  // namespace matrix
