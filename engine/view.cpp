#include "engine/view.hpp"

#include <glibmm/main.h>
#include <gtkmm/window.h>
#include <handy.h>

#include <exception>
#include <string>
#include <utility>

#include "engine/binding.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::engine {

View* View::create(std::shared_ptr<Project> project) {
  Binding::ensureInitialized();
  return Gtk::make_managed<View>(std::move(project));
}

View::View(std::shared_ptr<Project> project) : project_(std::move(project)) {
  hdy_init();
  set_can_focus(true);
  set_hexpand(true);
  set_vexpand(true);
  auto& binding = Binding::ensureInitialized();
  binding.view_ = this;
  // The app starts once the launcher has finished setting the view up (its
  // plug-ins included) and the main loop runs.
  Glib::signal_idle().connect(sigc::mem_fun(*this, &View::startEntryPoint));
}

View::~View() {
  auto& binding = Binding::instance();
  if (binding.view_ == this) binding.view_ = nullptr;
}

std::shared_ptr<PluginRegistrar> View::registrarForPlugin(std::string_view pluginName) {
  auto registrar = std::make_shared<PluginRegistrar>(
      std::string(pluginName), Binding::instance().messenger(), this);
  registrars_.push_back(registrar);
  return registrar;
}

void View::setRoot(Gtk::Widget* root) {
  if (get_child()) remove();  // a managed child is destroyed with it
  add(*root);
  root->show_all();
  // The view holds the window's focus only until the app is in it: a
  // container that can take focus keeps Tab to itself, so none of the app's
  // controls could be reached by keyboard.
  if (get_can_focus()) {
    const bool focused = is_focus();
    set_can_focus(false);
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && focused) window->unset_focus();
  }
}

bool View::startEntryPoint() {
  const auto& entry = Binding::entryPoint();
  if (!entry) {
    matrix::Logs::instance().w("No application entry point is linked into this program");
    return false;
  }
  auto root = async::Zone::root();
  root->run([&] {
    try {
      async::spawn(entry(project_->entrypointArguments()));
    } catch (...) {
      root->handleUncaughtError(std::current_exception());
    }
  });
  return false;
}

}  // namespace tandrel::engine
