/*
 * Converts a passphrase description to and from JSON key by key. Algorithm, salt and iterations
 * are written as null when absent, while an absent "bits" leaves no key at all.
 */
#include "matrix/api/model/events/passphrase_info.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

namespace {
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  // Both branches are spelled as json because the conditional operator needs one common type for
  // the value and the null.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
}  // namespace

PassphraseInfo PassphraseInfo::fromJson(const nlohmann::json& json) {
  PassphraseInfo info;
  info.algorithm = tryGet<std::string>(json, "algorithm", TryGet::required);
  info.salt = tryGet<std::string>(json, "salt", TryGet::required);
  info.iterations = tryGet<std::int64_t>(json, "iterations", TryGet::required);
  info.bits = tryGet<std::int64_t>(json, "bits");
  return info;
}

nlohmann::json PassphraseInfo::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["algorithm"] = orNull(algorithm);
  json["salt"] = orNull(salt);
  json["iterations"] = orNull(iterations);
  if (bits) json["bits"] = *bits;
  return json;
}

}  // namespace matrix
