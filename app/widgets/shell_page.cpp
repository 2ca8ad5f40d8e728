/*
 * Keeps a list stack and a page stack in two views that are made once and placed in a new
 * container for each layout. A change to the page stack runs through followPages, which decides
 * whether the view or the whole column slides and what the cover shows. A route change runs
 * through routed, which may ask the layout to refresh. Both depend on the current mode, and cover_
 * is set only in one column.
 */
#include "app/widgets/shell_page.hpp"

#include <gtkmm/stack.h>

#include "app/widgets/layouts/two_column_layout.hpp"
#include "engine/view_context.hpp"

namespace tandrel::app {

ShellPage::ShellPage(Gtk::Widget& context, Options options) : PageView(context), options_(std::move(options)) {
  // Its columns have bars of their own.
  setHeaderBarShown(false);
  // Before the view follows the change: a page column that starts or stops
  // covering the list does not slide as well.
  pagesChanged_ = pages_->signal_changed().connect([this](const PageStack::Change&) { followPages(); });
  listView_ = Gtk::make_managed<PageStackView>(list_);
  pageView_ = Gtk::make_managed<PageStackView>(pages_);
  engine::setContextParent(*listView_, *this);
  engine::setContextParent(*pageView_, *this);
  if (options_.listPage) list_->push(options_.listPage(*listView_));
  layout_ = Gtk::make_managed<LayoutModeBuilder>(std::vector<Gtk::Widget*>{listView_, pageView_},
                                                 [this](LayoutMode mode) { return arrange(mode); });
  add(*layout_);
  layout_->show();
}

// The handler captures this and pages_ is shared, so a stack held elsewhere could still signal
// after the page is gone.
ShellPage::~ShellPage() { pagesChanged_.disconnect(); }

bool ShellPage::pageColumnShown() const {
  if (mode() != LayoutMode::oneColumn) return true;
  return cover_ && cover_->get_visible_child() == pageView_;
}

void ShellPage::routed(const RouterState& state) {
  if (auto* follower = dynamic_cast<RouteFollower*>(list_->top())) follower->routeChanged(state);
  const bool alone = options_.pageAlone && options_.pageAlone(state);
  if (alone == pageAlone_) return;
  // Kept in one column too, where nothing is refreshed, so that arrange finds the right value once
  // the window widens.
  pageAlone_ = alone;
  if (mode() != LayoutMode::oneColumn) layout_->refresh();
}

void ShellPage::followPages() {
  const auto depth = pages_->depth();
  const bool covers = depth > 1;
  const bool coveredBefore = depth_ > 1;
  // From depth 1 to 2 the column itself slides in and its view stays still; from 2 to 3 it covered
  // the list before as well, so the view slides.
  depth_ = depth;
  const bool oneColumn = mode() == LayoutMode::oneColumn;
  // Beside the list pages change at once; over it they slide, unless the
  // whole column slides in or out.
  pageView_->setAnimated(oneColumn && covers == coveredBefore);
  if (cover_) cover_->set_visible_child(covers ? static_cast<Gtk::Widget&>(*pageView_) : *listView_);
}

Gtk::Widget* ShellPage::arrange(LayoutMode mode) {
  cover_ = nullptr;
  if (mode == LayoutMode::oneColumn) {
    cover_ = Gtk::make_managed<Gtk::Stack>();
    cover_->set_transition_type(Gtk::STACK_TRANSITION_TYPE_OVER_LEFT_RIGHT);
    // The stack asks for the width of the child it shows, not of the wider one.
    cover_->set_hhomogeneous(false);
    cover_->add(*listView_);
    cover_->add(*pageView_);
    cover_->set_visible_child(pages_->depth() > 1 ? static_cast<Gtk::Widget&>(*pageView_) : *listView_);
    pageView_->setAnimated(true);
    return cover_;
  }
  pageView_->setAnimated(false);
  if (pageAlone_) {
    auto* alone = Gtk::make_managed<Gtk::Box>();
    alone->pack_start(*pageView_, true, true);
    return alone;
  }
  return Gtk::make_managed<TwoColumnLayout>(*listView_, *pageView_, options_.withNavigationRail);
}

}  // namespace tandrel::app
