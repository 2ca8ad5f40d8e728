#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GRegex GRegex;
typedef struct _GMatchInfo GMatchInfo;

namespace matrix {

// A pattern the engine refuses; what() names GLib's reason.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled PCRE2 pattern (through GLib's GRegex), built once and matched
// many times. Never std::regex: it recurses and is slow on long text.
class Regex {
 public:
  struct Options {
    // Bytes instead of UTF-8: "\s" and the word classes stay ASCII, and text
    // that is not UTF-8 is matched as it is. Without it such text never matches.
    bool raw = false;
    // "$" only at the very end, not before a final newline.
    bool dollarEndOnly = false;
    bool caseless = false;
    // JIT compilation. Leave it off with `matchLimit`: the JIT does not hold
    // to the limit the way the interpreter does.
    bool optimize = false;
    // Backtracking steps after which a match gives up.
    std::optional<std::int64_t> matchLimit;
  };

  class Match {
   public:
    // Empty for a group that did not take part.
    std::string_view group(std::size_t index) const;
    bool matched(std::size_t index) const;
    // Byte offset of the whole match in the subject.
    std::size_t start() const { return start_; }
    std::size_t length() const { return group(0).size(); }

   private:
    friend class Regex;
    std::size_t start_ = 0;
    std::vector<std::optional<std::string_view>> groups_;
  };

  // Throw RegexError when the engine refuses the pattern.
  explicit Regex(const std::string& pattern);
  Regex(const std::string& pattern, Options options);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Whether the pattern matches anywhere in `text`; a match that gives up
  // counts as none.
  bool matches(std::string_view text) const;
  // As `matches`, but nullopt when the match gave up at the limit.
  std::optional<bool> matchesWithinLimit(std::string_view text) const;
  // A match that starts exactly at `position` of `subject`.
  std::optional<Match> matchAt(std::string_view subject, std::size_t position) const;
  // Calls `each` with every successive match; stops when it returns false.
  void forEachMatch(std::string_view text, const std::function<bool(const Match&)>& each) const;

 private:
  static Match readMatch(const GMatchInfo* info, std::string_view subject);
  bool accepts(std::string_view text) const;

  GRegex* regex_ = nullptr;
  bool raw_ = false;
};

}  // namespace matrix
