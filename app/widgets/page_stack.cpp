/*
 * Every edit builds a new page list, usually from a copy of pages_, and hands it with a direction
 * to change(), the one place where pages_ is assigned. change() checks the list, tells the old top
 * it is hidden, swaps the lists, announces the swap and tells the new top it is shown. A list that
 * fails the checks throws before anything has been touched, so the stack stays as it was.
 */
#include "app/widgets/page_stack.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace tandrel::app {

StackPage::~StackPage() = default;

void StackPage::setTitle(std::string title) {
  if (title == title_) return;
  title_ = std::move(title);
  titleChanged_.emit();
}

void PageStack::push(std::shared_ptr<StackPage> page) {
  auto pages = pages_;
  pages.push_back(std::move(page));
  change(std::move(pages), Transition::forward);
}

bool PageStack::pop() {
  if (pages_.size() < 2) return false;
  auto pages = pages_;
  pages.pop_back();
  change(std::move(pages), Transition::backward);
  return true;
}

void PageStack::replace(std::shared_ptr<StackPage> page) {
  auto pages = pages_;
  if (pages.empty()) {
    pages.push_back(std::move(page));
  } else {
    pages.back() = std::move(page);
  }
  change(std::move(pages), Transition::none);
}

void PageStack::setPages(std::vector<std::shared_ptr<StackPage>> pages) {
  auto* oldTop = top();
  auto* newTop = pages.empty() ? nullptr : pages.back().get();
  auto held = [&](const std::vector<std::shared_ptr<StackPage>>& in, StackPage* page) {
    return std::any_of(in.begin(), in.end(), [&](const auto& p) { return p.get() == page; });
  };
  // The direction follows from the tops. From [A, B] to [A] the new top A was already held, so it
  // is backward; from [A] to [A, B] the old top stays held, so it is forward. An unrelated list of
  // the same depth gets none.
  Transition transition = Transition::none;
  if (newTop != oldTop) {
    if (newTop && held(pages_, newTop)) {
      transition = Transition::backward;
    } else if (oldTop && (held(pages, oldTop) || pages.size() > pages_.size())) {
      transition = Transition::forward;
    }
  }
  change(std::move(pages), transition);
}

void PageStack::setBackBeyondFirst(bool on) {
  if (on == backBeyondFirst_) return;
  const bool before = canGoBack();
  backBeyondFirst_ = on;
  if (canGoBack() != before) backChanged_.emit();
}

bool PageStack::back() {
  if (backHandler_) return backHandler_();
  return pop();
}

void PageStack::change(std::vector<std::shared_ptr<StackPage>> pages, Transition transition) {
  if (changing_) throw std::logic_error("A page stack was changed while it announced a change");
  std::unordered_set<StackPage*> seen;
  for (const auto& page : pages) {
    if (!page) throw std::invalid_argument("A page stack holds no empty page");
    if (!seen.insert(page.get()).second) throw std::invalid_argument("A page is on a page stack twice");
  }
  if (pages == pages_) return;
  changing_ = true;
  // Clears the flag on a throw too. It stays set through pageHidden(), the signal and pageShown(),
  // so none of them may change this stack.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{changing_};

  auto* oldTop = top();
  auto* newTop = pages.empty() ? nullptr : pages.back().get();
  if (oldTop && oldTop != newTop) oldTop->pageHidden();
  Change change{transition, {}};
  for (auto& page : pages_) {
    if (!seen.contains(page.get())) change.removed.push_back(page);
  }
  pages_ = std::move(pages);
  changed_.emit(change);
  if (newTop && newTop != oldTop) newTop->pageShown();
}

}  // namespace tandrel::app
