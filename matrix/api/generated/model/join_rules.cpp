/*
 * Translates join rules between enum members and wire strings, with writing, printing and reading
 * all served by the same table.
 */
#include "matrix/api/generated/model/join_rules.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// The trailing underscores exist because public and private are C++ keywords; the table leaves
// them out, so public_ is written as "public".
constexpr auto kJoinRules = wireEnum<JoinRules>(
    "JoinRules", {{JoinRules::public_, "public"},
                  {JoinRules::knock, "knock"},
                  {JoinRules::invite, "invite"},
                  {JoinRules::private_, "private"},
                  {JoinRules::restricted, "restricted"},
                  {JoinRules::knockRestricted, "knock_restricted", "knockRestricted"}});

}  // namespace

std::string_view wire(JoinRules value) { return kJoinRules.wire(value); }

std::string toString(JoinRules value) { return kJoinRules.toString(value); }

template <>
std::optional<JoinRules> fromWire<JoinRules>(std::string_view text) {
  return kJoinRules.fromWire(text);
}

}  // namespace matrix
