#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

// What a pack image may be used as (wire strings "sticker", "emoticon").
enum class ImagePackUsage { sticker, emoticon };

// "ImagePackUsage.sticker", "ImagePackUsage.emoticon".
std::string toString(ImagePackUsage usage);

// Known strings in order, others dropped; absent stays absent, and a list
// without a known entry gives an empty list.
std::optional<std::vector<ImagePackUsage>> imagePackUsageFromJson(
    const std::optional<std::vector<std::string>>& list);

// The "usage" list to write: strings other clients added to `previous` stay
// where they were, the two known ones follow `usage`, new ones are appended.
std::vector<std::string> imagePackUsageToJson(
    const std::optional<std::vector<ImagePackUsage>>& usage,
    const std::optional<std::vector<std::string>>& previous);

// The "usage" of a pack or an image: the known strings read into `usage`, the
// list as it came kept in `sourceJson`; written as imagePackUsageToJson merges
// them, or left out when `usage` is absent.
struct ImagePackUsageField {
  template <class J, class R>
  static void read(const BasicRecordReader<J>& in, std::string_view key, R& record) {
    record.usage = imagePackUsageFromJson(tryGetList<std::string>(in.json(), key));
    if (const J* kept = in.find(key)) record.sourceJson[std::string(key)] = *kept;
  }
  template <class J, class R>
  static void write(J& json, std::string_view key, const R& record) {
    json.erase(std::string(key));
    if (record.usage) {
      json[std::string(key)] =
          imagePackUsageToJson(record.usage, tryGetList<std::string>(record.sourceJson, key));
    }
  }
};

}  // namespace matrix
