/*
 * Handles an event's attachment: its size as text, copying it as an image and saving it. Copying
 * runs behind a loading dialog and confirms with a snack bar; saving is handed to FileDownload as
 * a list of one.
 */
#include "app/utils/matrix_sdk_extensions/localized_body.hpp"

#include <utility>
#include <vector>

#include "app/utils/clipboard_image.hpp"
#include "app/utils/size_string.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "matrix/src/utils/matrix_file.hpp"

namespace tandrel::app {

std::optional<std::string> LocalizedBody::sizeString(const matrix::Event& event) {
  const auto info = event.infoMap();
  const auto size = info.find("size");
  // A missing or non-integer size, such as "120" or 1.5, gives none.
  if (size == info.end() || !size->is_number_integer()) return std::nullopt;
  return app::sizeString(static_cast<double>(size->get<std::int64_t>()));
}

async::Future<bool> LocalizedBody::copyImage(Gtk::Widget& context, matrix::Event event) {
  // The widget may be destroyed during the download, so it is looked up again through the handle
  // afterwards.
  auto handle = std::make_shared<detail::WidgetHandle>(context);
  auto copied = co_await showFutureLoadingDialog<void>(context, {.future = [event = std::move(event)] {
    // The event is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, but not a lambda's captures.
    return [](matrix::Event event) -> async::Future<void> {
      auto file = co_await event.downloadAndDecryptAttachment();
      co_await copyImageToClipboard(file->bytes());
    }(event);
  }});
  if (copied.isError()) co_return false;
  if (auto* widget = handle->get()) {
    if (auto* host = SnackBarHost::of(*widget)) {
      host->showSnackBar(std::string(l10n::L10n::of(*widget)->copiedToClipboard()));
    }
  }
  co_return true;
}

async::Future<void> LocalizedBody::saveFile(PageDialogs& dialogs, std::shared_ptr<const l10n::L10n> l10n,
                                            matrix::Event event, FileDownload::SnackBar snackBar) {
  return FileDownload::saveAll(dialogs, std::move(l10n), std::vector<matrix::Event>{std::move(event)},
                               std::move(snackBar));
}

}  // namespace tandrel::app
