#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// The step a file send has reached before its message goes out, kept in the
// echo's unsigned data under kFileSendingStatusKey by its member name.
enum class FileSendingStatus {
  generatingThumbnail,
  encrypting,
  uploading,
};

std::string_view wire(FileSendingStatus value);
// "FileSendingStatus.uploading".
std::string toString(FileSendingStatus value);
template <>
std::optional<FileSendingStatus> fromWire<FileSendingStatus>(std::string_view text);

}  // namespace matrix
