/*
 * Splits, builds, resolves and escapes URI references, leaving the grammar to GLib. parse() stores
 * the components, and compose() turns them back into text for toString(), resolve() and build().
 * build() escapes its parts first and then sends the composed text through parse(), so its results
 * pass the same checks as parsed text. Path segments and query pairs are decoded anew on each
 * call, and GLib's errors surface as UriFormatException.
 */
#include "matrix/src/utils/uri.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace matrix {

namespace {

// Strings allocated by GLib have to go back through g_free, not delete.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Takes ownership of the text, copies it and frees it. Null becomes nullopt, which keeps an absent
// component apart from an empty one: "a" has no query, "a?" has the query "".
std::optional<std::string> takeString(char* text) {
  if (text == nullptr) return std::nullopt;
  GCharPtr owned(text);
  return std::string(owned.get());
}

[[noreturn]] void throwGError(GError* error) {
  // Copied first, since g_clear_error frees the message together with the error.
  std::string message = error != nullptr ? error->message : "Invalid URI";
  g_clear_error(&error);
  throw UriFormatException(message);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Escapes every byte that the component may not hold literally; valid
// escapes stay as they are unless the text is already decoded.
std::string escapeInvalid(std::string_view text, std::string_view alsoAllowed,
                          bool decoded = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "%41%zz" becomes "%41%25zz": the first escape is kept, the second is not hex. A cut-off "%4"
    // becomes "%254". With `decoded` set, even "%41" is plain text and becomes "%2541".
    const bool validEscape =
        !decoded && c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (validEscape || isUnreserved(c) || isSubDelim(c) ||
        (c != '\0' && alsoAllowed.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      // A plain char may be signed; without the cast, bytes from 0x80 up could give a negative
      // index into kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string compose(const UriParts& parts) {
  std::string text;
  if (!parts.scheme.empty()) text += parts.scheme + ":";
  // The presence of a host, even an empty one, decides whether "//" is written. User info and port
  // are dropped without it, which is why build() fills in an empty host for them.
  if (parts.host) {
    text += "//";
    if (parts.userInfo) text += *parts.userInfo + "@";
    // The port is held separately, so a colon here can only belong to an IPv6 address.
    // "fe80::1%eth0" is written as "[fe80::1%25eth0]".
    if (parts.host->find(':') != std::string::npos) {
      // IPv6 literal; a zone id's "%" is escaped inside the brackets.
      text += "[" + escapeInvalid(*parts.host, ":", true) + "]";
    } else {
      text += escapeInvalid(*parts.host, "", true);
    }
    if (parts.port) text += ":" + std::to_string(*parts.port);
  }
  text += parts.path;
  if (parts.query) text += "?" + *parts.query;
  if (parts.fragment) text += "#" + *parts.fragment;
  return text;
}

bool isScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme.front())) return false;
  for (const char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The accessors return references, so an absent component needs an empty string that outlives the
// call.
const std::string kEmpty;

}  // namespace

Uri Uri::parse(std::string_view text) {
  // GLib reads a C string and would silently ignore everything after the NUL.
  if (text.find('\0') != std::string_view::npos) {
    throw UriFormatException("Invalid URI: it contains a NUL character");
  }
  // A string_view need not end in a NUL, so GLib gets a terminated copy.
  const std::string terminated(text);
  char* scheme = nullptr;
  char* userInfo = nullptr;
  char* host = nullptr;
  int port = -1;
  char* path = nullptr;
  char* query = nullptr;
  char* fragment = nullptr;
  GError* error = nullptr;
  // The flag keeps user info, path, query and fragment percent-encoded; the host comes back
  // decoded, so compose() has to escape it again.
  if (!g_uri_split(terminated.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userInfo, &host, &port,
                   &path, &query, &fragment, &error)) {
    throwGError(error);
  }
  Uri uri;
  uri.parts_.scheme = takeString(scheme).value_or("");
  uri.parts_.userInfo = takeString(userInfo);
  uri.parts_.host = takeString(host);
  // GLib reports a missing port as -1.
  if (port >= 0) uri.parts_.port = port;
  uri.parts_.path = takeString(path).value_or("");
  uri.parts_.query = takeString(query);
  uri.parts_.fragment = takeString(fragment);
  return uri;
}

std::optional<Uri> Uri::tryParse(std::string_view text) {
  try {
    return parse(text);
  } catch (const UriFormatException&) {
    return std::nullopt;
  }
}

Uri Uri::build(UriParts parts) {
  if (!parts.scheme.empty() && !isScheme(parts.scheme)) {
    throw UriFormatException("Invalid URI scheme: " + parts.scheme);
  }
  if (parts.port && (*parts.port < 0 || *parts.port > 65535)) {
    throw UriFormatException("URI port out of range: " + std::to_string(*parts.port));
  }
  // A port or user info can only stand in an authority, so either one forces an empty host.
  if (parts.port && !parts.host) parts.host = "";
  if (parts.userInfo && !parts.host) parts.host = "";
  // "@" is not allowed through, as it would end the user info early: "a@b" becomes "a%40b".
  if (parts.userInfo) parts.userInfo = escapeInvalid(*parts.userInfo, ":");

  // "?" and "#" are escaped here, otherwise they would start a query or fragment in the composed
  // text.
  std::string path = escapeInvalid(parts.path, ":@/");
  // Without the slash, host "h" and path "a" would run together as "//ha". In the other branch, a
  // path of "//a" would read back as host "a".
  if (parts.host && !path.empty() && path.front() != '/') {
    path.insert(path.begin(), '/');
  } else if (!parts.host && path.starts_with("//")) {
    throw UriFormatException("A URI path without a host cannot begin with \"//\"");
  }
  if (parts.scheme.empty() && !parts.host) {
    // A colon in the first segment of a relative path would read as a scheme.
    const auto segmentEnd = std::min(path.find('/'), path.size());
    std::string first;
    for (const char c : std::string_view(path).substr(0, segmentEnd)) {
      first += c == ':' ? std::string("%3A") : std::string(1, c);
    }
    path = first + path.substr(segmentEnd);
  }
  parts.path = std::move(path);
  if (parts.query) parts.query = escapeInvalid(*parts.query, ":@/?");
  if (parts.fragment) parts.fragment = escapeInvalid(*parts.fragment, ":@/?");
  // Parsing the result lets GLib refuse what was not checked above, such as a bad IPv6 literal.
  return parse(compose(parts));
}

const std::string& Uri::host() const { return parts_.host ? *parts_.host : kEmpty; }
const std::string& Uri::query() const { return parts_.query ? *parts_.query : kEmpty; }
const std::string& Uri::fragment() const { return parts_.fragment ? *parts_.fragment : kEmpty; }

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c/" gives "a/b",
// "c" and "". The trailing slash yields that last empty segment, while "/" alone gives none.
std::vector<std::string> Uri::pathSegments() const {
  std::string_view path = parts_.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(decodeComponent(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Splits on "&" and the first "=" before decoding, so escaped separators stay data. "a=1&&b=x=y&c"
// gives (a, 1), (b, x=y) and (c, ""); the empty pair is skipped.
Uri::QueryParameters Uri::queryParameters() const {
  QueryParameters parameters;
  std::string_view query = this->query();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        parameters.emplace_back(decodeQueryComponent(pair), "");
      } else {
        parameters.emplace_back(decodeQueryComponent(pair.substr(0, eq)),
                                decodeQueryComponent(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parameters;
}

std::vector<std::string> Uri::queryParameterAll(std::string_view key) const {
  std::vector<std::string> values;
  // The list is a temporary made for this call, so its values can be moved out. `key` is compared
  // with decoded names.
  for (auto& [k, v] : queryParameters()) {
    if (k == key) values.push_back(std::move(v));
  }
  return values;
}

std::optional<std::string> Uri::queryParameter(std::string_view key) const {
  for (auto& [k, v] : queryParameters()) {
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

std::string Uri::toString() const { return compose(parts_); }

Uri Uri::resolve(const Uri& reference) const {
  // GLib resolves only against an absolute base; a relative base borrows a
  // placeholder scheme that is dropped again.
  static constexpr std::string_view kPlaceholder = "x-tandrel-relative-base";
  Uri base = *this;
  const bool borrowed = !base.hasScheme();
  if (borrowed) base.parts_.scheme = kPlaceholder;
  GError* error = nullptr;
  char* resolved = g_uri_resolve_relative(base.toString().c_str(), reference.toString().c_str(),
                                          G_URI_FLAGS_ENCODED, &error);
  if (resolved == nullptr) throwGError(error);
  Uri result = parse(*takeString(resolved));
  // Base "/a/b" with reference "c" resolves to the placeholder scheme plus "/a/c", and only the
  // scheme is removed. A reference with a scheme of its own keeps it.
  if (borrowed && result.parts_.scheme == kPlaceholder) result.parts_.scheme.clear();
  return result;
}

namespace {

// GLib's escaping, which would stop at a NUL byte.
std::string escapeBytes(std::string_view text, const char* allowed) {
  std::string out;
  for (;;) {
    const auto at = text.find('\0');
    const auto piece = text.substr(0, at);
    GCharPtr escaped(
        g_uri_escape_bytes(reinterpret_cast<const guint8*>(piece.data()), piece.size(), allowed));
    out += escaped.get();
    if (at == std::string_view::npos) break;
    out += "%00";
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

std::string Uri::encodeComponent(std::string_view text) {
  return escapeBytes(text, "!*'()");
}

// Spaces are cut out before escaping and a literal plus is escaped, so the two stay distinct: "a
// b+c" becomes "a+b%2Bc".
std::string Uri::encodeQueryComponent(std::string_view text) {
  std::string out;
  for (;;) {
    const auto space = text.find(' ');
    out += escapeBytes(text.substr(0, space), nullptr);
    if (space == std::string_view::npos) break;
    out += '+';
    text.remove_prefix(space + 1);
  }
  return out;
}

std::string Uri::decodeComponent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  GError* error = nullptr;
  // The bytes variant takes a length, as the view may not be terminated, and lets "%00" decode to
  // a NUL inside the result.
  GBytes* bytes = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr,
                                       &error);
  if (bytes == nullptr) throwGError(error);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // g_bytes_get_data may return null for empty data, from which a string must not be built. The
  // copy is made before the unref releases the bytes.
  std::string decoded(data == nullptr ? "" : std::string(data, size));
  g_bytes_unref(bytes);
  return decoded;
}

std::string Uri::decodeQueryComponent(std::string_view text) {
  std::string plain(text);
  // Has to happen before unescaping, or a plus decoded from "%2B" would turn into a space too.
  for (char& c : plain) {
    if (c == '+') c = ' ';
  }
  return decodeComponent(plain);
}

// Escaping each segment by itself keeps its slashes apart from the separators: {"a/b", "c"} gives
// "a%2Fb/c", which pathSegments() reads back unchanged.
std::string Uri::makePath(const std::vector<std::string>& segments) {
  std::string path;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += encodeComponent(segments[i]);
  }
  return path;
}

std::string Uri::makeQuery(const QueryParameters& parameters) {
  std::string query;
  for (const auto& [key, value] : parameters) {
    // Works as the separator test because each pair writes at least "=", even with an empty key
    // and value.
    if (!query.empty()) query += '&';
    query += encodeQueryComponent(key) + "=" + encodeQueryComponent(value);
  }
  return query;
}

}  // namespace matrix
