#pragma once

// A start that finds its accounts' stores held by another process hands its
// command line (a link, say) over the session bus to that process, which
// raises its window and opens the link. The holder owns a bus name of its
// support folder, so programs of other folders (other users' homes, tests)
// never meet.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

class LinkHandover {
 public:
  static constexpr const char* kInterface = "net.vemko.tandrelchat.Holder";
  static constexpr const char* kObjectPath = "/net/vemko/tandrelchat/Holder";

  // The holder's bus name for this support folder.
  static std::string busName();

  // Owns the name while the returned handle lives; `open` hears every
  // command line handed over. The name is taken once this process holds its
  // stores.
  static std::shared_ptr<void> serve(std::function<void(std::vector<std::string> arguments)> open);

  // Hands `arguments` to the holder. False when none answers within
  // `patience` (a holder still starting owns its name a moment later).
  static async::Future<bool> handOver(std::vector<std::string> arguments,
                                      std::chrono::milliseconds patience = std::chrono::seconds(10));
};

}  // namespace tandrel::app
