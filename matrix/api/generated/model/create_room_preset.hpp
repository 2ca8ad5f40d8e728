#pragma once

#include <string>
#include <string_view>

namespace matrix {

// The server-side preset a new room starts from.
enum class CreateRoomPreset { privateChat, publicChat, trustedPrivateChat };

// The wire string: "private_chat", "public_chat", "trusted_private_chat".
std::string_view wireString(CreateRoomPreset preset);
// "CreateRoomPreset.privateChat".
std::string toString(CreateRoomPreset preset);

}  // namespace matrix
