#pragma once

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The content of the room account data "m.marked_unread".
struct MarkedUnread {
  bool unread = false;

  static constexpr auto fields =
      record::fields("MarkedUnread", record::lenient("unread", &MarkedUnread::unread));

  bool operator==(const MarkedUnread&) const = default;
};

}  // namespace matrix
