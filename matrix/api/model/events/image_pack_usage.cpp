/*
 * Translates image pack usages between their wire strings and the enum, in both directions.
 * Reading keeps only the two known strings, so writing takes the earlier list as a second input
 * and merges into it; strings unknown here would otherwise be lost on a round trip.
 */
#include "matrix/api/model/events/image_pack_usage.hpp"

#include <algorithm>

namespace matrix {

namespace {
std::string wire(ImagePackUsage usage) {
  return usage == ImagePackUsage::sticker ? "sticker" : "emoticon";
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
}  // namespace

std::string toString(ImagePackUsage usage) { return "ImagePackUsage." + wire(usage); }

std::optional<std::vector<ImagePackUsage>> imagePackUsageFromJson(
    const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  std::vector<ImagePackUsage> usage;
  for (const auto& text : *list) {
    if (text == "sticker") {
      usage.push_back(ImagePackUsage::sticker);
    } else if (text == "emoticon") {
      usage.push_back(ImagePackUsage::emoticon);
    }
  }
  return usage;
}

std::vector<std::string> imagePackUsageToJson(
    const std::optional<std::vector<ImagePackUsage>>& usage,
    const std::optional<std::vector<std::string>>& previous) {
  std::vector<std::string> wanted;
  if (usage) {
    for (const auto member : *usage) wanted.push_back(wire(member));
  }
  std::vector<std::string> result;
  // With `previous` ["sticker", "x"] and `usage` [emoticon], "sticker" is dropped, "x" stays and
  // "emoticon" is appended, giving ["x", "emoticon"].
  if (previous) {
    for (const auto& text : *previous) {
      const bool known = text == "sticker" || text == "emoticon";
      if (!known || contains(wanted, text)) result.push_back(text);
    }
  }
  // Checking `result` rather than `previous` also keeps a usage listed twice from being appended
  // twice.
  for (const auto& text : wanted) {
    if (!contains(result, text)) result.push_back(text);
  }
  return result;
}

}  // namespace matrix
