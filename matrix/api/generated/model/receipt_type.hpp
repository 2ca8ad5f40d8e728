#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// The kinds of read markers; the keys under which receipts are filed.
enum class ReceiptType {
  mFullyRead,    // "m.fully_read": the fully-read marker
  mRead,         // "m.read": a public read receipt
  mReadPrivate,  // "m.read.private": a private read receipt
};

std::string_view wire(ReceiptType value);
// "ReceiptType.mFullyRead".
std::string toString(ReceiptType value);
// The member with exactly this wire string, or nothing.
template <>
std::optional<ReceiptType> fromWire<ReceiptType>(std::string_view text);

}  // namespace matrix
