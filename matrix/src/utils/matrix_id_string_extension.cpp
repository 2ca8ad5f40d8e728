/*
 * Checks Matrix identifiers, splits them, and reads references to them in three notations. A
 * "matrix:" URI, a permalink and a bare identifier are each rewritten into a URI whose path
 * segments are complete identifiers with their sigils. The parser can then treat them alike: it
 * validates the first segment and, if present, the second, and collects the "via" parameters from
 * the query. Splitting relies on a non-empty text, so the public accessors validate before they
 * split.
 */
#include "matrix/src/utils/matrix_id_string_extension.hpp"

#include <glib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "matrix/src/utils/regex.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

namespace {

// Raw bytes so that text from peers that is not UTF-8 simply fails to match;
// "$" only at the very end.
constexpr Regex::Options kPatternOptions{.raw = true, .dollarEndOnly = true, .optimize = true};

// Tests characters and length only, which lets dotted IPv4 addresses through as well. Like the
// patterns below, it is compiled once, on first use.
const Regex& dnsNameRegExp() {
  static const Regex pattern("^[0-9A-Za-z\\-.]{1,255}$", kPatternOptions);
  return pattern;
}
// At least one digit is required, so a name that ends in ":" is rejected.
const Regex& portRegExp() {
  static const Regex pattern("^[0-9]{1,5}$", kPatternOptions);
  return pattern;
}
const Regex& ipv6RegExp() {
  static const Regex pattern("^[0-9A-Fa-f:.]{2,45}$", kPatternOptions);
  return pattern;
}

// Length as the identifier rules count it: UTF-16 code units. Bytes that are
// not UTF-8 count one each.
std::size_t utf16Units(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return text.size();
  }
  // In UTF-8, "é" has one lead byte and counts 1. An emoji that starts with 0xF0 is counted by
  // both tests and gives 2, its length as a surrogate pair.
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (byte >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}

// The bracketed form is handled first because an IPv6 address contains colons itself. "[::1]:8448"
// splits into "::1" and port "8448", while an unbracketed "::1" is cut at its first colon and
// fails, as ":1" is no port.
bool isValidServerName(std::string_view server) {
  if (server.empty()) return false;
  if (server.front() == '[') {
    const auto close = server.find(']');
    if (close == std::string_view::npos) return false;
    if (!ipv6RegExp().matches(server.substr(1, close - 1))) return false;
    const std::string_view rest = server.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && portRegExp().matches(rest.substr(1));
  }
  std::string_view host = server;
  const auto colon = server.find(':');
  if (colon != std::string_view::npos) {
    if (!portRegExp().matches(server.substr(colon + 1))) return false;
    host = server.substr(0, colon);
  }
  return dnsNameRegExp().matches(host);
}

// Both views point into the text that was split and must not outlive it. An absent server means
// there was no ":", an empty one that nothing followed it.
struct Split {
  std::string_view localpart;
  std::optional<std::string_view> server;
};

// The id must not be empty, or substr throws. Only the first ":" separates, so
// "@alice:example.org:8448" gives "alice" and "example.org:8448".
Split splitId(std::string_view id) {
  const std::string_view rest = id.substr(1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {rest, std::nullopt};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return lower;
}

// Reads the path as pairs of kind and identifier: "matrix:roomid/abc:example.org/e/xyz" becomes
// the segments "!abc:example.org" and "$xyz". The query is taken over as it is.
std::optional<Uri> matrixUri(std::string_view text) {
  auto uri = Uri::tryParse(text);
  if (!uri) return std::nullopt;
  std::vector<std::string> segments;
  try {
    const auto parts = uri->pathSegments();
    // A last segment without a partner is ignored.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
      const std::string kind = asciiLower(parts[i]);
      char sigil;
      if (kind == "u") {
        sigil = '@';
      } else if (kind == "roomid") {
        sigil = '!';
      } else if (kind == "r") {
        sigil = '#';
      } else if (kind == "e") {
        sigil = '$';
      } else {
        // An unknown kind ends the reading but keeps the pairs before it. If it comes first, the
        // path has no segments and the parser rejects the text.
        break;
      }
      segments.push_back(sigil + parts[i + 1]);
    }
  } catch (const UriFormatException&) {
    return std::nullopt;
  }
  UriParts parts;
  parts.path = Uri::makePath(segments);
  parts.query = uri->parts().query;
  return Uri::build(std::move(parts));
}

std::optional<Uri> permalinkUri(std::string_view text) {
  // Keep the text from the base's last "/" on.
  std::string_view rest = text.substr(MatrixIdExtension::permalinkBase.size() - 1);

  // An identifier up to its ":" may hold "/" and "?"; escape them so that it
  // stays one path segment. The query is passed over unchanged.
  static const Regex identifierOrQuery("(?<=/)[#!@+][^:]*:|(\\?.*$)", kPatternOptions);
  std::string escaped;
  std::size_t copied = 0;
  identifierOrQuery.forEachMatch(rest, [&](const Regex::Match& found) {
    escaped.append(rest.substr(copied, found.start() - copied));
    const std::string_view match = found.group(0);
    // Group 1 takes part only when the match is the query; otherwise the match is the front of an
    // identifier.
    if (found.matched(1)) {
      escaped.append(match);
    } else {
      for (const char c : match) {
        if (c == '/') {
          escaped += "%2F";
        } else if (c == '?') {
          escaped += "%3F";
        } else {
          escaped += c;
        }
      }
    }
    copied = found.start() + found.length();
    return true;
  });
  escaped.append(rest.substr(copied));

  std::string withHashes;
  // A raw "#" would start the URI's fragment and cut the identifier off the path.
  for (const char c : escaped) {
    if (c == '#') {
      withHashes += "%23";
    } else {
      withHashes += c;
    }
  }
  // The added "//" stands for an empty authority, so everything from the next "/" on is read as
  // path.
  return Uri::tryParse("//" + withHashes);
}

std::optional<Uri> bareUri(std::string_view text) {
  // The patterns expect a "/" before each segment, so the first identifier is given one too.
  const std::string path = "/" + std::string(text);
  static const Regex segment("/((?:[#!@+][^:]*:)?[^/?]*)(?:\\?.*$)?", kPatternOptions);
  static const Regex query("(?:/(?:[#!@+][^:]*:)?[^/?]*)*\\?(.*$)", kPatternOptions);

  // A segment may hold "/" and "?" up to its first ":". "#a/b:example.org/$ev?via=x.org" thus
  // yields "#a/b:example.org" and "$ev", with the query left out of both.
  std::vector<std::string> segments;
  segment.forEachMatch(path, [&](const Regex::Match& match) {
    segments.emplace_back(match.group(1));
    return true;
  });
  std::optional<std::string> queryText;
  query.forEachMatch(path, [&](const Regex::Match& match) {
    queryText = std::string(match.group(1));
    return false;
  });

  UriParts parts;
  parts.path = Uri::makePath(segments);
  parts.query = std::move(queryText);
  try {
    return Uri::build(std::move(parts));
  } catch (const UriFormatException&) {
    return std::nullopt;
  }
}

// Lower case serves just to recognise the prefix. The original text is passed on, since the case
// of an identifier matters.
std::optional<Uri> referenceUri(std::string_view text) {
  const std::string lower = asciiLower(text);
  if (lower.starts_with("matrix:")) return matrixUri(text);
  if (lower.starts_with(MatrixIdExtension::permalinkBase)) return permalinkUri(text);
  return bareUri(text);
}

}  // namespace

bool MatrixIdExtension::isValidMatrixIdStrict(std::string_view id, bool strictDomainCheck) {
  if (id.empty() || utf16Units(id) > 255) return false;
  const char sigil = id.front();
  if (validSigils.find(sigil) == std::string_view::npos) return false;
  const auto [localpart, server] = splitId(id);
  // Room and event ids may lack a server part, so "$abc" is valid while "@alice" is not. With the
  // strict check, a server part that is present but empty fails here as well.
  if (sigil == '!' || sigil == '$') {
    return !strictDomainCheck || !server || isValidServerName(*server);
  }
  if (!server || server->empty()) return false;
  return !strictDomainCheck || isValidServerName(*server);
}

std::optional<char> MatrixIdExtension::sigil(std::string_view id) {
  if (!isValidMatrixIdStrict(id)) return std::nullopt;
  return id.front();
}

std::optional<std::string> MatrixIdExtension::localpart(std::string_view id) {
  if (!isValidMatrixIdStrict(id)) return std::nullopt;
  return std::string(splitId(id).localpart);
}

std::optional<std::string> MatrixIdExtension::domain(std::string_view id) {
  if (!isValidMatrixIdStrict(id)) return std::nullopt;
  const auto split = splitId(id);
  return std::string(split.server ? *split.server : split.localpart);
}

std::optional<MatrixIdentifierStringExtensionResults> MatrixIdExtension::parseIdentifierIntoParts(
    std::string_view text) {
  const auto uri = referenceUri(text);
  if (!uri) return std::nullopt;
  std::vector<std::string> segments;
  Uri::QueryParameters query;
  try {
    segments = uri->pathSegments();
    query = uri->queryParameters();
  } catch (const UriFormatException&) {
    return std::nullopt;
  }
  // The segments come from foreign text, so they are checked only now, after being brought to the
  // common form. Segments after the second are ignored.
  if (segments.empty() || !isValidMatrixIdStrict(segments[0])) return std::nullopt;

  MatrixIdentifierStringExtensionResults result;
  result.primaryIdentifier = segments[0];
  if (segments.size() >= 2) {
    if (!isValidMatrixIdStrict(segments[1])) return std::nullopt;
    result.secondaryIdentifier = segments[1];
  }
  // Keeps the first occurrence of each server in order: "via=a&via=b&via=a" gives a, b. The query
  // is a local copy, so its values can be moved out.
  for (auto& [key, value] : query) {
    if (key == "via" && std::find(result.via.begin(), result.via.end(), value) == result.via.end()) {
      result.via.push_back(std::move(value));
    }
  }
  return result;
}

}  // namespace matrix
