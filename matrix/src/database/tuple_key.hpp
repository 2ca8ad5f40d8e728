#pragma once

#include <optional>
#include <string>

namespace matrix {

// A composite store key of two or three parts, stored as the parts joined
// with "|". Parts may be empty: ("!room", "") is "!room|".
class TupleKey {
 public:
  TupleKey(std::string first, std::string second, std::optional<std::string> third = std::nullopt);

  const std::string& toString() const { return text_; }
  operator const std::string&() const { return text_; }

  bool operator==(const TupleKey& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

}  // namespace matrix
