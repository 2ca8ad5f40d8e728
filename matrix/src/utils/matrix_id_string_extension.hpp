#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace matrix {

// What a reference to a user, room, alias or event names.
struct MatrixIdentifierStringExtensionResults {
  std::string primaryIdentifier;
  std::optional<std::string> secondaryIdentifier;  // as a rule an event id
  std::vector<std::string> via;                    // in order, without duplicates

  bool operator==(const MatrixIdentifierStringExtensionResults&) const = default;
};

// Operations on texts that may be Matrix identifiers: a sigil ("@" user,
// "!" room, "#" alias, "$" event, "+" group) followed by a localpart and,
// after the first ":", a server part.
struct MatrixIdExtension {
  static constexpr std::string_view validSigils = "@!#$+";
  // Links starting with this (compared in lower case) are read as permalinks.
  static constexpr std::string_view permalinkBase = "https://matrix.to/#/";

  // At most 255 characters (UTF-16 units). "@", "#" and "+" ids need a
  // non-empty server part; with `strictDomainCheck` any server part present
  // must be a host name, IPv4 or IPv6 literal with an optional port.
  static bool isValidMatrixIdStrict(std::string_view id, bool strictDomainCheck = false);

  // These three are absent unless `id` is valid (plain check).
  static std::optional<char> sigil(std::string_view id);
  static std::optional<std::string> localpart(std::string_view id);
  // Without ":" (room and event ids) this is the whole text after the sigil.
  static std::optional<std::string> domain(std::string_view id);

  // Reads a "matrix:" URI, a permalink or a bare identifier (optionally with
  // "/" and a second identifier, and a query). Absent when the text names no
  // valid identifier or its second part is not one.
  static std::optional<MatrixIdentifierStringExtensionResults> parseIdentifierIntoParts(
      std::string_view text);
};

}  // namespace matrix
