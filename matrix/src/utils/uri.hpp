#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace matrix {

// A text that is not a URI reference, or a percent escape that is not one.
class UriFormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The components of a URI reference. Path, query, fragment and user info are
// percent-encoded text; `Uri::build` escapes whatever a component may not
// hold literally and leaves valid escapes alone.
struct UriParts {
  std::string scheme;                      // empty for a relative reference
  std::optional<std::string> userInfo;
  std::optional<std::string> host;         // decoded; set when there is an authority; IPv6 without brackets
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;        // without the "?"; "" still writes the "?"
  std::optional<std::string> fragment;     // without the "#"

  bool operator==(const UriParts&) const = default;
};

// An RFC 3986 URI reference (absolute or relative) as a value, parsed and
// resolved by GLib. Components are kept percent-encoded; the accessors that
// decode say so.
class Uri {
 public:
  using QueryParameters = std::vector<std::pair<std::string, std::string>>;

  // The empty reference "".
  Uri() = default;

  // Throws UriFormatException. Spaces and non-ASCII characters are escaped,
  // invalid escapes, ports and IPv6 literals are refused.
  static Uri parse(std::string_view text);
  static std::optional<Uri> tryParse(std::string_view text);
  // Throws UriFormatException when the parts cannot form a URI (bad port,
  // scheme or IPv6 literal).
  static Uri build(UriParts parts);

  const std::string& scheme() const { return parts_.scheme; }
  bool hasScheme() const { return !parts_.scheme.empty(); }
  bool hasAuthority() const { return parts_.host.has_value(); }
  const std::optional<std::string>& userInfo() const { return parts_.userInfo; }
  // "" when there is no authority.
  const std::string& host() const;
  // Only an explicit port; no default per scheme.
  std::optional<int> port() const { return parts_.port; }
  const std::string& path() const { return parts_.path; }
  // Decoded segments; a leading "/" is skipped, an empty path has none.
  std::vector<std::string> pathSegments() const;
  bool hasQuery() const { return parts_.query.has_value(); }
  // Encoded; "" when there is none.
  const std::string& query() const;
  // Decoded form pairs ("+" is a space) in order, repeated keys kept; a pair
  // without "=" has the value "".
  QueryParameters queryParameters() const;
  std::vector<std::string> queryParameterAll(std::string_view key) const;
  // The first value of `key`.
  std::optional<std::string> queryParameter(std::string_view key) const;
  bool hasFragment() const { return parts_.fragment.has_value(); }
  const std::string& fragment() const;

  const UriParts& parts() const { return parts_; }
  bool empty() const { return parts_ == UriParts{}; }
  std::string toString() const;

  // RFC 3986 reference resolution with this URI as the base.
  Uri resolve(const Uri& reference) const;
  Uri resolve(std::string_view reference) const { return resolve(parse(reference)); }

  bool operator==(const Uri&) const = default;

  // One path segment or other URI component: everything but letters, digits
  // and - _ . ! ~ * ' ( ) is escaped, "/" included.
  static std::string encodeComponent(std::string_view text);
  // One key or value of a form-encoded query: spaces become "+", everything
  // but letters, digits and - _ . ~ is escaped.
  static std::string encodeQueryComponent(std::string_view text);
  // Throws UriFormatException on an invalid escape.
  static std::string decodeComponent(std::string_view text);
  // Like decodeComponent, and "+" is a space.
  static std::string decodeQueryComponent(std::string_view text);

  // Encoded segments joined by "/", without a leading "/".
  static std::string makePath(const std::vector<std::string>& segments);
  // "k=v&k2=v2", form-encoded.
  static std::string makeQuery(const QueryParameters& parameters);

 private:
  UriParts parts_;
};

}  // namespace matrix
