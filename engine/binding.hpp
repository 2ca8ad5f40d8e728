#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/messenger.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::engine {

class View;

// The application code's entry: started by the view with the arguments of
// the engine project.
using EntryPoint = std::function<async::Future<void>(std::vector<std::string> arguments)>;

// The process-wide glue between the engine and the application code: the
// messenger of the plug-in channels and the view the app's widgets go into.
class Binding {
 public:
  // The process's binding. The first call prepares the C++ bindings of the
  // widget toolkit, so that widgets made by the application code wrap the
  // ones the view holds.
  static Binding& ensureInitialized();
  static Binding& instance() { return ensureInitialized(); }

  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  Messenger& messenger() { return messenger_; }

  // Makes `root`, a managed widget, the content of the view, replacing what
  // was shown. Throws StateError when there is no view.
  void runApp(Gtk::Widget* root);

  // The application library names its entry point as it is loaded.
  static void setEntryPoint(EntryPoint entry);
  static const EntryPoint& entryPoint();

 private:
  friend class View;
  Binding() = default;

  Messenger messenger_;
  View* view_ = nullptr;
};

}  // namespace tandrel::engine
