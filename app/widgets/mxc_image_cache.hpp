#pragma once

// The media pictures kept in memory for the life of the program: per room
// (the empty text for the common part), per cache key, the downloaded bytes
// and the pictures decoded from them at each size shown. Nothing is evicted
// one by one; a room's part goes as a whole (a conversation that closes).
// Main loop only.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/decoded_image.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace tandrel::app {

class MxcImageCache {
 public:
  static MxcImageCache& shared();

  std::shared_ptr<const matrix::Bytes> bytes(const std::string& roomId, const std::string& key) const;
  void storeBytes(const std::string& roomId, const std::string& key, std::shared_ptr<const matrix::Bytes> bytes);

  std::shared_ptr<const DecodedImage> picture(const std::string& roomId, const std::string& key,
                                              const DecodeRequest& request) const;
  void storePicture(const std::string& roomId, const std::string& key, const DecodeRequest& request,
                    std::shared_ptr<const DecodedImage> picture);

  // Drops everything of that room.
  void clear(const std::string& roomId) { rooms_.erase(roomId); }

 private:
  struct Entry {
    std::shared_ptr<const matrix::Bytes> bytes;
    // A few sizes per picture at most: a plain list.
    std::vector<std::pair<DecodeRequest, std::shared_ptr<const DecodedImage>>> pictures;
  };
  const Entry* find(const std::string& roomId, const std::string& key) const;

  std::map<std::string, std::map<std::string, Entry>, std::less<>> rooms_;
};

}  // namespace tandrel::app
