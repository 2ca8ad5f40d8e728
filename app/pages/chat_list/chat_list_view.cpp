/*
 * Builds the chat list page as one scrolled column with a floating button over it, and redraws it
 * from the controller's state. The constructor makes the widgets once, hands the room rows to a
 * list binding and ends with a first update(). After that, update() decides what is visible and
 * calls the chip and search-result helpers, which rebuild their widgets from the controller. User
 * actions go the other way: chips, scrolling and the row menu call the controller, while row
 * clicks, result buttons and the floating button emit goTo_, which also carries the controller's
 * own requests onward.
 */
#include "app/pages/chat_list/chat_list_view.hpp"

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/window.h>
#include <gtkmm/image.h>
#include <gtkmm/togglebutton.h>

#include <algorithm>

#include "app/config/setting_keys.hpp"
#include "app/config/themes.hpp"
#include "app/pages/chat_list/chat_list_item.hpp"
#include "app/widgets/matrix_state.hpp"
#include "l10n/l10n.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace tandrel::app {

namespace {

Gtk::Label* sectionTitle(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_margin_start(16);
  label->set_margin_top(8);
  label->set_margin_bottom(8);
  label->get_style_context()->add_class("search-title");
  return label;
}

constexpr int kChipStripHeight = 52;
constexpr int kChipStripMargin = 8;

// The rows a window as tall as the one the page opens in can show at most
// below the header and the chips (those of a tall window's first screen
// while it has no size yet): the first frame makes no row below them.
std::size_t rowsInSight(const Gtk::Widget& context) {
  const auto* window = context.get_toplevel();
  const int height = window && window->get_realized() ? window->get_allocated_height() : 0;
  // GTK reports a size of 1 for a widget that has had no allocation, so anything up to 1 means the
  // height is unknown and the full first-screen count is used.
  if (height <= 1) return ChatListController::kFirstScreenRows;
  const int above = ChatListHeader::kHeight + 2 * ChatListHeader::kMargin + kChipStripHeight + 2 * kChipStripMargin;
  // The extra row covers one cut off by the lower edge: with 650 pixels left, 650 / 64 gives 10
  // and the result is 11, the last row showing its top 10 pixels. A window shorter than the header
  // and chips still gives 1, and kFirstScreenRows caps the count.
  return std::min<std::size_t>(ChatListController::kFirstScreenRows,
                               std::max(0, height - above) / ChatListItem::kHeight + 1);
}

}  // namespace

// The base class is built first and creates the controller, which is why header_ can already take
// controller() here. The managed widgets belong to their containers once they are packed, so the
// raw pointers stay valid as long as those containers keep them.
ChatListView::ChatListView(Gtk::Widget& context, std::shared_ptr<MatrixState> state, ChatListController::Inputs inputs)
    : Page(context, std::make_unique<ChatListController>(state, l10n::L10n::of(context), std::move(inputs))),
      header_(Gtk::make_managed<ChatListHeader>(controller(), l10n::L10n::of(context))),
      scroller_(Gtk::make_managed<Gtk::ScrolledWindow>()),
      chipBox_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4)),
      chipStrip_(Gtk::make_managed<Gtk::ScrolledWindow>()),
      searchResults_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL)),
      chatsTitle_(sectionTitle(std::string(l10n::L10n::of(context)->chats()))),
      placeholders_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL)),
      empty_(Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16)),
      emptyText_(Gtk::make_managed<Gtk::Label>()),
      list_(Gtk::make_managed<LazyListBox>()),
      fab_(Gtk::make_managed<Gtk::Button>()) {
  const auto l10n = l10n::L10n::of(context);
  get_style_context()->add_class("chat-list");
  setTitle(std::string(l10n->chats()));
  // The floating search header stands in for the stack's header bar.
  setHeaderBarShown(false);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  content->pack_start(*header_, false, false);

  chipBox_->set_margin_start(12);
  chipBox_->set_margin_end(12);
  chipStrip_->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  chipStrip_->set_size_request(-1, kChipStripHeight);
  chipStrip_->set_margin_top(kChipStripMargin);
  chipStrip_->set_margin_bottom(kChipStripMargin);
  chipStrip_->add(*chipBox_);
  content->pack_start(*chipStrip_, false, false);
  content->pack_start(*searchResults_, false, false);
  content->pack_start(*chatsTitle_, false, false);

  const double opacities[] = {1, 0.75, 0.5, 0.25};
  for (double opacity : opacities) placeholders_->pack_start(*Gtk::make_managed<DummyChatListItem>(opacity, true));
  content->pack_start(*placeholders_, false, false);

  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("user-available-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(128);
  icon->get_style_context()->add_class("secondary");
  empty_->pack_start(*Gtk::make_managed<DummyChatListItem>(0.5, false), false, false);
  empty_->pack_start(*Gtk::make_managed<DummyChatListItem>(0.3, false), false, false);
  empty_->pack_start(*icon, false, false);
  emptyText_->get_style_context()->add_class("empty-notice");
  emptyText_->set_margin_start(16);
  emptyText_->set_margin_end(16);
  emptyText_->set_line_wrap(true);
  empty_->pack_start(*emptyText_, false, false);
  content->pack_start(*empty_, false, false);

  list_->setSelectionMode(Gtk::SELECTION_NONE);
  list_->get_style_context()->add_class("chat-list-rows");
  list_->get_accessible()->set_name(std::string(l10n->chats()));
  content->pack_start(*list_, false, false);

  scroller_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_->add(*content);
  // Whether the list is at its top decides if the floating button may carry its label; see the end
  // of update().
  scroller_->get_vadjustment()->signal_value_changed().connect(
      [this] { controller().setScrolledToTop(scroller_->get_vadjustment()->get_value() <= 0); });

  fab_->set_image_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_BUTTON);
  fab_->set_always_show_image(true);
  fab_->get_style_context()->add_class("suggested-action");
  fab_->get_style_context()->add_class("start-chat-fab");
  fab_->get_accessible()->set_name(std::string(l10n->newChat()));
  fab_->set_halign(Gtk::ALIGN_END);
  fab_->set_valign(Gtk::ALIGN_END);
  fab_->set_margin_end(16);
  fab_->set_margin_bottom(16);
  // Keeps the show_all() below from revealing the button, so its visibility is set by update()
  // alone. The other conditional parts are shown by that call and put right by the update() that
  // ends the constructor.
  fab_->set_no_show_all(true);
  fab_->signal_clicked().connect([this] { goTo_.emit("/rooms/newprivatechat", std::nullopt); });

  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->add(*scroller_);
  overlay->add_overlay(*fab_);
  add(*overlay);
  overlay->show_all();

  // The binding makes, refreshes and hides rows as the controller's rows change. Its update
  // function casts without a check, which holds because create returns nothing but ChatListItem; a
  // second kind of row in this list would break it.
  binding_ = std::make_unique<ListBoxBinding<ChatListRow>>(
      *list_, controller().rows(),
      ListBoxBinding<ChatListRow>::Rows{
          .create =
              [this](const ChatListRow& row) {
                auto* item = Gtk::make_managed<ChatListItem>(row, controller().client());
                item->signal_openMenu().connect([this](ChatListItem& tapped) {
                  // Room and space are read from the row when the menu is asked for, not captured
                  // at creation, since set() may have given the row a newer value by then.
                  controller().chatContextAction(tapped.row().roomId, WidgetPageDialogs::anchorFor(tapped),
                                                 tapped.row().spaceId);
                });
                return item;
              },
          .update =
              [](Gtk::ListBoxRow& row, const ChatListRow& value) { static_cast<ChatListItem&>(row).set(value); },
          // A search hides the rows that do not match.
          .shown = [](const ChatListRow& value) { return !value.hidden; },
          // The first screen at once, the rest between frames.
          .atOnce = rowsInSight(context)});
  binding_->signal_activated().connect([this](ItemId id) {
    // The id is looked up again on activation, and nothing happens if its row has left the list
    // meanwhile.
    if (const auto* row = controller().rows().find(id)) goTo_.emit("/rooms/" + row->roomId, std::nullopt);
  });
  controller().signal_goTo().connect(sigc::track_obj(
      [this](const std::string& location, const std::optional<std::string>& handed) { goTo_.emit(location, handed); },
      *this));
  afterFirstFrame(*this, [this] { controller().onFirstFrame(); });
  update();
}

// The binding goes first, while the list and goTo_ are still alive. Left to member order it would
// outlive goTo_, which is declared after it and which its activation handler emits.
ChatListView::~ChatListView() { binding_.reset(); }

void ChatListView::on_size_allocate(Gtk::Allocation& allocation) {
  Page::on_size_allocate(allocation);
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  const bool column = window && QuorvelThemes::isColumnMode(window->get_allocated_width());
  if (column != columnMode_) {
    columnMode_ = column;
    controller().setColumnMode(column);
    // update() changes visibility and so asks for new layout, which does not belong inside an
    // allocation; it waits for the idle loop. track_obj drops the call if the page is gone by
    // then.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { update(); }, *this));
  }
}

void ChatListView::updateChips() {
  const auto l10n = l10n::L10n::of(*this);
  // The first four keys are fixed and the user's tags follow, so an index below 4 means a built-in
  // filter throughout this method. These names must match what toString() gives for the filters,
  // because the active chip is found by comparing the two.
  std::vector<std::string> keys = {"allChats", "unread", "groups", "messages"};
  for (const auto& [tag, count] : controller().userTagCounts()) keys.push_back(tag);
  // Chips are remade only when the keys or their order change; otherwise the widgets stay and just
  // their active state is refreshed below.
  if (keys != chipKeys_) {
    // Managed: a chip taken out ends.
    for (auto* chip : chips_) chipBox_->remove(*chip);
    chips_.clear();
    chipKeys_ = keys;
    // Same order as the first four keys, since both are read with one index.
    const ActiveFilter filters[] = {ActiveFilter::allChats, ActiveFilter::unread, ActiveFilter::groups,
                                    ActiveFilter::messages};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A tag chip leaves out the first two characters of its key, so "u.work" reads "work", while
      // the filter still gets the whole key. The key must have at least two characters, as substr
      // throws on a shorter one.
      auto* chip = Gtk::make_managed<Gtk::ToggleButton>(i < 4 ? localizedActiveFilter(filters[i], *l10n) : keys[i].substr(2));
      chip->get_style_context()->add_class("chip");
      chip->signal_toggled().connect([this, key = keys[i], filter = i < 4 ? filters[i] : ActiveFilter::tag] {
        // set_active() emits toggled as a click does. Without this guard, refreshing the chips
        // would set filters on the controller from within a redraw.
        if (updatingChips_) return;
        if (filter == ActiveFilter::tag) {
          controller().setActiveFilter(ActiveFilter::tag, key);
        } else {
          controller().setActiveFilter(filter);
        }
      });
      chipBox_->pack_start(*chip, false, false);
      chip->show();
      chips_.push_back(chip);
    }
  }
  updatingChips_ = true;
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    const bool active = i < 4 ? toString(controller().activeFilter()) == chipKeys_[i]
                              : controller().activeTag() == chipKeys_[i];
    chips_[i]->set_active(active);
  }
  updatingChips_ = false;
}

void ChatListView::updateSearchResults() {
  const auto& rooms = controller().roomSearchResult();
  const auto& users = controller().userSearchResult();
  const void* roomKey = rooms ? static_cast<const void*>(&*rooms) : nullptr;
  const void* userKey = users ? static_cast<const void*>(&*users) : nullptr;
  const bool same = roomKey == shownRoomResult_ && userKey == shownUserResult_;
  // Set before the early return, so that opening or closing the search takes effect even when
  // there are no results to rebuild.
  searchResults_->set_visible(controller().searchMode());
  // Skips the work when neither search has a result now or had one at the last call. While a
  // result is present the strips are rebuilt on each call.
  if (same && !(rooms || users)) return;
  shownRoomResult_ = roomKey;
  shownUserResult_ = userKey;
  for (auto* child : searchResults_->get_children()) searchResults_->remove(*child);
  // Outside search mode the box stays empty, the old strips having just been removed.
  if (!controller().searchMode()) return;
  const auto l10n = l10n::L10n::of(*this);
  // Adds a heading and a wrapping row of buttons to the results. The heading appears even when
  // there are no entries, and each button keeps its own copy of its target because the entry
  // vectors end with this call.
  const auto strip = [&](const std::string& title, const std::vector<std::pair<std::string, std::string>>& entries) {
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->set_xalign(0);
    heading->set_margin_start(16);
    heading->get_style_context()->add_class("search-title");
    searchResults_->pack_start(*heading, false, false);
    auto* flow = Gtk::make_managed<Gtk::FlowBox>();
    flow->set_selection_mode(Gtk::SELECTION_NONE);
    for (const auto& [label, target] : entries) {
      auto* button = Gtk::make_managed<Gtk::Button>(label);
      button->set_relief(Gtk::RELIEF_NONE);
      button->signal_clicked().connect([this, target = target] { goTo_.emit(target, std::nullopt); });
      flow->add(*button);
    }
    searchResults_->pack_start(*flow, false, false);
    heading->show();
    flow->show_all();
  };
  std::vector<std::pair<std::string, std::string>> publicRooms;
  std::vector<std::pair<std::string, std::string>> publicSpaces;
  if (rooms) {
    for (const auto& entry : rooms->chunk) {
      auto name = entry.name.value_or("");
      // An empty name counts like a missing one: the alias's localpart is tried next, then the
      // localized word for a group, so the button has a text.
      if (name.empty() && entry.canonicalAlias) name = matrix::MatrixIdExtension::localpart(*entry.canonicalAlias).value_or("");
      if (name.empty()) name = std::string(l10n->group());
      auto& into = entry.roomType == "m.space" ? publicSpaces : publicRooms;
      // The alias is preferred to the room ID in the target when the room has one.
      into.emplace_back(name, "/rooms/" + entry.canonicalAlias.value_or(entry.roomId));
    }
  }
  std::vector<std::pair<std::string, std::string>> people;
  if (users) {
    for (const auto& profile : users->results) {
      auto name = profile.displayName.value_or(matrix::MatrixIdExtension::localpart(profile.userId).value_or(""));
      if (name.empty()) name = std::string(l10n->unknownDevice());
      // A person's target is the plain user ID, without the "/rooms/" that room targets start
      // with.
      people.emplace_back(name, profile.userId);
    }
  }
  strip(std::string(l10n->publicRooms()), publicRooms);
  strip(std::string(l10n->publicSpaces()), publicSpaces);
  strip(std::string(l10n->users()), people);
}

void ChatListView::update() {
  const auto l10n = l10n::L10n::of(*this);
  auto& c = controller();
  header_->update(columnMode_);
  const bool search = c.searchMode();
  const bool hasRooms = c.client() && !c.client()->rooms.empty();
  chipStrip_->set_visible(hasRooms && !search);
  // The chips are kept current during a search too, although their strip is hidden then, so they
  // are right when it returns.
  if (hasRooms) updateChips();
  updateSearchResults();
  chatsTitle_->set_visible(search);
  const bool waiting = c.waitingForFirstSync();
  placeholders_->set_visible(waiting);
  list_->set_visible(!waiting);
  // The notice is held back before the first sync, when the placeholders stand in for the list,
  // and during a search, which has its own results to show.
  const bool nothing = !waiting && c.rows().size() == 0 && !search;
  empty_->set_visible(nothing);
  // With rooms present, an empty list comes from what is being filtered, so the text differs from
  // that of an account with no rooms.
  if (nothing) emptyText_->set_text(std::string(hasRooms ? l10n->noMoreChatsFound() : l10n->noChatsFoundHere()));
  const bool fab = !search && !c.activeSpaceId() && !columnMode_;
  fab_->set_visible(fab);
  if (fab) {
    // The button is a bare icon once the list is scrolled down or when the navigation rail is
    // displayed.
    const bool extended = c.scrolledToTop() && !AppSettings::displayNavigationRail.value();
    const auto label = extended ? std::string(l10n->newChat()) : std::string();
    // A button given a label makes its label widget anew.
    if (fab_->get_label() != label) fab_->set_label(label);
  }
}

}  // namespace tandrel::app
