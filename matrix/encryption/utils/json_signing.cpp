/*
 * Checks Ed25519 signatures on JSON objects. The signed text is the canonical form of the object
 * without its "signatures" and "unsigned" fields, and the signature is looked up by user and key
 * id inside the object itself. Wrong shapes and failed checks give false, whereas an uninitialised
 * Olm library throws.
 */
#include "matrix/encryption/utils/json_signing.hpp"

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/keys.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/utils/canonical_json.hpp"

namespace matrix {

// For {"b":1,"signatures":{},"a":2} the text is {"a":2,"b":1}.
std::string signingText(const nlohmann::json& object) {
  if (!object.is_object()) return canonicalJson(object);
  // Copies only the fields that are signed, never the signatures themselves.
  auto signable = nlohmann::json::object();
  for (const auto& [name, value] : object.items()) {
    if (name != "signatures" && name != "unsigned") signable[name] = value;
  }
  return canonicalJson(signable);
}

bool checkJsonSignature(const std::string& ed25519Key, const nlohmann::json& object, const std::string& userId,
                        const std::string& keyId) {
  // Stands outside the try block, so it reaches the caller instead of being taken for a bad
  // signature.
  if (!olm::olmLibraryInitialised()) throw olm::OlmException("checkJsonSignature", "NOT_INITIALISED");
  if (!object.is_object()) return false;
  const auto signatures = object.find("signatures");
  if (signatures == object.end() || !signatures->is_object()) return false;
  const auto ofUser = signatures->find(userId);
  if (ofUser == signatures->end() || !ofUser->is_object()) return false;
  const auto signature = ofUser->find("ed25519:" + keyId);
  if (signature == ofUser->end() || !signature->is_string()) return false;
  try {
    // True is returned only if nothing here throws; a malformed key or signature ends as a logged
    // false.
    const auto key = olm::Ed25519PublicKey::fromBase64(ed25519Key);
    key.verify(signingText(object), olm::Ed25519Signature::fromBase64(signature->get_ref<const std::string&>()));
    return true;
  } catch (const olm::OlmException& e) {
    Logs::instance().w("[LibOlm] Signature check failed", e.what());
  } catch (const CanonicalJsonError& e) {
    Logs::instance().w("[LibOlm] Signature check failed", e.what());
  }
  return false;
}

}  // namespace matrix
