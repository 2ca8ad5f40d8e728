#pragma once

// The header bar of a page (libhandy's): the page's title in the middle and,
// at the start, a back button that asks the page stack around it to go back
// (the action "stack.back") and is shown only where there is somewhere to
// go back to. A page can put its own controls at the bar's end.

#include <gtkmm/bin.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <string>

namespace tandrel::app {

class PageHeaderBar : public Gtk::Bin {
 public:
  PageHeaderBar();
  ~PageHeaderBar() override;

  void setTitle(const std::string& title);
  std::string title() const;
  void setBackVisible(bool visible);
  // The widget at the bar's end (a page's own controls), replacing the one
  // there; none takes it away. The bar does not own it.
  void setEndWidget(Gtk::Widget* widget);
  Gtk::Widget* endWidget() const { return end_; }
  Gtk::Button& backButton() { return *back_; }

 private:
  Gtk::Widget* bar_;
  Gtk::Button* back_;
  Gtk::Label* title_;
  Gtk::Widget* end_ = nullptr;
  unsigned long endDestroyed_ = 0;
};

}  // namespace tandrel::app
