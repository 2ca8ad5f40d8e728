/*
 * Mirrors a PageStack into a Gtk::Stack and a header bar. Each change of the stack arrives in
 * follow(), which saves the focus, adds new page widgets, picks the slide, lets showTop() switch
 * page and bar, and finally places the focus. Removed pages wait in leaving_ until the slide has
 * ended, then dropLeaving() takes their widgets out. Back requests from the "stack.back" action or
 * the keyboard go to the stack, and the view changes only through the signal that follows.
 * releasePages() undoes the wiring when the widget is destroyed or deleted.
 */
#include "app/widgets/page_stack_view.hpp"

#include <gdk/gdkkeysyms.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/accelgroup.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <stdexcept>

#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/page.hpp"

namespace tandrel::app {
namespace {

// Lets of() find a view from its stack alone. Being a function's static, the map is built at first
// use, whatever the order of static initialisation.
std::map<const PageStack*, PageStackView*>& viewsOfStacks() {
  static std::map<const PageStack*, PageStackView*> views;
  return views;
}

}  // namespace

PageStackView* PageStackView::of(const PageStack& stack) {
  auto found = viewsOfStacks().find(&stack);
  return found == viewsOfStacks().end() ? nullptr : found->second;
}

PageStackView::PageStackView(std::shared_ptr<PageStack> stack)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      stack_(std::move(stack)),
      header_(Gtk::make_managed<PageHeaderBar>()),
      pages_(Gtk::make_managed<Gtk::Stack>()),
      back_(Gio::SimpleAction::create("back")) {
  pack_start(*header_, false, false);
  pack_start(*pages_, true, true);
  header_->show();
  // Shown or hidden by the top page alone, whatever show_all() above does.
  header_->set_no_show_all(true);
  pages_->show();
  // With both off, the visible page alone sets the size asked for, so a large covered page does
  // not stretch a small one.
  pages_->set_vhomogeneous(false);
  pages_->set_hhomogeneous(false);
  pages_->set_interpolate_size(false);

  auto actions = Gio::SimpleActionGroup::create();
  actions->add_action(back_);
  insert_action_group("stack", actions);
  connections_.push_back(back_->signal_activate().connect([this](const Glib::VariantBase&) { stack_->back(); }));
  // The end of a slide is the moment when pages that left can be taken out.
  connections_.push_back(pages_->property_transition_running().signal_changed().connect([this] {
    if (!pages_->get_transition_running()) dropLeaving();
  }));
  connections_.push_back(stack_->signal_changed().connect(sigc::mem_fun(*this, &PageStackView::follow)));
  connections_.push_back(stack_->signal_back_changed().connect([this] {
    back_->set_enabled(stack_->canGoBack());
    header_->setBackVisible(stack_->canGoBack());
  }));
  // A view destroyed by its container would destroy its children first.
  destroyHandler_ = g_signal_connect(gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                       static_cast<PageStackView*>(self)->releasePages();
                                     }),
                                     this);
  viewsOfStacks()[stack_.get()] = this;
  // The stack may already hold pages, which no signal will announce to this view; an empty change
  // without a slide brings them in.
  follow({PageStack::Transition::none, {}});
}

PageStackView::~PageStackView() {
  // A later view of the same stack overwrites the entry, so only an entry that still points here
  // is removed.
  if (auto found = viewsOfStacks().find(stack_.get()); found != viewsOfStacks().end() && found->second == this) {
    viewsOfStacks().erase(found);
  }
  if (destroyHandler_ != 0) g_signal_handler_disconnect(gobj(), destroyHandler_);
  releasePages();
}

// Runs from the "destroy" signal, from the destructor, or from both in turn. Zeroing
// destroyHandler_ keeps the destructor from disconnecting a handler that has already run, and a
// null pages_ tells the second call that the children are released.
void PageStackView::releasePages() {
  destroyHandler_ = 0;
  for (auto& connection : connections_) connection.disconnect();
  titleChanged_.disconnect();
  headerBarChanged_.disconnect();
  pendingFocus_.disconnect();
  if (!pages_) return;
  header_->setEndWidget(nullptr);
  // The pages are the stack's: they leave the view whole.
  for (auto* child : pages_->get_children()) pages_->remove(*child);
  pages_ = nullptr;
}

Gtk::Widget& PageStackView::widgetOf(StackPage& page) {
  auto* widget = dynamic_cast<Gtk::Widget*>(&page);
  if (!widget) throw std::invalid_argument("A page stack view shows only pages that are widgets");
  return *widget;
}

Gtk::Widget* PageStackView::visiblePage() const {
  return pages_ && stack_->top() ? pages_->get_visible_child() : nullptr;
}

// Called with the stack already changed while shownTop_ still names the old top. If that page was
// removed, change.removed keeps it alive for the length of the call.
void PageStackView::follow(const PageStack::Change& change) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto* focus = window && window->get_is_toplevel() ? window->get_focus() : nullptr;
  // Focus moves only if it was in this view or nowhere; a change made in the background leaves
  // another part of the window its focus.
  const bool focusHere = !focus || focus == this || focus->is_ancestor(*this);
  auto* oldTop = shownTop_;
  const bool oldTopStays = oldTop && std::any_of(stack_->pages().begin(), stack_->pages().end(),
                                                 [&](const auto& p) { return p.get() == oldTop; });
  // The covered page remembers where the focus was in it.
  if (oldTop && oldTopStays && focus && focus->is_ancestor(widgetOf(*oldTop))) {
    focusIn_[oldTop] = std::make_unique<detail::WidgetHandle>(*focus);
  }
  // The map is keyed by raw pointer, so an entry left behind could be taken for that of a new page
  // at the same address.
  for (const auto& page : change.removed) focusIn_.erase(page.get());

  for (const auto& page : stack_->pages()) {
    auto& widget = widgetOf(*page);
    // A page with a parent is already in place, among them one that is put back on the stack while
    // it still slides out.
    if (!widget.get_parent()) {
      pages_->add(widget);
      widget.show();
    }
  }
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  auto type = Gtk::STACK_TRANSITION_TYPE_NONE;
  if (animated_ && change.transition == PageStack::Transition::forward) {
    type = rtl ? Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT : Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT;
  } else if (animated_ && change.transition == PageStack::Transition::backward) {
    type = rtl ? Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT : Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT;
  }
  pages_->set_transition_type(type);
  showTop();

  // Holding the shared pointers keeps the widgets alive for the slide. Without a slide no
  // transition is running, and the next line drops them at once.
  for (const auto& page : change.removed) leaving_.push_back(page);
  if (!pages_->get_transition_running()) dropLeaving();

  back_->set_enabled(stack_->canGoBack());
  header_->setBackVisible(stack_->canGoBack());

  auto* top = stack_->top();
  if (!top || top == oldTop || !focusHere || !window) return;
  pendingFocus_.disconnect();
  auto remembered = focusIn_.find(top);
  if (remembered != focusIn_.end()) {
    auto* widget = remembered->second->get();
    focusIn_.erase(remembered);
    // The remembered widget may be gone, moved out of the page or insensitive by now; then the
    // page is treated like a newly arrived one.
    if (widget && widget->is_ancestor(widgetOf(*top)) && widget->is_sensitive()) {
      widget->grab_focus();
      return;
    }
  }
  // The first control as laid out: once the page has its place.
  auto& page = widgetOf(*top);
  // The last argument connects after the default handler, when the page has passed its allocation
  // on to its children. It disconnects at the first call, so later resizes leave the focus alone.
  // If nothing in the page takes focus, pages_ gets it.
  pendingFocus_ = page.signal_size_allocate().connect(
      [this, &page](Gtk::Allocation&) {
        pendingFocus_.disconnect();
        auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
        if (!window || !pages_) return;
        if (!page.child_focus(Gtk::DIR_TAB_FORWARD)) window->set_focus(*pages_);
      },
      true);
  // Asks for a new allocation, since a page that was laid out before might otherwise not get one.
  page.queue_resize();
}

// Cuts the old top's signals first, so that a covered page can no longer alter the title or the
// bar. The lambdas below hold raw pointers to the page and rely on this.
void PageStackView::showTop() {
  titleChanged_.disconnect();
  headerBarChanged_.disconnect();
  shownTop_ = stack_->top();
  if (!shownTop_) {
    header_->setTitle("");
    header_->setEndWidget(nullptr);
    header_->show();
    return;
  }
  pages_->set_visible_child(widgetOf(*shownTop_));
  header_->setTitle(shownTop_->title());
  titleChanged_ = shownTop_->signal_title_changed().connect([this] { header_->setTitle(shownTop_->title()); });
  auto* view = dynamic_cast<PageView*>(shownTop_);
  header_->setEndWidget(view ? &view->headerBarEnd() : nullptr);
  auto applyShown = [this, view] { header_->set_visible(!view || view->headerBarShown()); };
  applyShown();
  if (view) headerBarChanged_ = view->signal_header_bar_changed().connect(applyShown);
}

// Works on a list moved out of the member, so a nested call finds nothing left to do. A page that
// returned to the stack during its slide keeps its widget.
void PageStackView::dropLeaving() {
  auto leaving = std::move(leaving_);
  leaving_.clear();
  for (auto& page : leaving) {
    const bool back = std::any_of(stack_->pages().begin(), stack_->pages().end(),
                                  [&](const auto& p) { return p == page; });
    if (back) continue;
    auto& widget = widgetOf(*page);
    if (widget.get_parent() == pages_) pages_->remove(widget);
  }
}

bool PageStackView::on_key_press_event(GdkEventKey* event) {
  if (Gtk::Box::on_key_press_event(event)) return true;
  // The mask drops Caps Lock and Num Lock, which would otherwise make the comparisons with exact
  // modifiers fail.
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool altLeft = event->keyval == GDK_KEY_Left && modifiers == GDK_MOD1_MASK;
  const bool altRight = event->keyval == GDK_KEY_Right && modifiers == GDK_MOD1_MASK;
  const bool escape = event->keyval == GDK_KEY_Escape && modifiers == 0 && escapeGoesBack_;
  const bool wantsBack = escape || (get_direction() == Gtk::TEXT_DIR_RTL ? altRight : altLeft) ||
                         event->keyval == GDK_KEY_Back;
  // An unused key is reported as unhandled, so at the first page Escape can still reach the
  // widgets around this view.
  if (!wantsBack || !stack_->canGoBack()) return false;
  return stack_->back();
}

}  // namespace tandrel::app
