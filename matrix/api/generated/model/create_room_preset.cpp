/*
 * Maps the room presets to their wire strings and back. One compile-time table holds all the
 * pairs, and the three public functions only forward to it, so both directions stay in step.
 */
#include "matrix/api/generated/model/create_room_preset.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// Each row gives the member, its wire string and its C++ name. A new preset needs a row here as
// well as an enum member.
constexpr auto kPreset = wireEnum<CreateRoomPreset>(
    "CreateRoomPreset",
    {
        {CreateRoomPreset::privateChat, "private_chat", "privateChat"},
        {CreateRoomPreset::publicChat, "public_chat", "publicChat"},
        {CreateRoomPreset::trustedPrivateChat, "trusted_private_chat", "trustedPrivateChat"},
    });

}  // namespace

std::string_view wire(CreateRoomPreset preset) { return kPreset.wire(preset); }

std::string toString(CreateRoomPreset preset) { return kPreset.toString(preset); }

template <>
std::optional<CreateRoomPreset> fromWire<CreateRoomPreset>(std::string_view text) {
  return kPreset.fromWire(text);
}

}  // namespace matrix
