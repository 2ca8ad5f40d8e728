/*
 * One table serves the wire name, the printed name and the parser of a file's sending step, so the
 * three stay in agreement when a step is added or renamed there.
 */
#include "matrix/src/models/file_sending_status.hpp"

namespace matrix {
namespace {

constexpr auto kFileSendingStatus = wireEnum<FileSendingStatus>(
    "FileSendingStatus", {{FileSendingStatus::generatingThumbnail, "generatingThumbnail"},
                          {FileSendingStatus::encrypting, "encrypting"},
                          {FileSendingStatus::uploading, "uploading"}});

}  // namespace

std::string_view wire(FileSendingStatus value) { return kFileSendingStatus.wire(value); }

std::string toString(FileSendingStatus value) { return kFileSendingStatus.toString(value); }

template <>
std::optional<FileSendingStatus> fromWire<FileSendingStatus>(std::string_view text) {
  return kFileSendingStatus.fromWire(text);
}

}  // namespace matrix
