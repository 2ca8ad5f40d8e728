#pragma once

// The page of a shell route: a list column (the chat list, the settings
// list) and a page column, each its own page stack and view, laid out by the
// window's width. Above 840 pixels the list stands beside the page (or the
// page stands alone where the route asks for it); in one column the page
// column covers the list while it shows more than its first page, the
// shell's empty page. Crossing 840 pixels moves the two views, never their
// pages, so a draft, a scroll position and the pages' work stay.

#include <functional>
#include <memory>

#include "app/config/router.hpp"
#include "app/widgets/layouts/layout_mode_builder.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/page_stack_view.hpp"

namespace Gtk {
class Stack;
}

namespace tandrel::app {

class ShellPage : public PageView, public RouteShell {
 public:
  struct Options {
    // The list column's page, made once with its column for its context.
    std::function<std::shared_ptr<StackPage>(Gtk::Widget& context)> listPage;
    // The main column leaves room for the navigation rail.
    bool withNavigationRail = false;
    // Where the page stands alone above 840 pixels.
    std::function<bool(const RouterState&)> pageAlone;
  };

  ShellPage(Gtk::Widget& context, Options options);
  ~ShellPage() override;

  PageStack& pageColumn() override { return *pages_; }
  PageStack* listColumn() override { return list_.get(); }
  void routed(const RouterState& state) override;

  PageStackView& listView() { return *listView_; }
  PageStackView& pageView() { return *pageView_; }
  LayoutMode mode() const { return layout_->mode(); }
  // Whether the page column shows (beside the list, alone or over it).
  bool pageColumnShown() const;

 private:
  Gtk::Widget* arrange(LayoutMode mode);
  void followPages();

  Options options_;
  std::shared_ptr<PageStack> list_ = std::make_shared<PageStack>();
  std::shared_ptr<PageStack> pages_ = std::make_shared<PageStack>();
  PageStackView* listView_ = nullptr;
  PageStackView* pageView_ = nullptr;
  LayoutModeBuilder* layout_ = nullptr;
  // The arrangement in one column: the list, or the page column over it.
  Gtk::Stack* cover_ = nullptr;
  bool pageAlone_ = false;
  std::size_t depth_ = 0;
  sigc::connection pagesChanged_;
};

}  // namespace tandrel::app
