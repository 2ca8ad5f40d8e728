/*
 * Converts receipt types to and from their texts.
 */
#include "matrix/api/generated/model/receipt_type.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// The single source for all three conversions: mReadPrivate pairs with "m.read.private" on the
// wire and "ReceiptType.mReadPrivate" in toString. A new member needs its row here.
constexpr auto kReceiptType = wireEnum<ReceiptType>(
    "ReceiptType", {
                       {ReceiptType::mFullyRead, "m.fully_read", "mFullyRead"},
                       {ReceiptType::mRead, "m.read", "mRead"},
                       {ReceiptType::mReadPrivate, "m.read.private", "mReadPrivate"},
                   });

}  // namespace

std::string_view wire(ReceiptType value) { return kReceiptType.wire(value); }

std::string toString(ReceiptType value) { return kReceiptType.toString(value); }

template <>
std::optional<ReceiptType> fromWire<ReceiptType>(std::string_view text) {
  return kReceiptType.fromWire(text);
}

}  // namespace matrix
