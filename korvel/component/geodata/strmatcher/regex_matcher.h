// The regular-expression matcher, shared by New and the hash-table group. RE2 stays out of the public headers.
#pragma once

#include <memory>
#include <string_view>

#include "korvel/component/geodata/strmatcher/matchers.h"

namespace re2 {
class RE2;
}

namespace korvel::strmatcher {

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::string_view pattern);
  ~regexMatcher() override;
  // The compiler's error; empty when the expression compiled.
  const Error& err() const { return err_; }
  bool Match(std::string_view name) const override;
  std::string String() const override;

 private:
  std::unique_ptr<re2::RE2> re_;
  Error err_;
};

Result<std::unique_ptr<Matcher>> newRegexMatcher(std::string_view pattern);

}  // namespace korvel::strmatcher
