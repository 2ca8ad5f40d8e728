#pragma once

// Shows a page stack: a header bar with the top page's title and a back
// button, and the pages, of which the top one is shown. A push slides the
// new page in, a pop slides back (mirrored right to left), a replace swaps
// without a slide. Back: the header bar's button, Alt+Left, and Escape where
// the stack is a dialog's sub-pages (setEscapeGoesBack). The keyboard focus
// moves into a page that arrives, and back to where it was in a page shown
// again.
//
// The pages are widgets (PageView); the stack owns them and the view frees
// one once it has slid out. The top page's own controls go at the bar's end,
// and a page that draws its own header hides the bar.

#include <gtkmm/box.h>
#include <gtkmm/stack.h>
#include <giomm/simpleaction.h>

#include <map>
#include <memory>
#include <vector>

#include "app/widgets/page_header_bar.hpp"
#include "app/widgets/page_stack.hpp"

namespace tandrel::app {

namespace detail {
class WidgetHandle;
}

class PageStackView : public Gtk::Box {
 public:
  explicit PageStackView(std::shared_ptr<PageStack> stack = std::make_shared<PageStack>());
  ~PageStackView() override;

  // The view that shows `stack`, or none: where a page built for that
  // stack finds its context.
  static PageStackView* of(const PageStack& stack);

  PageStack& stack() { return *stack_; }
  PageHeaderBar& headerBar() { return *header_; }

  void setEscapeGoesBack(bool on) { escapeGoesBack_ = on; }
  // Without, pages change at once (as in column mode).
  void setAnimated(bool on) { animated_ = on; }

  // The widget shown now: the top page, or none.
  Gtk::Widget* visiblePage() const;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  static Gtk::Widget& widgetOf(StackPage& page);
  void follow(const PageStack::Change& change);
  void showTop();
  void dropLeaving();
  void releasePages();

  std::shared_ptr<PageStack> stack_;
  PageHeaderBar* header_;
  Gtk::Stack* pages_;
  Glib::RefPtr<Gio::SimpleAction> back_;
  bool escapeGoesBack_ = false;
  bool animated_ = true;
  StackPage* shownTop_ = nullptr;
  // Removed pages still sliding out.
  std::vector<std::shared_ptr<StackPage>> leaving_;
  // Where the focus was in each covered page.
  std::map<StackPage*, std::unique_ptr<detail::WidgetHandle>> focusIn_;
  std::vector<sigc::connection> connections_;
  sigc::connection titleChanged_;
  sigc::connection headerBarChanged_;
  // Moves the focus into a page that arrived once it is laid out.
  sigc::connection pendingFocus_;
  gulong destroyHandler_ = 0;
};

}  // namespace tandrel::app
