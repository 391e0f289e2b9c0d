// Backtracking regular expressions for rules, group filters and provider renaming: PCRE2 (UTF, caseless on
// request), every match bounded by fixed match and depth limits so that a hostile pattern cannot stall a walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::regex {

struct Options {
  bool caseless = false;
};

enum class MatchOutcome : std::uint8_t { Matched, NoMatch, LimitHit };

// Limits of one match; a match that exceeds them counts as no match.
inline constexpr std::uint32_t kMatchLimit = 1'000'000;
inline constexpr std::uint32_t kDepthLimit = 10'000;

// A compiled pattern; immutable and safe to use from many threads at once.
class Regex {
 public:
  // Compiles `pattern`; a bad pattern gives "error parsing regexp: <PCRE2 message> at offset N".
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern, Options options = {});

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in `text`. A limit hit is no match.
  bool MatchString(std::string_view text) const { return Find(text) == MatchOutcome::Matched; }
  // The same with the limit hit told apart, for callers that log it.
  MatchOutcome Find(std::string_view text) const;
  // Replaces every match in `text` by `replacement` ($1, ${1}, ${name} and $$ expand); a limit hit or a bad
  // replacement gives an error and no text.
  Result<std::string> ReplaceAll(std::string_view text, std::string_view replacement) const;

  const std::string& Pattern() const noexcept { return pattern_; }

 private:
  struct Code;
  Regex(std::string pattern, Code* code) : pattern_(std::move(pattern)), code_(code) {}

  std::string pattern_;
  Code* code_;
};

using RegexPtr = std::shared_ptr<const Regex>;

}  // namespace korvel::regex
