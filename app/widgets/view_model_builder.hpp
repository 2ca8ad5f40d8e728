#pragma once

// Owns a view model from its first display to its removal. Its content is
// built once, on first display, and updated in place whenever the view model
// says it changed, so focus and typed text survive each change. A view model
// is anything with `sigc::signal<void()>& signal_changed()` (a
// PageController, typically).

#include <gtkmm/bin.h>

#include <functional>
#include <memory>
#include <utility>

namespace tandrel::app {

template <class ViewModel>
class ViewModelBuilder : public Gtk::Bin {
 public:
  using Create = std::function<std::unique_ptr<ViewModel>()>;
  // Gives the content, made with Gtk::make_managed; `child` (which may be
  // none) is handed through for the content to hold.
  using Builder = std::function<Gtk::Widget*(Gtk::Widget& context, ViewModel& viewModel, Gtk::Widget* child)>;
  // Sets the content from the view model: once after it was built, then
  // after each change.
  using Update = std::function<void(Gtk::Widget& content, ViewModel& viewModel)>;

  ViewModelBuilder(Create create, Builder builder, Update update = {}, Gtk::Widget* child = nullptr)
      : create_(std::move(create)), builder_(std::move(builder)), update_(std::move(update)), child_(child) {
    if (child_) child_->add_destroy_notify_callback(this, &ViewModelBuilder::childGone);
  }

  ~ViewModelBuilder() override {
    // A child that no content holds is ours to end.
    if (!child_) return;
    child_->remove_destroy_notify_callback(this);
    if (!child_->get_parent()) gtk_widget_destroy(child_->gobj());
  }

  // None before the first display.
  ViewModel* viewModel() { return viewModel_.get(); }

 protected:
  void on_map() override {
    if (!viewModel_) {
      viewModel_ = create_();
      if (auto* content = builder_(*this, *viewModel_, child_)) {
        add(*content);
        content->show_all();
      }
      viewModel_->signal_changed().connect(sigc::mem_fun(*this, &ViewModelBuilder::update));
      update();
    }
    Gtk::Bin::on_map();
  }

 private:
  static void* childGone(void* self) {
    static_cast<ViewModelBuilder*>(self)->child_ = nullptr;
    return nullptr;
  }

  void update() {
    if (auto* content = get_child(); content && update_) update_(*content, *viewModel_);
  }

  Create create_;
  Builder builder_;
  Update update_;
  Gtk::Widget* child_;
  std::unique_ptr<ViewModel> viewModel_;
};

}  // namespace tandrel::app
