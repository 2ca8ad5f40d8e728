#pragma once

#include <gtkmm/eventbox.h>

#include <memory>
#include <string_view>
#include <vector>

#include "engine/plugin_registrar.hpp"
#include "engine/project.hpp"

namespace tandrel::engine {

// The widget that hosts the application code. Once the main loop runs after
// it was made, it starts the application's entry point with the project's
// arguments; the app then puts its root widget in it (Binding::runApp). It is
// also the plug-in registry: the plug-ins' channels live as long as the view.
class View : public Gtk::EventBox, public PluginRegistry {
 public:
  // A managed view: the container it is added to owns it.
  static View* create(std::shared_ptr<Project> project);

  explicit View(std::shared_ptr<Project> project);
  ~View() override;

  std::shared_ptr<PluginRegistrar> registrarForPlugin(std::string_view pluginName) override;

  const Project& project() const { return *project_; }

  // Replaces the shown content with `root` (a managed widget).
  void setRoot(Gtk::Widget* root);

 private:
  bool startEntryPoint();

  std::shared_ptr<Project> project_;
  std::vector<std::shared_ptr<PluginRegistrar>> registrars_;
};

}  // namespace tandrel::engine
