#pragma once

#include <memory>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

struct DirectChatRepair {
  // Lists in "m.direct" the joined rooms that look like one-to-one chats but
  // are not listed: no space, no name, no canonical alias, two joined
  // members and no invited one, and exactly one hero besides the own user.
  // Writes nothing when there is none.
  static async::Future<void> repairDirectChats(std::shared_ptr<matrix::Client> client);
};

}  // namespace tandrel::app
