#pragma once

// A routed page that shows the empty page: the page column of a shell
// before anything is opened, and every route whose own page is not there
// yet. With a title it sits under its stack's header bar (title and back);
// without one it is the bare empty page with its own transparent bar.

#include <string>

#include "app/widgets/page.hpp"

namespace tandrel::app {

class PlaceholderPage : public PageView {
 public:
  PlaceholderPage(Gtk::Widget& context, std::string title);
  // The bare empty page.
  explicit PlaceholderPage(Gtk::Widget& context);
};

// The router's page for a location it cannot show: the reason, and back to
// the start in the header bar.
class RouteErrorPage : public PageView {
 public:
  RouteErrorPage(Gtk::Widget& context, const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace tandrel::app
