/*
 * Maps the thumbnail method to and from its wire text through one table.
 */
#include "matrix/api/generated/model/thumbnail_method.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// A new member needs a row here, because wire, toString and fromWire know only what this table
// lists.
constexpr auto kThumbnailMethod =
    wireEnum<ThumbnailMethod>("ThumbnailMethod", {{ThumbnailMethod::scale, "scale"}});

}  // namespace

std::string_view wire(ThumbnailMethod value) { return kThumbnailMethod.wire(value); }

std::string toString(ThumbnailMethod value) { return kThumbnailMethod.toString(value); }

template <>
std::optional<ThumbnailMethod> fromWire<ThumbnailMethod>(std::string_view text) {
  return kThumbnailMethod.fromWire(text);
}

}  // namespace matrix
