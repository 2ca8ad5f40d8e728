#pragma once

// Owns a view model from its first display to its removal and builds its
// content from it again whenever the view model says it changed. A view
// model is anything with `sigc::signal<void()>& signal_changed()` (a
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
  // none) is handed through on every call for the content to hold.
  using Builder = std::function<Gtk::Widget*(Gtk::Widget& context, ViewModel& viewModel, Gtk::Widget* child)>;

  ViewModelBuilder(Create create, Builder builder, Gtk::Widget* child = nullptr)
      : create_(std::move(create)), builder_(std::move(builder)), child_(child) {
    if (child_) child_->add_destroy_notify_callback(this, &ViewModelBuilder::childGone);
  }

  ~ViewModelBuilder() override {
    // A child that no content holds now is ours to end.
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
      viewModel_->signal_changed().connect(sigc::mem_fun(*this, &ViewModelBuilder::rebuild));
      rebuild();
    }
    Gtk::Bin::on_map();
  }

 private:
  static void* childGone(void* self) {
    static_cast<ViewModelBuilder*>(self)->child_ = nullptr;
    return nullptr;
  }

  void rebuild() {
    // The handed-through child moves to the new content.
    if (child_ && child_->get_parent()) child_->get_parent()->remove(*child_);
    if (auto* old = get_child()) gtk_widget_destroy(old->gobj());
    if (auto* content = builder_(*this, *viewModel_, child_)) {
      add(*content);
      content->show_all();
    }
  }

  Create create_;
  Builder builder_;
  Gtk::Widget* child_;
  std::unique_ptr<ViewModel> viewModel_;
};

}  // namespace tandrel::app
