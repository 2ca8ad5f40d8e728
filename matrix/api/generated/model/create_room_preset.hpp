#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// The server-side preset a new room starts from.
enum class CreateRoomPreset { privateChat, publicChat, trustedPrivateChat };

// The wire string: "private_chat", "public_chat", "trusted_private_chat".
std::string_view wire(CreateRoomPreset preset);
// "CreateRoomPreset.privateChat".
std::string toString(CreateRoomPreset preset);
// The member with exactly this wire string, or nothing.
template <>
std::optional<CreateRoomPreset> fromWire<CreateRoomPreset>(std::string_view text);

}  // namespace matrix
