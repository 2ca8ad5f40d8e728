#include "matrix/api/generated/model/receipt_type.hpp"

namespace matrix {

std::string_view wireString(ReceiptType value) {
  switch (value) {
    case ReceiptType::mFullyRead: return "m.fully_read";
    case ReceiptType::mRead: return "m.read";
    case ReceiptType::mReadPrivate: return "m.read.private";
  }
  return "";
}

std::string toString(ReceiptType value) {
  switch (value) {
    case ReceiptType::mFullyRead: return "ReceiptType.mFullyRead";
    case ReceiptType::mRead: return "ReceiptType.mRead";
    case ReceiptType::mReadPrivate: return "ReceiptType.mReadPrivate";
  }
  return "ReceiptType.?";
}

std::optional<ReceiptType> receiptTypeFromString(std::string_view text) {
  for (const auto value : {ReceiptType::mFullyRead, ReceiptType::mRead, ReceiptType::mReadPrivate}) {
    if (wireString(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace matrix
