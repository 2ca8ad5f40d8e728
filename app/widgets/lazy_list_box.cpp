/*
 * Stacks list box rows vertically and maps those near the visible part of the surrounding
 * scroller, plus the focused one. Each row has an entry that caches its sizes and flags. Changes
 * mark these caches stale; measure asks rows again, tops sums the heights into positions, and
 * layout compares the positions with sight to place or unplace rows. Allocation runs layout at
 * once, while scrolling and moving rows ask for it through scheduleLayout. Keyboard and pointer
 * code finds rows by indexOf or rowAtY, and like the accessible it selects them through selectRow.
 */
#include "app/widgets/lazy_list_box.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <limits>

namespace tandrel::app {

namespace {

// An accessible can outlive its widget. GTK then gives null here, and the callbacks below answer
// as for a list without rows or selection.
LazyListBox* boxOf(AtkSelection* selection) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(selection));
  return widget ? dynamic_cast<LazyListBox*>(Glib::wrap(widget)) : nullptr;
}

// The list's accessible: its children as a container's (the rows, in
// order), and the selection a list box offers.
struct LazyListAccessible {
  // No fields of its own: the callbacks read the list's state through boxOf each time, so there is
  // no copy to keep in step.
  GtkContainerAccessible parent;
};
struct LazyListAccessibleClass {
  GtkContainerAccessibleClass parent_class;
};

void lazyListAccessibleSelectionInit(AtkSelectionIface* iface) {
  iface->add_selection = [](AtkSelection* selection, gint i) -> gboolean {
    auto* box = boxOf(selection);
    auto* row = box && i >= 0 ? box->rowAt(static_cast<std::size_t>(i)) : nullptr;
    if (!row) return FALSE;
    box->selectRow(row);
    // selectRow refuses without a word (wrong mode, row not selectable), so success is read back
    // from the selection.
    return box->selectedRow() == row;
  };
  iface->clear_selection = [](AtkSelection* selection) -> gboolean {
    auto* box = boxOf(selection);
    if (!box) return FALSE;
    box->selectRow(nullptr);
    return TRUE;
  };
  iface->ref_selection = [](AtkSelection* selection, gint i) -> AtkObject* {
    auto* box = boxOf(selection);
    // The index counts selected items, not rows. With at most one row selected, 0 is the one valid
    // value, whatever the row's place in the list.
    if (!box || i != 0 || !box->selectedRow()) return nullptr;
    // The caller owns the reference it gets from this function, hence the extra one taken here.
    return ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(GTK_WIDGET(box->selectedRow()->gobj()))));
  };
  iface->get_selection_count = [](AtkSelection* selection) -> gint {
    auto* box = boxOf(selection);
    return box && box->selectedRow() ? 1 : 0;
  };
  iface->is_child_selected = [](AtkSelection* selection, gint i) -> gboolean {
    auto* box = boxOf(selection);
    // Here the index is a row's place in the list. The test of selectedRow comes first because a
    // null row and an empty selection would otherwise compare equal.
    return box && i >= 0 && box->selectedRow() && box->rowAt(static_cast<std::size_t>(i)) == box->selectedRow();
  };
  iface->remove_selection = [](AtkSelection* selection, gint i) -> gboolean {
    auto* box = boxOf(selection);
    if (!box || i != 0 || !box->selectedRow()) return FALSE;
    box->selectRow(nullptr);
    return TRUE;
  };
}

G_DEFINE_TYPE_WITH_CODE(LazyListAccessible, lazy_list_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_SELECTION, lazyListAccessibleSelectionInit))

void lazy_list_accessible_class_init(LazyListAccessibleClass*) {}
void lazy_list_accessible_init(LazyListAccessible*) {}

bool isKey(guint keyval, std::initializer_list<guint> keys) {
  return std::find(keys.begin(), keys.end(), keyval) != keys.end();
}

}  // namespace

// The type name gives this class a GType of its own, so what classInit writes into the class
// structure does not reach other containers.
LazyListBox::LazyListBox()
    : Glib::ObjectBase("TandrelLazyListBox"), Glib::ExtraClassInit(&LazyListBox::classInit), Gtk::Container() {
  set_has_window(true);
  set_can_focus(true);
  set_redraw_on_allocate(false);
  press_ = Gtk::GestureMultiPress::create(*this);
  press_->set_button(GDK_BUTTON_PRIMARY);
  // In the bubble phase a button inside a row sees the press first and can claim it, so that a
  // click on it does not also activate the row.
  press_->set_propagation_phase(Gtk::PHASE_BUBBLE);
  press_->signal_pressed().connect([this](int, double, double y) {
    const auto index = rowAtY(static_cast<int>(y));
    pressed_ = index && entries_[*index].row->is_sensitive() ? entries_[*index].row : nullptr;
    if (pressed_ && pressed_->get_activatable()) pressed_->set_state_flags(Gtk::STATE_FLAG_ACTIVE, false);
  });
  press_->signal_released().connect([this](int, double, double y) {
    auto* row = pressed_;
    // Forgotten before any signal goes out: handlers of the selection or activation may change the
    // rows.
    pressed_ = nullptr;
    if (!row) return;
    row->unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
    const auto index = rowAtY(static_cast<int>(y));
    // Released over another row, or over none: the press was dragged away and is no click.
    if (!index || entries_[*index].row != row) return;
    if (row->get_selectable()) selectRow(row);
    if (get_focus_on_click()) row->grab_focus();
    activate(*row);
  });
  press_->signal_cancel().connect([this](GdkEventSequence*) {
    if (pressed_) pressed_->unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
    pressed_ = nullptr;
  });
}

LazyListBox::~LazyListBox() {
  for (auto& connection : adjustmentConnections_) connection.disconnect();
  // A widget GTK has destroyed already dropped its tick callbacks itself.
  if (layoutTick_ != 0 && GTK_IS_WIDGET(gobj())) remove_tick_callback(layoutTick_);
  // As a container does when it is destroyed; by now its vfuncs no longer
  // reach this object.
  while (!entries_.empty()) gtk_widget_destroy(GTK_WIDGET(entries_.back().row->gobj()));
}

void LazyListBox::classInit(void* klass, void*) {
  auto* widgetClass = static_cast<GtkWidgetClass*>(klass);
  // The CSS name Gtk::ListBox uses, so theme rules for lists and their rows apply here too.
  gtk_widget_class_set_css_name(widgetClass, "list");
  gtk_widget_class_set_accessible_type(widgetClass, lazy_list_accessible_get_type());
  gtk_widget_class_set_accessible_role(widgetClass, ATK_ROLE_LIST_BOX);
}

void LazyListBox::onRowActivate(GtkListBoxRow* row, void* self) {
  static_cast<LazyListBox*>(self)->activate(*Glib::wrap(row));
}

void LazyListBox::onRowGrabFocus(GtkWidget* row, void*) {
  // A list box row takes the focus only inside a Gtk::ListBox (it moves
  // that list's cursor); here the plain widget's way does the job.
  GTK_WIDGET_CLASS(g_type_class_peek(GTK_TYPE_BIN))->grab_focus(row);
  // Connected handlers run before the row's own class handler for this signal; stopping here keeps
  // that one from running and undoing the work.
  g_signal_stop_emission_by_name(row, "grab-focus");
}

void LazyListBox::onRowShowOrHide(GtkWidget* row, void* self) {
  auto* box = static_cast<LazyListBox*>(self);
  const auto index = box->indexOf(*Glib::wrap(row));
  if (!index) return;
  auto& entry = box->entries_[*index];
  // GTK updates the flag before connected handlers of show and hide run, so this reads the new
  // state for both signals.
  entry.visible = gtk_widget_get_visible(row);
  entry.markStale();
  box->needsMeasure_ = true;
  box->topsStale_ = true;
}

void LazyListBox::activate(Gtk::ListBoxRow& row) {
  // Clicks and the row's own activate signal both end here, so this one test covers the two ways.
  if (row.get_activatable()) rowActivated_.emit(row);
}

// The rows.

void LazyListBox::insert(Gtk::ListBoxRow& row, std::size_t index) {
  // Any index past the end appends.
  index = std::min(index, entries_.size());
  Entry entry{&row};
  entry.activateHandler = g_signal_connect(row.gobj(), "activate", G_CALLBACK(&LazyListBox::onRowActivate), this);
  entry.focusHandler = g_signal_connect(row.gobj(), "grab-focus", G_CALLBACK(&LazyListBox::onRowGrabFocus), this);
  entry.showHandler = g_signal_connect(row.gobj(), "show", G_CALLBACK(&LazyListBox::onRowShowOrHide), this);
  entry.hideHandler = g_signal_connect(row.gobj(), "hide", G_CALLBACK(&LazyListBox::onRowShowOrHide), this);
  entry.visible = row.get_visible();
  // Mapped once it has a place in sight.
  row.set_child_visible(false);
  // The entry is in place before the row is parented, so whatever GTK asks of the list during
  // set_parent already finds it there.
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), entry);
  renumber(index, entries_.size());
  topsStale_ = true;
  needsMeasure_ = true;
  row.set_parent(*this);
}

void LazyListBox::move(std::size_t from, std::size_t to) {
  // Both are places in the list as it stands, and to is where the row ends up: moving 1 to 3 in A
  // B C D gives A C D B. A place out of range changes nothing.
  if (from >= entries_.size() || to >= entries_.size() || from == to) return;
  const Entry entry = entries_[from];
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(from));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(to), entry);
  renumber(std::min(from, to), std::max(from, to) + 1);
  topsStale_ = true;
  // The heights stay: only places change.
  scheduleLayout();
}

std::optional<std::size_t> LazyListBox::indexOf(const Gtk::Widget& row) const {
  // The map from widget to place is rebuilt in one pass at the first lookup after a large shift.
  // Several such shifts in a row thus cost one rebuild.
  if (indexStale_) {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(GTK_WIDGET(entries_[i].row->gobj()), i);
    indexStale_ = false;
  }
  const auto found = index_.find(row.gobj());
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

// The list's own filter, kept apart from the row's visible flag: a row takes room when both are
// set. An index out of range throws.
void LazyListBox::setShown(std::size_t index, bool shown) {
  auto& entry = entries_.at(index);
  if (entry.shown == shown) return;
  entry.shown = shown;
  entry.markStale();
  // Drawing goes by the placed flag, so the row is taken out at once instead of staying painted
  // until the next layout.
  if (!shown && entry.placed) unplace(index);
  topsStale_ = true;
  needsMeasure_ = true;
  queue_resize();
}

// Covers the places from up to, but not including, to. Appending a row updates one map entry;
// inserting at the top of 500 rows goes past the limit of 32 and just marks the map stale.
void LazyListBox::renumber(std::size_t from, std::size_t to) {
  // A row risen from the bottom shifts all: looked up again only when asked.
  if (indexStale_ || to - from > 32) {
    indexStale_ = true;
    return;
  }
  for (std::size_t i = from; i < to; ++i) index_.insert_or_assign(GTK_WIDGET(entries_[i].row->gobj()), i);
}

bool LazyListBox::takesRoom(const Entry& entry) const { return entry.shown && entry.visible; }

bool LazyListBox::focusable(std::size_t index) const {
  const auto& entry = entries_[index];
  return takesRoom(entry) && entry.row->is_sensitive();
}

std::optional<std::size_t> LazyListBox::nextFocusable(std::optional<std::size_t> from, int step) const {
  const auto n = static_cast<std::ptrdiff_t>(entries_.size());
  // Begins beside from, so that row itself is not a result. Without from it begins at the end the
  // step leads away from: the first row for 1, the last for -1.
  std::ptrdiff_t i = from ? static_cast<std::ptrdiff_t>(*from) + step : (step > 0 ? 0 : n - 1);
  for (; i >= 0 && i < n; i += step) {
    if (focusable(static_cast<std::size_t>(i))) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

// Selection.

void LazyListBox::setSelectionMode(Gtk::SelectionMode mode) {
  // Every mode but none is treated as single; the list holds one selected row at most.
  mode_ = mode == Gtk::SELECTION_NONE ? Gtk::SELECTION_NONE : Gtk::SELECTION_SINGLE;
  if (mode_ == Gtk::SELECTION_NONE) selectRow(nullptr);
}

void LazyListBox::selectRow(Gtk::ListBoxRow* row) {
  // A row that is refused leaves the present selection as it is. Null skips these tests, so
  // clearing works in every mode, which setSelectionMode relies on after it has switched to none.
  if (row && (mode_ == Gtk::SELECTION_NONE || !indexOf(*row) || !row->get_selectable())) return;
  if (row == selected_) return;
  if (selected_) selected_->unset_state_flags(Gtk::STATE_FLAG_SELECTED);
  selected_ = row;
  if (row) row->set_state_flags(Gtk::STATE_FLAG_SELECTED, false);
  // Sent after the member and the state flags are updated, so a handler that asks for the selected
  // row gets the new one.
  rowSelected_.emit(row);
  g_signal_emit_by_name(gtk_widget_get_accessible(GTK_WIDGET(gobj())), "selection-changed");
}

// Measuring and laying out.

Gtk::Border LazyListBox::frame() const {
  auto style = get_style_context();
  const auto state = style->get_state();
  auto padding = style->get_padding(state);
  const auto border = style->get_border(state);
  padding.set_left(padding.get_left() + border.get_left());
  padding.set_right(padding.get_right() + border.get_right());
  padding.set_top(padding.get_top() + border.get_top());
  padding.set_bottom(padding.get_bottom() + border.get_bottom());
  return padding;
}

void LazyListBox::measure(int width) const {
  // Only what may have changed: asking every row, even for a size GTK has
  // kept, costs a long list most of the time a change takes.
  const bool all = width != measuredWidth_;
  for (const auto& entry : entries_) {
    // Placed rows are asked each time, as their content can change without a stale mark here. The
    // others wait for a mark or a new width, or for layout to measure them as they come into
    // sight.
    if (all || entry.heightStale || entry.placed) measureHeight(entry, width);
  }
  measuredWidth_ = width;
  needsMeasure_ = false;
}

int LazyListBox::heightOf(const Entry& entry, int width) const {
  int height = 0;
  int natural = 0;
  // Rows get their minimum height for the width. One that takes no room counts as 0 and so begins
  // where the next row does.
  if (takesRoom(entry)) entry.row->get_preferred_height_for_width(width, height, natural);
  return height;
}

bool LazyListBox::measureHeight(const Entry& entry, int width) const {
  const int height = heightOf(entry, width);
  entry.heightStale = false;
  // An unchanged height leaves the sums in tops valid, and tells layout that the list need not ask
  // for a new size.
  if (height == entry.height) return false;
  entry.height = height;
  topsStale_ = true;
  return true;
}

const std::vector<int>& LazyListBox::tops() {
  if (topsStale_ || tops_.size() != entries_.size() + 1) {
    tops_.resize(entries_.size() + 1);
    tops_[0] = 0;
    // One more value than there are rows, the last being the whole height: heights of 20, 0 and 30
    // give 0, 20, 20, 50.
    for (std::size_t i = 0; i < entries_.size(); ++i) tops_[i + 1] = tops_[i] + entries_[i].height;
    topsStale_ = false;
  }
  return tops_;
}

Gtk::SizeRequestMode LazyListBox::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void LazyListBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  for (const auto& entry : entries_) {
    if (!takesRoom(entry)) continue;
    // Rows out of sight keep the width they were measured at; they are
    // measured again once in sight.
    if (entry.widthStale || entry.placed) {
      entry.row->get_preferred_width(entry.minimumWidth, entry.naturalWidth);
      entry.widthStale = false;
    }
    minimum = std::max(minimum, entry.minimumWidth);
    natural = std::max(natural, entry.naturalWidth);
  }
  const auto border = frame();
  minimum += border.get_left() + border.get_right();
  natural += border.get_left() + border.get_right();
}

void LazyListBox::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  const auto border = frame();
  width = std::max(0, width - border.get_left() - border.get_right());
  int sum = 0;
  // Before the first layout, and at the width laid out, the heights go into the cache that layout
  // itself uses. A question at 200 to a list laid out at 380 takes the other branch and leaves the
  // heights for 380 alone.
  if (laidOutWidth_ < 0 || width == laidOutWidth_) {
    measure(width);
    for (const auto& entry : entries_) sum += entry.height;
  } else {
    // Asked for another width (the window's minimum, say): kept apart, so
    // asking at both widths by turns measures only what may have changed.
    const bool all = width != otherWidth_;
    for (const auto& entry : entries_) {
      if (all || entry.otherHeightStale || entry.placed) {
        entry.otherHeight = heightOf(entry, width);
        entry.otherHeightStale = false;
      }
      sum += entry.otherHeight;
    }
    otherWidth_ = width;
  }
  minimum = natural = sum + border.get_top() + border.get_bottom();
}

void LazyListBox::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int width = 0;
  int naturalWidth = 0;
  // Without a given width the answer is the height at the minimum width. That width includes the
  // frame, which the next call takes off again.
  get_preferred_width_vfunc(width, naturalWidth);
  get_preferred_height_for_width_vfunc(width, minimum, natural);
}

void LazyListBox::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void LazyListBox::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  if (get_realized()) {
    get_window()->move_resize(allocation.get_x(), allocation.get_y(), allocation.get_width(),
                              allocation.get_height());
  }
  // Before layout, because sight reads the adjustment found here.
  followAdjustment();
  layout();
}

void LazyListBox::on_style_updated() {
  Gtk::Container::on_style_updated();
  // Fonts and paddings of every row may have changed with it.
  for (const auto& entry : entries_) entry.markStale();
  needsMeasure_ = true;
}

void LazyListBox::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Container::on_hierarchy_changed(previous);
  // Also sent when an ancestor enters or leaves a window, so a list moved along with its page
  // finds its new scroller.
  followAdjustment();
}

void LazyListBox::followAdjustment() {
  Gtk::Widget* parent = get_parent();
  while (parent && !GTK_IS_SCROLLABLE(parent->gobj())) parent = parent->get_parent();
  Glib::RefPtr<Gtk::Adjustment> adjustment;
  // The getter lends its adjustment, so the wrapper has to take a reference of its own.
  if (parent) adjustment = Glib::wrap(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(parent->gobj())), true);
  // This runs at each allocation; with the same scroller the existing connections stay.
  if (adjustment == adjustment_) return;
  for (auto& connection : adjustmentConnections_) connection.disconnect();
  adjustmentConnections_.clear();
  adjustment_ = adjustment;
  if (!adjustment_) return;
  // Scrolled: the rows coming into sight get their places once the
  // margin laid out is used up.
  const auto scrolled = [this] {
    const auto [from, to] = sight();
    // Both ranges include the margin kAhead on either side, so a new layout is due when an edge
    // has moved out by more than half of it. Were the margin 400, scrolling by 200 pixels would do
    // nothing yet and 201 would schedule one.
    if (from + kAhead / 2 < laidOut_.first || to - kAhead / 2 > laidOut_.second) scheduleLayout();
  };
  adjustmentConnections_.push_back(adjustment_->signal_value_changed().connect(scrolled));
  // Covers a scroller that becomes taller without its value changing.
  adjustmentConnections_.push_back(adjustment_->signal_changed().connect(scrolled));
}

std::optional<int> LazyListBox::contentOffset() {
  // Climbs to the child that the scroller moves and measures the list's top within it: 0 when the
  // list is that child itself, and nothing when there is no scroller above.
  Gtk::Widget* content = this;
  Gtk::Widget* parent = get_parent();
  while (parent && !GTK_IS_SCROLLABLE(parent->gobj())) {
    content = parent;
    parent = parent->get_parent();
  }
  if (!parent) return std::nullopt;
  int x = 0;
  int y = 0;
  if (content != this && !translate_coordinates(*content, 0, 0, x, y)) return std::nullopt;
  return y;
}

std::pair<int, int> LazyListBox::sight() {
  constexpr int everything = std::numeric_limits<int>::max() / 2;
  const auto offset = adjustment_ ? contentOffset() : std::nullopt;
  // Without a scroller each row that takes room counts as in sight.
  if (!offset) return {-everything, everything};
  // Turned into the list's own coordinates: a list 120 pixels down in the scrolled content, with
  // the scroller at 300, is seen from 180 on.
  const int top = static_cast<int>(adjustment_->get_value()) - *offset;
  int page = static_cast<int>(adjustment_->get_page_size());
  // A scroller without a size yet reports no page; the window's height stands in, so that the
  // first layout has rows to place.
  if (page <= 0) page = get_toplevel()->get_allocated_height();
  return {top - kAhead, top + page + kAhead};
}

void LazyListBox::scheduleLayout() {
  // Many requests within one frame share a single layout.
  if (layoutTick_ != 0) return;
  if (!get_mapped()) {
    // Laid out when it is allocated.
    queue_allocate();
    return;
  }
  // Before the frame's layout and paint: what moved, or came into sight,
  // is drawn in that frame, and nothing else is drawn again.
  layoutTick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Cleared first, so that a request made during this layout gets a tick of its own.
    layoutTick_ = 0;
    layout();
    return false;
  });
}

void LazyListBox::layout() {
  const auto border = frame();
  const int width = std::max(0, get_allocated_width() - border.get_left() - border.get_right());
  // Set before measuring: from here on, height requests for this width use the same cache as the
  // layout.
  laidOutWidth_ = width;
  if (width != measuredWidth_ || needsMeasure_) measure(width);
  const auto& top = tops();
  const auto [from, to] = sight();
  laidOut_ = {from, to};
  const Gtk::Widget* focus = get_focus_child();
  bool resized = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& entry = entries_[i];
    // A row coming into sight may have changed while it was out of it.
    if (!entry.placed && takesRoom(entry) && border.get_top() + top[i] < to &&
        border.get_top() + top[i] + std::max(entry.height, 1) > from && measureHeight(entry, width)) {
      resized = true;
      // Refreshes in place the vector that top refers to, so this row and those after it use the
      // new height.
      tops();
    }
    const int y = border.get_top() + top[i];
    // Touching the edge is not enough: a row from 100 to 150 is out when the range ends at 100 or
    // begins at 150.
    const bool inSight = y < to && y + entry.height > from;
    // The focused row keeps its place out of sight: unmapped, it would
    // lose the keyboard.
    if (takesRoom(entry) && (inSight || entry.row == focus)) {
      place(i, border);
    } else if (entry.placed) {
      unplace(i);
    }
  }
  // The list's own height changed with it.
  if (resized) queue_resize();
}

void LazyListBox::place(std::size_t index) { place(index, frame()); }

void LazyListBox::place(std::size_t index, const Gtk::Border& border) {
  auto& entry = entries_[index];
  // Focus can arrive before the first measuring, when there is no width to place a row at; a later
  // layout then does it.
  if (measuredWidth_ < 0) return;
  // A caller outside layout may come while heights are stale, and the place below is the sum of
  // all the heights above.
  if (needsMeasure_) measure(measuredWidth_);
  if (!entry.placed) {
    entry.placed = true;
    entry.row->set_child_visible(true);
  }
  Gtk::Allocation allocation(border.get_left(), border.get_top() + tops()[index], measuredWidth_, entry.height);
  entry.row->size_allocate(allocation);
}

void LazyListBox::unplace(std::size_t index) {
  auto& entry = entries_[index];
  entry.placed = false;
  // Unmaps the row but leaves its visible flag, so no hide signal comes back to onRowShowOrHide.
  entry.row->set_child_visible(false);
}

std::optional<Gdk::Rectangle> LazyListBox::rowArea(std::size_t index) {
  if (index >= entries_.size() || !takesRoom(entries_[index])) return std::nullopt;
  const auto border = frame();
  return Gdk::Rectangle(border.get_left(), border.get_top() + tops()[index], std::max(measuredWidth_, 0),
                        entries_[index].height);
}

std::optional<std::size_t> LazyListBox::rowAtY(int y) {
  const auto& top = tops();
  y -= frame().get_top();
  if (entries_.empty() || y < 0 || y >= top.back()) return std::nullopt;
  // The last row beginning at or above y; rows that take no room begin
  // where the next one does.
  const auto after = std::upper_bound(top.begin(), top.end(), y);
  // With tops of 0, 20, 20, 50 and y at 20, the first greater value is the 50 at 3; one less is
  // row 2, which passes over the empty row 1.
  auto index = static_cast<std::size_t>(after - top.begin()) - 1;
  while (index < entries_.size() && entries_[index].height == 0) ++index;
  if (index >= entries_.size()) return std::nullopt;
  return index;
}

void LazyListBox::scrollTo(std::size_t index) {
  const auto area = rowArea(index);
  const auto offset = adjustment_ ? contentOffset() : std::nullopt;
  if (!area || !offset) return;
  // Back to the scroller's coordinates, the reverse of sight. clamp_page moves as little as it
  // can, so a row already fully in view does not scroll.
  adjustment_->clamp_page(*offset + area->get_y(), *offset + area->get_y() + area->get_height());
}

// Drawing.

void LazyListBox::on_realize() {
  // A widget with a window of its own creates it here and does not call the base class, which
  // would expect to use the parent's.
  set_realized();
  const auto allocation = get_allocation();
  GdkWindowAttr attributes{};
  attributes.x = allocation.get_x();
  attributes.y = allocation.get_y();
  attributes.width = allocation.get_width();
  attributes.height = allocation.get_height();
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.visual = gtk_widget_get_visual(GTK_WIDGET(gobj()));
  // Presses and releases feed the gesture; motion and crossings feed the highlight under the
  // pointer.
  attributes.event_mask = static_cast<int>(get_events()) | GDK_EXPOSURE_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                          GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
  auto window = Gdk::Window::create(get_parent_window(), &attributes, GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
  set_window(window);
  // Links the window to this widget, so that its events are delivered here.
  register_window(window);
}

bool LazyListBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto style = get_style_context();
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  // Drawn from 0, 0 because the list has its own window; the row places count from the same
  // corner.
  style->render_background(cr, 0, 0, width, height);
  style->render_frame(cr, 0, 0, width, height);
  for (const auto& entry : entries_) {
    if (entry.placed) propagate_draw(*entry.row, cr);
  }
  return false;
}

// The keyboard.

bool LazyListBox::on_focus(Gtk::DirectionType direction) {
  // Returning true keeps the focus in the list; false lets GTK go on to the next widget outside.
  const bool back = direction == Gtk::DIR_UP || direction == Gtk::DIR_TAB_BACKWARD;
  const bool forth = direction == Gtk::DIR_DOWN || direction == Gtk::DIR_TAB_FORWARD;
  std::optional<std::size_t> target;
  if (auto* focus = get_focus_child(); focus && indexOf(*focus)) {
    const auto index = *indexOf(*focus);
    auto* row = entries_[index].row;
    auto* child = row->get_child();
    // Into and through what the row holds first, as a list box row does.
    if (row->has_focus()) {
      if (child && (direction == Gtk::DIR_RIGHT || direction == Gtk::DIR_TAB_FORWARD) &&
          child->child_focus(direction)) {
        return true;
      }
    } else if (row->get_focus_child()) {
      if (child && child->child_focus(direction)) return true;
      // Going back from inside a row stops at the row itself before it moves on to the row above.
      if (direction == Gtk::DIR_LEFT || direction == Gtk::DIR_TAB_BACKWARD) {
        row->grab_focus();
        return true;
      }
    }
    // Left and right work within a row and do not lead to another one.
    if (!back && !forth) return false;
    target = nextFocusable(index, back ? -1 : 1);
  } else if (auto selected = selected_ ? indexOf(*selected_) : std::nullopt; selected && focusable(*selected)) {
    // Entering the list lands on the selected row, if it can take the focus, whichever side the
    // focus comes from.
    target = selected;
  } else {
    target = nextFocusable(std::nullopt, back ? -1 : 1);
  }
  if (!target) {
    // Tab leaves the list at its end. For the arrows keynav_failed decides: true means the focus
    // stays here.
    return (direction == Gtk::DIR_UP || direction == Gtk::DIR_DOWN) && keynav_failed(direction);
  }
  focusRow(*target, direction);
  return true;
}

void LazyListBox::focusRow(std::size_t index, Gtk::DirectionType direction) {
  auto* row = entries_[index].row;
  // Mapped before the focus goes in.
  place(index);
  scrollTo(index);
  // Going back or left enters the row through its content; if nothing in there takes the focus,
  // the row does.
  if (auto* child = row->get_child();
      child && (direction == Gtk::DIR_LEFT || direction == Gtk::DIR_TAB_BACKWARD) && child->child_focus(direction)) {
    return;
  }
  row->grab_focus();
}

void LazyListBox::on_set_focus_child(Gtk::Widget* child) {
  Gtk::Container::on_set_focus_child(child);
  if (!child) return;
  // However the focus came (keys, a click, a screen reader, the program),
  // the row is shown.
  if (const auto index = indexOf(*child)) {
    place(*index);
    scrollTo(*index);
  }
}

bool LazyListBox::on_key_press_event(GdkEventKey* event) {
  if (isKey(event->keyval, {GDK_KEY_Up, GDK_KEY_KP_Up, GDK_KEY_Down, GDK_KEY_KP_Down, GDK_KEY_Home, GDK_KEY_KP_Home,
                            GDK_KEY_End, GDK_KEY_KP_End, GDK_KEY_Page_Up, GDK_KEY_KP_Page_Up, GDK_KEY_Page_Down,
                            GDK_KEY_KP_Page_Down})) {
    // With Control held the focus moves and the selection stays.
    moveCursor(event->keyval, (event->state & GDK_CONTROL_MASK) == 0);
    return true;
  }
  return Gtk::Container::on_key_press_event(event);
}

void LazyListBox::moveCursor(int keyval, bool select) {
  auto* focus = get_focus_child();
  const auto from = focus ? indexOf(*focus) : std::nullopt;
  const auto key = static_cast<guint>(keyval);
  const bool up = isKey(key, {GDK_KEY_Up, GDK_KEY_KP_Up, GDK_KEY_Home, GDK_KEY_KP_Home, GDK_KEY_Page_Up,
                              GDK_KEY_KP_Page_Up});
  std::optional<std::size_t> target;
  if (isKey(key, {GDK_KEY_Up, GDK_KEY_KP_Up, GDK_KEY_Down, GDK_KEY_KP_Down})) {
    target = nextFocusable(from, up ? -1 : 1);
  } else if (isKey(key, {GDK_KEY_Home, GDK_KEY_KP_Home, GDK_KEY_End, GDK_KEY_KP_End})) {
    // The step runs against the key's direction: Home looks down from the first row, End up from
    // the last, so rows that cannot take the focus are skipped.
    target = nextFocusable(std::nullopt, up ? 1 : -1);
  } else if (from) {
    // A page: the row a page's height away, at least the next one.
    const int page = adjustment_ ? static_cast<int>(adjustment_->get_page_increment()) : 100;
    const auto& top = tops();
    // Kept within the rows, so a page beyond the end aims at the last one. From a row at 500 with
    // a page of 300, Page Up aims at 200, before the frame is added.
    const int y = std::clamp(frame().get_top() + top[*from] + (up ? -page : page), 0, std::max(0, top.back() - 1));
    target = rowAtY(y);
    // Landed on a row that cannot take the focus: looks back toward the row it came from, not
    // further away.
    if (target && !focusable(*target)) target = nextFocusable(*target, up ? 1 : -1);
    // A row taller than the page leads back to itself; the neighbour is then the smallest step.
    if (!target || target == from) target = nextFocusable(from, up ? -1 : 1);
  } else {
    target = nextFocusable(std::nullopt, up ? -1 : 1);
  }
  if (!target || target == from) {
    // Past the end: on to what comes before or after the list.
    const auto direction = up ? Gtk::DIR_UP : Gtk::DIR_DOWN;
    if (!keynav_failed(direction)) {
      if (auto* toplevel = get_toplevel()) toplevel->child_focus(up ? Gtk::DIR_TAB_BACKWARD : Gtk::DIR_TAB_FORWARD);
    }
    return;
  }
  focusRow(*target, up ? Gtk::DIR_UP : Gtk::DIR_DOWN);
  if (select) selectRow(entries_[*target].row);
}

// The pointer.

bool LazyListBox::on_motion_notify_event(GdkEventMotion* event) {
  double x = event->x;
  double y = event->y;
  // From a window of a row's own up to the list's.
  for (GdkWindow* window = event->window; window && window != get_window()->gobj();
       window = gdk_window_get_parent(window)) {
    gdk_window_coords_to_parent(window, x, y, &x, &y);
  }
  const auto index = rowAtY(static_cast<int>(y));
  setPrelight(index ? entries_[*index].row : nullptr);
  return Gtk::Container::on_motion_notify_event(event);
}

bool LazyListBox::on_leave_notify_event(GdkEventCrossing* event) {
  // Crossing into a window inside the list is reported as inferior and keeps the highlight.
  if (event->window == get_window()->gobj() && event->detail != GDK_NOTIFY_INFERIOR) setPrelight(nullptr);
  return Gtk::Container::on_leave_notify_event(event);
}

void LazyListBox::setPrelight(Gtk::ListBoxRow* row) {
  // A row that cannot be activated gets no highlight, and the one shown before still goes.
  if (row && (!row->is_sensitive() || !row->get_activatable())) row = nullptr;
  if (row == prelight_) return;
  if (prelight_) prelight_->unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);
  prelight_ = row;
  if (row) row->set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
}

// The container.

void LazyListBox::on_add(Gtk::Widget* widget) {
  auto* row = dynamic_cast<Gtk::ListBoxRow*>(widget);
  if (!row) {
    g_warning("A LazyListBox holds Gtk::ListBoxRow only");
    return;
  }
  insert(*row, entries_.size());
}

void LazyListBox::on_remove(Gtk::Widget* widget) {
  const auto index = widget ? indexOf(*widget) : std::nullopt;
  if (!index) return;
  auto* row = entries_[*index].row;
  // The handlers carry this list as their data, so they go before the row does; a row that lives
  // on elsewhere must not call back into it.
  g_signal_handler_disconnect(row->gobj(), entries_[*index].activateHandler);
  g_signal_handler_disconnect(row->gobj(), entries_[*index].focusHandler);
  g_signal_handler_disconnect(row->gobj(), entries_[*index].showHandler);
  g_signal_handler_disconnect(row->gobj(), entries_[*index].hideHandler);
  const bool wasSelected = row == selected_;
  // Cleared directly and not through selectRow, which would emit while the row is still in the
  // list. The signal follows at the end, when entries and places are right again.
  if (wasSelected) selected_ = nullptr;
  if (row == prelight_) prelight_ = nullptr;
  if (row == pressed_) pressed_ = nullptr;
  const bool tookRoom = takesRoom(entries_[*index]);
  if (wasSelected) row->unset_state_flags(Gtk::STATE_FLAG_SELECTED);
  // A stale map is cleared at its rebuild anyway; a current one must not keep the address of a row
  // that may be freed.
  if (!indexStale_) index_.erase(GTK_WIDGET(row->gobj()));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*index));
  renumber(*index, entries_.size());
  topsStale_ = true;
  // The last reference may go with it.
  row->unparent();
  // A row that took no room leaves the list's size as it was.
  if (tookRoom) queue_resize();
  if (wasSelected) {
    rowSelected_.emit(nullptr);
    g_signal_emit_by_name(gtk_widget_get_accessible(GTK_WIDGET(gobj())), "selection-changed");
  }
}

GType LazyListBox::child_type_vfunc() const { return Gtk::ListBoxRow::get_type(); }

void LazyListBox::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // A callback may remove the row it is given.
  std::vector<GtkWidget*> rows;
  rows.reserve(entries_.size());
  for (const auto& entry : entries_) rows.push_back(GTK_WIDGET(entry.row->gobj()));
  for (auto* row : rows) callback(row, data);
}

}  // namespace tandrel::app
