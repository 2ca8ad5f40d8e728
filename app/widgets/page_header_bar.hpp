#pragma once

// The header bar of a page (libhandy's): the page's title in the middle and,
// at the start, a back button that asks the page stack around it to go back
// (the action "stack.back") and is shown only where there is somewhere to
// go back to.

#include <gtkmm/bin.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <string>

namespace tandrel::app {

class PageHeaderBar : public Gtk::Bin {
 public:
  PageHeaderBar();

  void setTitle(const std::string& title);
  std::string title() const;
  void setBackVisible(bool visible);
  Gtk::Button& backButton() { return *back_; }

 private:
  Gtk::Widget* bar_;
  Gtk::Button* back_;
  Gtk::Label* title_;
};

}  // namespace tandrel::app
