#pragma once

#include <sigc++/signal.h>

#include <string>
#include <vector>

namespace tandrel::app {

// A problem found while the accounts start, before any window shows it: its
// title and body in the desktop locale's catalogue.
struct InitNotice {
  std::string title;
  std::string body;
  // The catalogue's locale the texts came from.
  std::string locale;

  bool operator==(const InitNotice&) const = default;
};

// The notices raised while no view is up, kept in order until the account
// state takes them over for the root view; none is dropped.
class InitNotices {
 public:
  static InitNotices& instance();

  void add(InitNotice notice);
  // The notices kept so far, which are then no longer kept here.
  std::vector<InitNotice> take();
  // Emitted after each add().
  sigc::signal<void()>& signal_added() { return added_; }

 private:
  std::vector<InitNotice> pending_;
  sigc::signal<void()> added_;
};

}  // namespace tandrel::app
