#pragma once

// The questions of a page's controller, asked with the shared dialogs over
// the page's window. A page that is gone answers nothing (and runs loading
// work without a dialog).

#include <gtkmm/widget.h>

#include <memory>

#include "app/widgets/page_dialogs.hpp"

namespace tandrel::app {

namespace detail {
class WidgetHandle;
}

class WidgetPageDialogs : public PageDialogs {
 public:
  explicit WidgetPageDialogs(Gtk::Widget& context);
  ~WidgetPageDialogs() override;

  async::Future<std::optional<OkCancelResult>> alert(AlertQuestion question) override;
  async::Future<std::optional<OkCancelResult>> confirm(ConfirmQuestion question) override;
  async::Future<std::optional<std::string>> askText(TextQuestion question) override;
  async::Future<std::optional<std::size_t>> chooseIndex(ChoiceList list) override;
  async::Future<LoadingResult<void>> loading(LoadingWork work) override;
  async::Future<std::optional<std::size_t>> chooseFromMenu(AnchoredMenu menu) override;
  async::Future<SnackBarClosed> showSnackBar(SnackBar bar) override;

  // The anchor of a menu that opens over `tapped`; a menu whose element is
  // gone opens over the page.
  static MenuAnchor anchorFor(Gtk::Widget& tapped);

  // The desktop's chooser, with the app lock paused while it has the focus.
  async::Future<std::vector<PickedFile>> pickFiles(FilePickQuestion question) override;
  async::Future<std::optional<std::filesystem::path>> chooseSavePath(SaveQuestion question) override;

 private:
  std::unique_ptr<detail::WidgetHandle> context_;
};

}  // namespace tandrel::app
