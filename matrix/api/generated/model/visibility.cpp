#include "matrix/api/generated/model/visibility.hpp"

namespace matrix {

std::string_view wireString(Visibility visibility) {
  switch (visibility) {
    case Visibility::private_: return "private";
    case Visibility::public_: return "public";
  }
  return "private";
}

std::string toString(Visibility visibility) {
  return "Visibility." + std::string(wireString(visibility));
}

std::optional<Visibility> visibilityFromString(std::string_view text) {
  for (auto visibility : {Visibility::private_, Visibility::public_}) {
    if (wireString(visibility) == text) return visibility;
  }
  return std::nullopt;
}

}  // namespace matrix
