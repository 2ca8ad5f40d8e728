/*
 * Stores downloaded bytes and their decoded pictures in nested maps, by room and then by key.
 * Lookups go through find(), which adds nothing, while the store methods create missing entries.
 * Results are shared pointers, so a picture in use survives the clearing of its room.
 */
#include "app/widgets/mxc_image_cache.hpp"

namespace tandrel::app {

MxcImageCache& MxcImageCache::shared() {
  // Never deleted, so the cache stays usable while other static objects are destroyed at exit.
  static auto* cache = new MxcImageCache();
  return *cache;
}

const MxcImageCache::Entry* MxcImageCache::find(const std::string& roomId, const std::string& key) const {
  auto room = rooms_.find(roomId);
  if (room == rooms_.end()) return nullptr;
  auto entry = room->second.find(key);
  return entry == room->second.end() ? nullptr : &entry->second;
}

std::shared_ptr<const matrix::Bytes> MxcImageCache::bytes(const std::string& roomId, const std::string& key) const {
  const auto* entry = find(roomId, key);
  return entry ? entry->bytes : nullptr;
}

void MxcImageCache::storeBytes(const std::string& roomId, const std::string& key,
                               std::shared_ptr<const matrix::Bytes> bytes) {
  auto& entry = rooms_[roomId][key];
  // Pictures decoded from other bytes no longer apply. The comparison is by pointer, so an equal
  // copy also clears them.
  if (entry.bytes != bytes) entry.pictures.clear();
  entry.bytes = std::move(bytes);
}

std::shared_ptr<const DecodedImage> MxcImageCache::picture(const std::string& roomId, const std::string& key,
                                                           const DecodeRequest& request) const {
  const auto* entry = find(roomId, key);
  if (!entry) return nullptr;
  for (const auto& [made, picture] : entry->pictures) {
    if (made == request) return picture;
  }
  return nullptr;
}

void MxcImageCache::storePicture(const std::string& roomId, const std::string& key, const DecodeRequest& request,
                                 std::shared_ptr<const DecodedImage> picture) {
  auto& pictures = rooms_[roomId][key].pictures;
  for (auto& [made, kept] : pictures) {
    if (made == request) {
      // Replacing the match keeps one picture per request.
      kept = std::move(picture);
      return;
    }
  }
  pictures.emplace_back(request, std::move(picture));
}

}  // namespace tandrel::app
