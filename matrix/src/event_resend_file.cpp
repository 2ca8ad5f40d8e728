// Sending a failed file again from the file cache.

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/file_send_request_credentials.hpp"
#include "matrix/src/utils/matrix_file.hpp"

namespace matrix {

using tandrel::async::Future;

Future<std::optional<std::string>> Event::sendFileAgain(Event event) {
  const auto room = event.room();
  if (!room) throw tandrel::async::StateError("The room of this event is gone");

  std::shared_ptr<MatrixFile> file;
  bool bytesGone = false;
  try {
    file = co_await event._getCachedFile();
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (const Exception&) {
    bytesGone = true;
  }
  if (bytesGone) {
    // This echo can never be sent again: take it away rather than leave a
    // message that fails on every try.
    co_await event.cancelSend();
    throw Exception("Can not try to send again. File is no longer cached.");
  }
  if (!file) throw FileNoLongerInCacheException();
  std::shared_ptr<MatrixImageFile> thumbnail;
  try {
    thumbnail = std::dynamic_pointer_cast<MatrixImageFile>(co_await event._getCachedFile(true));
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (const std::exception&) {
    // A thumbnail is made again when the file is an image.
  }

  FileSendRequestCredentials credentials;
  if (event.unsignedData && event.unsignedData->is_object()) {
    try {
      credentials = record::read<FileSendRequestCredentials>(*event.unsignedData);
    } catch (const std::exception&) {
      // Parameters that cannot be read are sent without.
    }
  }
  FileSendOptions options;
  options.txid = event.transactionId();
  if (credentials.inReplyTo) options.inReplyTo = co_await room->getEventById(*credentials.inReplyTo);
  options.editEventId = credentials.editEventId;
  options.shrinkImageMaxDimension = credentials.shrinkImageMaxDimension;
  options.thumbnail = std::move(thumbnail);
  options.extraContent = credentials.extraContent;
  co_return co_await room->sendFileEvent(std::move(file), std::move(options));
}

}  // namespace matrix
