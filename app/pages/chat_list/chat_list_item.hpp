#pragma once

// One room of the chat list: its avatar, marks and unread bubble drawn by
// one widget beside the labels of its name, time and last event (or who is
// typing). Everything it shows comes with its value: the binding makes the
// row before it has a parent, so it reads no catalogue or theme of its
// context; colours are the theme's named colours, looked up when drawing.

#include <atkmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>

#include <memory>

#include "app/pages/chat_list/chat_list_controller.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

class TypingAnimation;

class ChatListItem : public Gtk::ListBoxRow {
 public:
  static constexpr int kHeight = 64;
  static constexpr int kAvatarSize = 48;
  static constexpr int kIconSize = 16;

  ChatListItem(const ChatListRow& row, std::shared_ptr<matrix::Client> client);
  ~ChatListItem() override;

  void set(const ChatListRow& row);
  const ChatListRow& row() const { return row_; }
  // The context menu asked for (right click, long press, the menu key).
  sigc::signal<void(ChatListItem&)>& signal_openMenu() { return openMenu_; }

  // The marks drawn between the name and the time, in order.
  std::vector<std::string> markIcons() const;

 protected:
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override;

 private:
  class Decor;

  std::shared_ptr<matrix::Client> client_;
  Decor* decor_;
  Gtk::Label* name_;
  Gtk::Box* marks_;
  Gtk::Label* time_;
  TypingAnimation* typing_;
  Gtk::Label* subtitle_;
  Gtk::Box* bubble_;
  ChatListRow row_;
  bool hasRow_ = false;
  std::string accessibleName_;
  bool accessibleMade_ = false;
  sigc::signal<void(ChatListItem&)> openMenu_;
};

// The shape of a row before the first sync: bars where the texts will be.
class DummyChatListItem : public Gtk::DrawingArea {
 public:
  DummyChatListItem(double opacity, bool animate);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double opacity_;
  bool animate_;
};

}  // namespace tandrel::app
