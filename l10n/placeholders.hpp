#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tandrel::l10n {

// A placeholder that takes any value: the value in its usual text form.
class AnyValue {
 public:
  AnyValue(std::string_view text) : text_(text) {}
  AnyValue(const char* text) : text_(text) {}
  AnyValue(const std::string& text) : text_(text) {}
  AnyValue(bool value) : text_(value ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) AnyValue(I value) : text_(std::to_string(value)) {}

  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

namespace detail {

// The pieces of a text with its values inserted as they are.
inline std::string join(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (auto piece : pieces) text += piece;
  return text;
}

}  // namespace detail
}  // namespace tandrel::l10n
