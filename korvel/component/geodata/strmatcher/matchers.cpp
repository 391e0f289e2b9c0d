/*
 * Tests a name against one pattern, in four variants behind a common interface, each keeping its
 * own copy of the pattern. A factory picks the variant from the kind. A regular expression stores
 * its compile error while being constructed, and the factory turns that into a failed result, so
 * its callers never receive a matcher that did not compile.
 */
#include "korvel/component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

#include "korvel/component/geodata/strmatcher/regex_matcher.h"

namespace korvel::strmatcher {
namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string_view p) : p_(p) {}
  bool Match(std::string_view name) const override { return name == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string_view p) : p_(p) {}
  bool Match(std::string_view name) const override { return name.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string_view p) : p_(p) {}
  bool Match(std::string_view name) const override {
    if (!name.ends_with(p_)) return false;
    return name.size() == p_.size() || name[name.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> newRegexMatcher(std::string_view pattern) {
  auto m = std::make_unique<regexMatcher>(pattern);
  if (auto e = m->err()) return Fail(e);
  return std::unique_ptr<Matcher>(std::move(m));
}

regexMatcher::regexMatcher(std::string_view pattern) {
  RE2::Options opts;
  // RE2 logs bad expressions by default; here the error goes to the caller through err_ instead.
  opts.set_log_errors(false);
  re_ = std::make_unique<RE2>(pattern, opts);
  if (!re_->ok()) err_ = Error("error parsing regexp: " + re_->error());
}

// Defined here, where RE2 is a complete type, because unique_ptr needs the full type to delete it.
regexMatcher::~regexMatcher() = default;

bool regexMatcher::Match(std::string_view name) const { return RE2::PartialMatch(name, *re_); }

std::string regexMatcher::String() const { return "regexp:" + re_->pattern(); }

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return std::make_unique<fullMatcher>(pattern);
    case Type::Keyword: return std::make_unique<substrMatcher>(pattern);
    case Type::Domain: return std::make_unique<domainMatcher>(pattern);
    case Type::Regex: return newRegexMatcher(pattern);
  }
  return Fail("Unknown type");
}

}  // namespace korvel::strmatcher
