/*
 * Maps history visibility to its wire strings and back through one constant table, so both
 * directions stay in step when a row changes.
 */
#include "matrix/api/generated/model/history_visibility.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// Only worldReadable needs a separate name, as its wire string "world_readable" is spelled
// differently; the other rows use one text for both.
constexpr auto kHistoryVisibility = wireEnum<HistoryVisibility>(
    "HistoryVisibility", {{HistoryVisibility::invited, "invited"},
                          {HistoryVisibility::joined, "joined"},
                          {HistoryVisibility::shared, "shared"},
                          {HistoryVisibility::worldReadable, "world_readable", "worldReadable"}});

}  // namespace

std::string_view wire(HistoryVisibility value) { return kHistoryVisibility.wire(value); }

std::string toString(HistoryVisibility value) { return kHistoryVisibility.toString(value); }

template <>
std::optional<HistoryVisibility> fromWire<HistoryVisibility>(std::string_view text) {
  return kHistoryVisibility.fromWire(text);
}

}  // namespace matrix
