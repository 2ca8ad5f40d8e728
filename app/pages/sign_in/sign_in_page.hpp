#pragma once

// The homeserver picker: a greeting, the search field where an address can
// be typed, the servers as radio rows, and Continue under them, in the
// login scaffold.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/revealer.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <memory>

#include "app/pages/sign_in/sign_in_view_model.hpp"
#include "app/utils/sign_in_flows/page_sign_in_environment.hpp"
#include "app/widgets/list_box_binding.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class LoginScaffold;

class SignInPage : public Page<SignInViewModel> {
 public:
  SignInPage(Gtk::Widget& context, SignInNavigation navigation, bool signUp);
  ~SignInPage() override;

  void pageShown() override;
  void pageHidden() override;

 private:
  class Row;

  void update() override;
  Row* makeRow(const ShownHomeserver& entry);

  LoginScaffold* scaffold_ = nullptr;
  Gtk::Button* back_ = nullptr;
  Gtk::Button* close_ = nullptr;
  Gtk::Entry* search_ = nullptr;
  Gtk::Stack* content_ = nullptr;
  LazyListBox* list_ = nullptr;
  Gtk::Revealer* bottom_ = nullptr;
  Gtk::Button* continue_ = nullptr;
  Gtk::Label* continueLabel_ = nullptr;
  Gtk::Spinner* continueSpinner_ = nullptr;
  // One of the group is always on: this one, never shown, when no row is chosen.
  Gtk::RadioButton noneChosen_;
  std::unique_ptr<ListBoxBinding<ShownHomeserver>> rows_;
  bool updating_ = false;
};

}  // namespace tandrel::app
