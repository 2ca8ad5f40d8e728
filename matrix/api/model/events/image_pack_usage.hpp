#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace matrix
