/*
 * Keeps one heap-made binding for the whole process and, apart from it, the application's entry
 * point, so naming the entry point neither creates the binding nor touches the toolkit.
 */
#include "engine/binding.hpp"

#include <gtkmm/main.h>

#include <utility>

#include "engine/view.hpp"

namespace tandrel::engine {
namespace {

// Built on first use, so setEntryPoint works even while static objects of a library are still
// being constructed.
EntryPoint& entrySlot() {
  static EntryPoint entry;
  return entry;
}

}  // namespace

Binding& Binding::ensureInitialized() {
  static Binding* binding = [] {
    Gtk::Main::init_gtkmm_internals();
    return new Binding();  // lives for the process, used from widget destructors
  }();
  return *binding;
}

void Binding::runApp(Gtk::Widget* root) {
  if (!view_) throw async::StateError("There is no view to run the app in");
  view_->setRoot(root);
}

void Binding::setEntryPoint(EntryPoint entry) { entrySlot() = std::move(entry); }

const EntryPoint& Binding::entryPoint() { return entrySlot(); }

}  // namespace tandrel::engine
