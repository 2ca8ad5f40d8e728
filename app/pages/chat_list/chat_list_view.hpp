#pragma once

// The chat list page: the floating search header, the filter and tag chips,
// the search results, and one row per room, made once and kept; four
// placeholder rows before the first sync, a notice when nothing is shown.
// It draws from ChatListController and calls its actions.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include <memory>
#include <string>
#include <vector>

#include "app/pages/chat_list/chat_list_controller.hpp"
#include "app/pages/chat_list/chat_list_header.hpp"
#include "app/widgets/list_box_binding.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {

class ChatListView : public Page<ChatListController> {
 public:
  ChatListView(Gtk::Widget& context, std::shared_ptr<MatrixState> state, ChatListController::Inputs inputs = {});
  ~ChatListView() override;

  ChatListHeader& header() { return *header_; }
  LazyListBox& list() { return *list_; }
  ListBoxBinding<ChatListRow>& binding() { return *binding_; }
  Gtk::ScrolledWindow& scroller() { return *scroller_; }
  // The placeholder rows before the first sync are shown.
  bool showsPlaceholders() const { return placeholders_->get_visible(); }
  std::vector<Gtk::ToggleButton*> chips() const { return chips_; }

  // Where the page goes: the controller's requests and the start-chat button.
  sigc::signal<void(std::string, std::optional<std::string>)>& signal_goTo() { return goTo_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void update() override;
  void updateChips();
  void updateSearchResults();

  ChatListHeader* header_;
  Gtk::ScrolledWindow* scroller_;
  Gtk::Box* chipBox_;
  Gtk::ScrolledWindow* chipStrip_;
  Gtk::Box* searchResults_;
  Gtk::Label* chatsTitle_;
  Gtk::Box* placeholders_;
  Gtk::Box* empty_;
  Gtk::Label* emptyText_;
  LazyListBox* list_;
  Gtk::Button* fab_;
  std::unique_ptr<ListBoxBinding<ChatListRow>> binding_;
  std::vector<Gtk::ToggleButton*> chips_;
  std::vector<std::string> chipKeys_;
  const void* shownRoomResult_ = nullptr;
  const void* shownUserResult_ = nullptr;
  bool columnMode_ = false;
  bool updatingChips_ = false;
  sigc::signal<void(std::string, std::optional<std::string>)> goTo_;
};

}  // namespace tandrel::app
