// The rules that test a connection's host name: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD and
// DOMAIN-REGEX. Payloads are stored in lower case and compared bytewise; hosts arrive lower-cased.
#pragma once

#include <atomic>

#include "korvel/common/regex/regex.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::common {

// One kind of plain host comparison.
class Domain final : public Base {
 public:
  enum class Kind { Full, Suffix, Keyword, Wildcard };
  Domain(Kind kind, std::string_view payload, std::string target);

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;

 private:
  Kind kind_;
  std::string payload_;
  std::string target_;
};

// Whether the kind's comparison holds for the connection; payload in lower case.
bool MatchDomain(Domain::Kind kind, std::string_view payload, const constant::Metadata& m);
// The rule type of each kind.
constant::RuleType DomainRuleType(Domain::Kind kind);

RulePtr NewDomain(std::string_view payload, std::string target);
RulePtr NewDomainSuffix(std::string_view payload, std::string target);
RulePtr NewDomainKeyword(std::string_view payload, std::string target);
RulePtr NewDomainWildcard(std::string_view payload, std::string target);

// A compiled expression searched in a text; a match that runs into the engine's limits counts as no match and
// is logged once per rule.
class limitedRegex {
 public:
  static Result<limitedRegex> Compile(std::string_view pattern);
  bool Search(std::string_view text, std::string_view ruleName) const;
  const std::string& Pattern() const { return re_->Pattern(); }

 private:
  explicit limitedRegex(regex::RegexPtr re) : re_(std::move(re)), logged_(std::make_shared<std::atomic<bool>>(false)) {}
  regex::RegexPtr re_;
  std::shared_ptr<std::atomic<bool>> logged_;
};

class DomainRegex final : public Base {
 public:
  DomainRegex(limitedRegex re, std::string target) : re_(std::move(re)), target_(std::move(target)) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return re_.Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  limitedRegex re_;
  std::string target_;
};

// The engine's compile error, unchanged, for a pattern that does not compile.
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string target);

}  // namespace korvel::rules::common
