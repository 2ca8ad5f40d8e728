#include "matrix/api/generated/model/create_room_preset.hpp"

namespace matrix {

std::string_view wireString(CreateRoomPreset preset) {
  switch (preset) {
    case CreateRoomPreset::privateChat: return "private_chat";
    case CreateRoomPreset::publicChat: return "public_chat";
    case CreateRoomPreset::trustedPrivateChat: return "trusted_private_chat";
  }
  return "private_chat";
}

std::string toString(CreateRoomPreset preset) {
  switch (preset) {
    case CreateRoomPreset::privateChat: return "CreateRoomPreset.privateChat";
    case CreateRoomPreset::publicChat: return "CreateRoomPreset.publicChat";
    case CreateRoomPreset::trustedPrivateChat: return "CreateRoomPreset.trustedPrivateChat";
  }
  return "CreateRoomPreset.privateChat";
}

}  // namespace matrix
