#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Holds a set of keys at once: a lock of keys of which any is held waits
// until none is, then takes them all without a wait in between, so two
// holders of overlapping sets never run side by side while disjoint sets
// do. Waiters are not queued: all wake when a key they wait for is released
// and the first to look again takes it.
template <class Key, class Compare = std::less<Key>>
class MultiLock {
 public:
  tandrel::async::Future<void> lock(std::vector<Key> keys) {
    const std::set<Key, Compare> wanted(keys.begin(), keys.end());
    while (true) {
      std::vector<tandrel::async::SharedFuture<void>> busy;
      for (const auto& key : wanted) {
        if (const auto held = held_.find(key); held != held_.end()) busy.push_back(held->second.released);
      }
      if (busy.empty()) break;
      for (auto& released : busy) co_await released;
    }
    for (const auto& key : wanted) {
      Hold hold;
      hold.released = hold.completer.future().share();
      held_.emplace(key, std::move(hold));
    }
  }

  void unlock(const std::vector<Key>& keys) {
    for (const auto& key : keys) {
      const auto held = held_.find(key);
      if (held == held_.end()) continue;
      auto completer = std::move(held->second.completer);
      held_.erase(held);
      completer.complete();
    }
  }

  bool isHeld(const Key& key) const { return held_.count(key) > 0; }

 private:
  struct Hold {
    tandrel::async::Completer<void> completer;
    tandrel::async::SharedFuture<void> released;
  };
  std::map<Key, Hold, Compare> held_;
};

}  // namespace matrix
