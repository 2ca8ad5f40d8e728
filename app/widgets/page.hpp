#pragma once

// The frame every page is written on. A page is a controller (plain C++, no
// GTK header, tested headless) and a view that draws from it:
//
//   class RenameController : public PageController {
//    public:
//     explicit RenameController(std::shared_ptr<const l10n::L10n> l10n) : l10n_(std::move(l10n)) {}
//     const std::string& name() const { return name_; }
//     // Asks through the page's dialogs (a test's script headless).
//     void rename() {
//       spawn([this]() -> async::Future<void> {
//         auto name = co_await dialogs().askText({.title = std::string(l10n_->name())});
//         if (!name) co_return;
//         co_await room_->setName(*name);  // stops here if the page closed
//         name_ = *name;
//         notifyChanged();                 // one redraw per idle
//       });
//     }
//    private:
//     std::shared_ptr<const l10n::L10n> l10n_;
//     std::string name_;
//   };
//
//   class RenamePage : public Page<RenameController> {
//    public:
//     // `context`: where the page will be shown (a stack, a column).
//     explicit RenamePage(Gtk::Widget& context)
//         : Page(context, std::make_unique<RenameController>(l10n::L10n::of(context))) {
//       auto l10n = l10n::L10n::of(*this);  // its texts, before the first frame
//       button_->set_label(std::string(l10n->edit()));
//       add(*title_);
//       button_->signal_clicked().connect([this] { controller().rename(); });
//       update();
//     }
//    private:
//     void update() override { title_->set_text(controller().name()); }
//     Gtk::Label* title_ = Gtk::make_managed<Gtk::Label>();
//     Gtk::Button* button_ = Gtk::make_managed<Gtk::Button>();
//   };
//
// The view updates its widgets from the state in update(); it never rebuilds
// itself. A page made with the widget it is for finds its catalogue and theme
// there already in its constructor, before it has a parent. Work runs under the page's scope (spawn), so closing the page ends
// it at its next co_await, a dialog it awaits closes with it, and nothing
// resumes into a destroyed widget. Failures nobody awaits go to the one
// uncaught-error handler (UncaughtErrors). Snack bars: showSnackBar().

#include <gtkmm/bin.h>
#include <gtkmm/box.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/widgets/page_controller.hpp"
#include "app/widgets/page_stack.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace tandrel::app {

// Runs `fn` once, when the main loop is idle after `widget` drew its first
// frame; not at all when the widget is gone by then.
void afterFirstFrame(Gtk::Widget& widget, std::function<void()> fn);

// The view side of a page without its controller type. On a page stack it
// hears pageShown() and pageHidden(), and its title goes in the header bar.
class PageView : public Gtk::Bin, public StackPage {
 public:
  PageView();
  // Takes its context (catalogue, theme, snack-bar host) from `context` until
  // it is placed.
  explicit PageView(Gtk::Widget& context);
  ~PageView() override;

  // In the snack-bar host of the window (or layout) the page sits in; a page
  // not in one logs the text instead.
  void showSnackBar(const std::string& text);

  // Controls the page puts at the end of its stack's header bar; they are
  // there while the page is on top.
  Gtk::Box& headerBarEnd() { return headerBarEnd_; }
  // A page that draws its own header hides the bar of its stack.
  void setHeaderBarShown(bool shown);
  bool headerBarShown() const { return headerBarShown_; }
  sigc::signal<void()>& signal_header_bar_changed() { return headerBarChanged_; }

 protected:
  // Work of the view (a dialog and what follows it) under the page's scope.
  template <class F>
  void spawn(F&& fn) {
    scope_.spawn(std::forward<F>(fn));
  }
  // Ends the view's work now (the page is closing).
  void cancelWork() { scope_.cancel(); }

 private:
  Gtk::Box headerBarEnd_;
  bool headerBarShown_ = true;
  sigc::signal<void()> headerBarChanged_;
  async::CancellationScope scope_;
};

template <class Controller>
class Page : public PageView {
 public:
  explicit Page(std::unique_ptr<Controller> controller) : controller_(std::move(controller)) { attach(); }
  Page(Gtk::Widget& context, std::unique_ptr<Controller> controller)
      : PageView(context), controller_(std::move(controller)) {
    attach();
  }
  // The work of view and controller ends before what it might touch.
  ~Page() override {
    cancelWork();
    controller_->cancelWork();
  }

  Controller& controller() { return *controller_; }

 protected:
  // Sets the widgets from the controller's state.
  virtual void update() = 0;

 private:
  void attach() {
    controller_->signal_changed().connect(sigc::mem_fun(*this, &Page::update));
    // The controller's questions open over this page, unless a test gave it its own.
    if (!controller_->hasDialogs()) controller_->setDialogs(std::make_shared<WidgetPageDialogs>(*this));
  }

  std::unique_ptr<Controller> controller_;
};

}  // namespace tandrel::app
