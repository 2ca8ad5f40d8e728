/*
 * Reads an image pack from an event's content and leaves the event unchanged.
 */
#include "matrix/api/model/events/image_pack_content.hpp"

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

ImagePackContent parsedImagePackContent(const BasicEvent& event) {
  return record::read<ImagePackContent>(event.content);
}

}  // namespace matrix
