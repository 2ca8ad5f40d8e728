#pragma once

// An enum whose members stand for fixed protocol strings. One table per enum
// lists each member once with its wire string and its name; the lookups both
// ways come from the table, so no member can be missing from one of them.
//
//   constexpr auto kDirection =
//       wireEnum<Direction>("Direction", {{Direction::b, "b"}, {Direction::f, "f"}});
//   kDirection.wire(Direction::b);      // "b"
//   kDirection.toString(Direction::b);  // "Direction.b"
//   kDirection.fromWire("x");           // nothing
//
// Each enum's header offers the pair over its table, defined beside it:
//   std::string_view wire(Direction value);                     // "b"
//   template <> std::optional<Direction> fromWire<Direction>(std::string_view text);
//   fromWire<Direction>("f");                                  // Direction::f

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace matrix {

// The member of E with exactly this wire string, or nothing. Only the
// specializations that the enums' headers declare exist.
template <class E>
  requires std::is_enum_v<E>
std::optional<E> fromWire(std::string_view text);

template <class E>
struct WireMember {
  E member;
  std::string_view wire;  // as sent and read
  // As toString shows it; empty when it is the wire string.
  std::string_view name = {};
};

template <class E, std::size_t N>
struct WireEnum {
  std::string_view enumName;
  std::array<WireMember<E>, N> members;

  // std::invalid_argument for a value that is no member: nothing made up is
  // ever sent.
  std::string_view wire(E value) const {
    if (const auto* entry = find(value)) return entry->wire;
    throw std::invalid_argument("Not a " + std::string(enumName) + " member");
  }

  // "Enum.member"; "Enum.?" for a value that is no member.
  std::string toString(E value) const {
    const auto* entry = find(value);
    const std::string_view name =
        entry == nullptr ? "?" : (entry->name.empty() ? entry->wire : entry->name);
    return std::string(enumName) + "." + std::string(name);
  }

  // The first member with exactly this wire string, or nothing.
  std::optional<E> fromWire(std::string_view text) const {
    for (const auto& entry : members) {
      if (entry.wire == text) return entry.member;
    }
    return std::nullopt;
  }

 private:
  const WireMember<E>* find(E value) const {
    for (const auto& entry : members) {
      if (entry.member == value) return &entry;
    }
    return nullptr;
  }
};

// The table of E, in declaration order.
template <class E, std::size_t N>
constexpr WireEnum<E, N> wireEnum(std::string_view enumName, const WireMember<E> (&members)[N]) {
  WireEnum<E, N> table{enumName, {}};
  for (std::size_t i = 0; i < N; ++i) table.members[i] = members[i];
  return table;
}

}  // namespace matrix
