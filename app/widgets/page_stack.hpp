#pragma once

// The pages of one navigation, without GTK: the top page is the one shown.
// Push, pop and replace change the top; setPages() sets the whole stack at
// once, which is how a route table drives it from a location. The pages
// hear when they come to the top and when they leave it, always in this
// order: the page leaving hears pageHidden() first (while it is still on
// the stack), then the stack changes and announces it (the view follows),
// then the page arriving hears pageShown().
//
// back() is what the back button and the back keys ask for. Without a
// handler it pops; a route table sets a handler that goes to the parent
// location instead, and the stack follows from there.

#include <sigc++/signal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::app {

// What a page stack holds. Pages are views (PageView) in the app; anything
// in a test.
class StackPage {
 public:
  StackPage() = default;
  virtual ~StackPage();
  StackPage(const StackPage&) = delete;
  StackPage& operator=(const StackPage&) = delete;

  // What the header bar shows while the page is on top.
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  sigc::signal<void()>& signal_title_changed() { return titleChanged_; }

  // The page came to the top of its stack.
  virtual void pageShown() {}
  // The page left the top: covered by another, or taken off the stack.
  virtual void pageHidden() {}

 private:
  std::string title_;
  sigc::signal<void()> titleChanged_;
};

class PageStack {
 public:
  enum class Transition { forward, backward, none };
  // What changed: the pages now, the pages that left, and which way a view
  // moves from the old top to the new one.
  struct Change {
    Transition transition;
    std::vector<std::shared_ptr<StackPage>> removed;
  };

  PageStack() = default;
  PageStack(const PageStack&) = delete;
  PageStack& operator=(const PageStack&) = delete;

  const std::vector<std::shared_ptr<StackPage>>& pages() const { return pages_; }
  std::size_t depth() const { return pages_.size(); }
  // None while the stack is empty.
  StackPage* top() const { return pages_.empty() ? nullptr : pages_.back().get(); }
  // Whether back goes anywhere: a page under the top, or a place above the
  // first page (setBackBeyondFirst).
  bool canGoBack() const { return pages_.size() > 1 || backBeyondFirst_; }
  // A stack that is one column of a larger navigation: back from its first
  // page still goes somewhere (its handler knows where).
  void setBackBeyondFirst(bool on);
  // When canGoBack() changes without a change of pages.
  sigc::signal<void()>& signal_back_changed() { return backChanged_; }

  void push(std::shared_ptr<StackPage> page);
  // Takes the top page off when there is one under it; false at the first.
  bool pop();
  // Puts `page` in the place of the top page (or as the first page).
  void replace(std::shared_ptr<StackPage> page);
  // Makes the stack `pages`: the pages both hold at the bottom stay as they
  // are; a page of `pages` already on the stack higher up is moved down.
  void setPages(std::vector<std::shared_ptr<StackPage>> pages);

  // The back button or the back keys: the handler when there is one, else
  // pop(). Whether anything went back.
  bool back();
  // The handler says whether it went back.
  void setBackHandler(std::function<bool()> handler) { backHandler_ = std::move(handler); }

  // After each change, before the new top hears pageShown().
  sigc::signal<void(const Change&)>& signal_changed() { return changed_; }

 private:
  void change(std::vector<std::shared_ptr<StackPage>> pages, Transition transition);

  std::vector<std::shared_ptr<StackPage>> pages_;
  std::function<bool()> backHandler_;
  bool changing_ = false;
  bool backBeyondFirst_ = false;
  sigc::signal<void(const Change&)> changed_;
  sigc::signal<void()> backChanged_;
};

}  // namespace tandrel::app
