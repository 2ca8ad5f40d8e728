#pragma once

// Turning answer bodies into text and JSON.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace matrix {

// The bytes as UTF-8 text, or nothing when they are not strictly valid UTF-8
// (no overlong forms, no surrogates; a NUL character is valid).
std::optional<std::string> tryDecodeUtf8(const Bytes& bytes);
// As above; FormatException when the bytes are not valid UTF-8.
std::string decodeUtf8(const Bytes& bytes);
// As above, with each byte that starts no valid sequence read as U+FFFD: one
// odd byte in a string of one event must not cost the whole answer.
std::string decodeUtf8Leniently(const Bytes& bytes);

// The body decoded by the charset of the answer's content type: none counts
// as "application/octet-stream", "application/json" without a charset is
// UTF-8, UTF-8, ISO-8859-1 and US-ASCII are known by their usual names and
// anything else is ISO-8859-1. Strict: FormatException when the bytes do not
// fit the charset. Then the raw bytes are preferred when they are valid UTF-8.
std::string decodeAnswerText(const HttpResponse& answer);

// FormatException when the text is not JSON or nests too deeply (parseJson).
nlohmann::json parseJsonText(const std::string& text);

}  // namespace matrix
