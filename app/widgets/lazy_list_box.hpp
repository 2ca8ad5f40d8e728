#pragma once

// A list of rows for long lists in a scrolled window. It lays out, maps and
// draws only the rows in sight of the scrolled window and a margin around
// them; each row keeps the height it was last measured at, so one row moving
// from the bottom to the top costs the rows in sight, not every row it
// passed (a Gtk::ListBox allocates each of those again, and with hundreds of
// rows that is most of a frame). Rows out of sight are not mapped: what they
// show learns it, as with any widget that leaves the screen.
//
// It behaves as a Gtk::ListBox for the keyboard and the pointer: Up, Down,
// Page Up, Page Down, Home and End move the focus through the rows (into
// rows not in sight too, which are scrolled to) and select the row reached
// unless Ctrl is held; Tab enters and leaves the rows; Enter and Space
// activate the focused row; a click selects and activates; the row under
// the pointer is lit. Its CSS node is "list" with "row" children, and its
// accessible is a list box that offers its selection, with the rows as
// list items.
//
// The rows are Gtk::ListBoxRow, placed by index: insert, move and remove
// (gtk_container_remove, or destroying the row) keep the others untouched.

#include <glibmm/extraclassinit.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/container.h>
#include <gtkmm/gesturemultipress.h>
#include <gtkmm/listboxrow.h>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tandrel::app {

class LazyListBox : public Glib::ExtraClassInit, public Gtk::Container {
 public:
  // Rows laid out beyond the part in sight, above and below it, in pixels.
  static constexpr int kAhead = 240;

  LazyListBox();
  ~LazyListBox() override;
  LazyListBox(const LazyListBox&) = delete;
  LazyListBox& operator=(const LazyListBox&) = delete;

  void insert(Gtk::ListBoxRow& row, std::size_t index);
  // `to` is the row's index after the move.
  void move(std::size_t from, std::size_t to);
  std::size_t size() const { return entries_.size(); }
  Gtk::ListBoxRow* rowAt(std::size_t index) const {
    return index < entries_.size() ? entries_[index].row : nullptr;
  }
  std::optional<std::size_t> indexOf(const Gtk::Widget& row) const;
  // A row filtered out takes no room, is not drawn and the keys pass it by.
  void setShown(std::size_t index, bool shown);
  bool shown(std::size_t index) const { return entries_.at(index).shown; }

  // Where the row lies in the list and how high it is, as laid out (also
  // for rows out of sight); none for a row that takes no room.
  std::optional<Gdk::Rectangle> rowArea(std::size_t index);
  // The row has its place on screen: allocated and mapped.
  bool placed(std::size_t index) const { return entries_.at(index).placed; }

  // NONE, SINGLE or BROWSE (the last two alike); SINGLE unless set.
  void setSelectionMode(Gtk::SelectionMode mode);
  Gtk::ListBoxRow* selectedRow() const { return selected_; }
  // None: clears the selection. Emits signal_rowSelected when it changes.
  void selectRow(Gtk::ListBoxRow* row);
  sigc::signal<void(Gtk::ListBoxRow*)>& signal_rowSelected() { return rowSelected_; }
  // By Enter, Space, a click, or the row's activate().
  sigc::signal<void(Gtk::ListBoxRow&)>& signal_rowActivated() { return rowActivated_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_realize() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_focus(Gtk::DirectionType direction) override;
  void on_set_focus_child(Gtk::Widget* child) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  void on_hierarchy_changed(Gtk::Widget* previous) override;
  void on_style_updated() override;

  void on_add(Gtk::Widget* widget) override;
  void on_remove(Gtk::Widget* widget) override;
  GType child_type_vfunc() const override;
  void forall_vfunc(gboolean include_internals, GtkCallback callback, gpointer data) override;

 private:
  struct Entry {
    Gtk::ListBoxRow* row;
    gulong activateHandler = 0;
    gulong focusHandler = 0;
    gulong showHandler = 0;
    gulong hideHandler = 0;
    // As last measured: a row out of sight is measured again when it comes
    // into sight, so a change out of sight costs no other row anything.
    mutable int height = 0;
    mutable int minimumWidth = 0;
    mutable int naturalWidth = 0;
    // Not measured since it came, was shown or the style changed.
    mutable bool heightStale = true;
    // The height at another width than the list's own.
    mutable int otherHeight = 0;
    mutable bool otherHeightStale = true;
    mutable bool widthStale = true;
    // The row's own visibility, followed through its show and hide.
    bool visible = true;
    bool shown = true;
    bool placed = false;

    void markStale() const { heightStale = otherHeightStale = widthStale = true; }
  };

  static void classInit(void* klass, void* data);
  static void onRowActivate(GtkListBoxRow* row, void* self);
  static void onRowGrabFocus(GtkWidget* row, void* self);
  static void onRowShowOrHide(GtkWidget* row, void* self);

  // Padding and border of the list's own node.
  Gtk::Border frame() const;
  // The rows' heights at `width`: all of them at a new width, else the
  // rows in sight and those not measured since they came or were shown.
  void measure(int width) const;
  // The row's height measured again; whether it changed.
  bool measureHeight(const Entry& entry, int width) const;
  // The row's height at `width` as GTK gives it; none when it takes no room.
  int heightOf(const Entry& entry, int width) const;
  const std::vector<int>& tops();
  void renumber(std::size_t from, std::size_t to);
  bool takesRoom(const Entry& entry) const;
  // The part of the list in sight of the scrolled window around it, in the
  // list's coordinates, with the margin; all of it when there is none.
  std::pair<int, int> sight();
  // Where the list begins in the scrolled window's content.
  std::optional<int> contentOffset();
  void followAdjustment();
  // Laid out before the next frame (without drawing the list again).
  void scheduleLayout();
  void layout();
  void place(std::size_t index);
  void place(std::size_t index, const Gtk::Border& border);
  void unplace(std::size_t index);
  // The row's place in the scrolled window's content: scrolled to show it.
  void scrollTo(std::size_t index);
  std::optional<std::size_t> rowAtY(int y);
  std::optional<std::size_t> nextFocusable(std::optional<std::size_t> from, int step) const;
  bool focusable(std::size_t index) const;
  void moveCursor(int keyval, bool extend);
  void focusRow(std::size_t index, Gtk::DirectionType direction);
  void setPrelight(Gtk::ListBoxRow* row);
  void activate(Gtk::ListBoxRow& row);

  std::vector<Entry> entries_;
  // Each row's index; rebuilt on the next look-up after a long shift.
  mutable std::unordered_map<const GtkWidget*, std::size_t> index_;
  mutable bool indexStale_ = false;
  // Heights measured for this width; a row came or was shown since.
  mutable int measuredWidth_ = -1;
  mutable bool needsMeasure_ = true;
  // The width the rows were last laid out at, and the other one asked for.
  int laidOutWidth_ = -1;
  mutable int otherWidth_ = -1;
  // Derived from the entries by tops(): where each row begins, and the end.
  std::vector<int> tops_;
  mutable bool topsStale_ = true;
  // What the last layout laid out, in the list's coordinates.
  std::pair<int, int> laidOut_{0, 0};
  guint layoutTick_ = 0;
  Gtk::SelectionMode mode_ = Gtk::SELECTION_SINGLE;
  Gtk::ListBoxRow* selected_ = nullptr;
  Gtk::ListBoxRow* prelight_ = nullptr;
  Gtk::ListBoxRow* pressed_ = nullptr;
  Glib::RefPtr<Gtk::Adjustment> adjustment_;
  std::vector<sigc::connection> adjustmentConnections_;
  Glib::RefPtr<Gtk::GestureMultiPress> press_;
  sigc::signal<void(Gtk::ListBoxRow*)> rowSelected_;
  sigc::signal<void(Gtk::ListBoxRow&)> rowActivated_;
};

}  // namespace tandrel::app
