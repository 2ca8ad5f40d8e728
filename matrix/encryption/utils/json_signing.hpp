#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// Canonical JSON of the object without "signatures" and "unsigned": the text
// that is signed. Throws CanonicalJsonError for a value without a canonical
// form (a fraction, an integer beyond 2^53-1, text that is not UTF-8).
std::string signingText(const nlohmann::json& object);

// True when signatures[userId]["ed25519:" + keyId] is a valid ed25519
// signature of signingText(object) by ed25519Key. Anything else gives false:
// a missing or malformed entry, a key or signature that is no base64 of the
// right length, an object without a canonical form. A refused check is
// logged, so that a peer's broken signature shows in the log. Throws
// OlmException ("NOT_INITIALISED") before the Olm library is initialised,
// which is no answer about the signature.
bool checkJsonSignature(const std::string& ed25519Key, const nlohmann::json& object, const std::string& userId,
                        const std::string& keyId);

}  // namespace matrix
