#include "app/widgets/dialog_presenter.hpp"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>

#include "engine/view_context.hpp"

namespace tandrel::app {

DialogPresentation::~DialogPresentation() = default;

std::shared_ptr<DialogPresentation> DialogPresentation::open(Gtk::Widget& context,
                                                             std::unique_ptr<Gtk::Window> window,
                                                             Options options, std::function<void()> onClose) {
  std::shared_ptr<DialogPresentation> self(new DialogPresentation());
  self->window_ = std::move(window);
  self->onClose_ = std::move(onClose);
  self->open_ = true;
  auto& dialog = *self->window_;
  dialog.set_modal(true);
  dialog.set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  dialog.set_skip_taskbar_hint(true);
  // Its widgets find the catalogue, theme and snack-bar host of `context`.
  engine::setContextParent(dialog, context);
  // Above the window it is opened from: a dialog opened from a dialog stacks
  // above that one.
  if (auto* parent = engine::contextWindow(context)) {
    dialog.set_transient_for(*parent);
    dialog.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  }
  std::weak_ptr<DialogPresentation> weak = self;
  const bool dismissible = options.dismissible;
  dialog.signal_delete_event().connect([weak, dismissible](GdkEventAny*) {
    if (auto s = weak.lock(); s && dismissible) s->close();
    return true;  // the presentation frees the window itself
  });
  dialog.signal_key_press_event().connect(
      [weak, dismissible](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Escape) return false;
        if (auto s = weak.lock(); s && dismissible) s->close();
        return true;
      },
      false);
  // Hidden or destroyed by anyone else: ended without an answer.
  dialog.signal_hide().connect([weak] {
    if (auto s = weak.lock()) s->close();
  });
  dialog.present();
  return self;
}

void DialogPresentation::close() {
  if (!open_) return;
  open_ = false;
  auto self = shared_from_this();
  window_->hide();
  // Not inside the window's own handler: freed once the loop is idle.
  std::shared_ptr<Gtk::Window> window(window_.release());
  Glib::signal_idle().connect_once([window] {});
  if (auto hook = std::exchange(onClose_, nullptr)) hook();
}

}  // namespace tandrel::app
