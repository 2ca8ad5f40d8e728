#pragma once

// One entry of the recommended-homeserver list. The list's document names
// more about each server than the picker shows; those keys are read only to
// check their types, so that a list of another shape is refused whole.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "matrix/api/utils/record.hpp"

namespace tandrel::app {

struct PublicHomeserverData {
  // Shown and matched by the filter; an entry the app makes has only this.
  std::optional<std::string> name;
  std::optional<std::string> website;
  std::optional<std::string> description;
  std::optional<std::string> regMethod;
  // Where an account is made; the one field the connection flow reads.
  std::optional<std::string> regLink;
  std::vector<std::string> languages;
  std::vector<std::string> features;

  bool operator==(const PublicHomeserverData&) const = default;

  // An entry of this name alone.
  static PublicHomeserverData named(std::string name);
  // The entries under "public_servers", in order; fails on a value of
  // another type anywhere.
  static std::vector<PublicHomeserverData> listFromJson(const nlohmann::json& document);

  static constexpr auto fields = matrix::record::fields(
      "PublicHomeserverData", matrix::record::optional("name", &PublicHomeserverData::name),
      matrix::record::optional("website", &PublicHomeserverData::website),
      matrix::record::optional("description", &PublicHomeserverData::description),
      matrix::record::optional("reg_method", &PublicHomeserverData::regMethod),
      matrix::record::optional("reg_link", &PublicHomeserverData::regLink),
      matrix::record::defaulted("languages", &PublicHomeserverData::languages),
      matrix::record::defaulted("features", &PublicHomeserverData::features));
};

}  // namespace tandrel::app
