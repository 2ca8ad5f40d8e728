#include "matrix/src/utils/canonical_json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace matrix {
namespace {

constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// Checks every value without recursion, so hostile nesting cannot exhaust
// the stack before it is refused.
template <typename Json>
void checkCanonical(const Json& root) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    switch (value->type()) {
      case nlohmann::json::value_t::number_float:
        throw CanonicalJsonError("Canonical JSON has no floating-point numbers, got " +
                                 value->dump());
      case nlohmann::json::value_t::number_integer: {
        const auto n = value->template get<std::int64_t>();
        if (n > kMaxSafeInteger || n < -kMaxSafeInteger) {
          throw CanonicalJsonError("Integer out of the canonical JSON range: " +
                                   std::to_string(n));
        }
        break;
      }
      case nlohmann::json::value_t::number_unsigned: {
        const auto n = value->template get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(kMaxSafeInteger)) {
          throw CanonicalJsonError("Integer out of the canonical JSON range: " +
                                   std::to_string(n));
        }
        break;
      }
      case nlohmann::json::value_t::binary:
        throw CanonicalJsonError("Canonical JSON has no binary values");
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        if (depth >= kMaxJsonNesting && !value->empty()) {
          throw CanonicalJsonError("JSON nested too deeply for canonical JSON");
        }
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string canonicalJson(const nlohmann::json& json) {
  checkCanonical(json);
  try {
    // Objects of nlohmann::json are ordered by byte-wise key comparison,
    // which for UTF-8 is code point order; dump escapes exactly '"', '\\'
    // and the control characters, with the short forms where they exist.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error& error) {
    throw CanonicalJsonError(std::string("Canonical JSON needs UTF-8 text: ") + error.what());
  }
}

std::string canonicalJson(const nlohmann::ordered_json& json) {
  checkCanonical(json);
  // Converting re-sorts every object by key.
  return canonicalJson(nlohmann::json(json));
}

}  // namespace matrix
