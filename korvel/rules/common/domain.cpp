/*
 * Tests a connection's host name against a payload by equality, suffix, substring, wildcard or
 * regular expression. The four plain kinds share one class and go through MatchDomain, which works
 * on a bare kind and payload and so needs no rule object. Regular expressions go through
 * limitedRegex, which turns the engine's three outcomes into yes or no. A hit returns the rule's
 * target, a miss an empty string.
 */
#include "korvel/rules/common/domain.h"

#include "korvel/component/wildcard/wildcard.h"
#include "korvel/log/log.h"

namespace korvel::rules::common {

// Lower-cased once here, so that matching can compare bytes without folding case each time.
Domain::Domain(Kind kind, std::string_view payload, std::string target)
    : kind_(kind), payload_(Lower(payload)), target_(std::move(target)) {}

constant::RuleType DomainRuleType(Domain::Kind kind) {
  switch (kind) {
    case Domain::Kind::Full:
      return constant::RuleType::Domain;
    case Domain::Kind::Suffix:
      return constant::RuleType::DomainSuffix;
    case Domain::Kind::Keyword:
      return constant::RuleType::DomainKeyword;
    case Domain::Kind::Wildcard:
      break;
  }
  return constant::RuleType::DomainWildcard;
}

bool MatchDomain(Domain::Kind kind, std::string_view payload, const constant::Metadata& m) {
  switch (kind) {
    case Domain::Kind::Full:
      return m.RuleHost() == payload;
    case Domain::Kind::Suffix: {
      // The payload itself or a name under it.
      std::string_view h = m.RuleHost();
      const size_t n = payload.size();
      // The dot test keeps to label borders: for payload "example.com", "a.example.com" has a dot
      // at index 1 and matches, while "badexample.com" has 'd' at index 2 and does not. The size
      // test comes first because it keeps that index in range.
      return h == payload || (h.size() > n && h[h.size() - n - 1] == '.' && h.ends_with(payload));
    }
    case Domain::Kind::Keyword:
      // An empty keyword is found in every host, even an empty one.
      return m.RuleHost().find(payload) != std::string::npos;
    case Domain::Kind::Wildcard:
      // The sniffed name plays no part here.
      return wildcard::Match(payload, m.Host);
  }
  return false;
}

constant::RuleType Domain::RuleType() const { return DomainRuleType(kind_); }

MatchResult Domain::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (!MatchDomain(kind_, payload_, *m)) return {false, {}};
  return {true, target_};
}

RulePtr NewDomain(std::string_view payload, std::string target) {
  return std::make_shared<Domain>(Domain::Kind::Full, payload, std::move(target));
}
RulePtr NewDomainSuffix(std::string_view payload, std::string target) {
  return std::make_shared<Domain>(Domain::Kind::Suffix, payload, std::move(target));
}
RulePtr NewDomainKeyword(std::string_view payload, std::string target) {
  return std::make_shared<Domain>(Domain::Kind::Keyword, payload, std::move(target));
}
RulePtr NewDomainWildcard(std::string_view payload, std::string target) {
  return std::make_shared<Domain>(Domain::Kind::Wildcard, payload, std::move(target));
}

Result<limitedRegex> limitedRegex::Compile(std::string_view pattern) {
  // Case is left to the engine; lower-casing the pattern like the other payloads would change its
  // meaning, for instance \D into \d.
  auto re = regex::Regex::Compile(pattern, {.caseless = true});
  if (!re) return Fail(re.error());
  return limitedRegex(std::move(*re));
}

bool limitedRegex::Search(std::string_view text, std::string_view ruleName) const {
  auto r = re_->Find(text);
  // The exchange runs only on a limit hit and returns the old value, so among threads hitting the
  // limit at once just one logs. Copies of the object share the flag.
  if (r == regex::MatchOutcome::LimitHit && !logged_->exchange(true)) {
    log::Warnln("[Rule] %s %s ran into the match limit; such matches count as no match", ruleName, re_->Pattern());
  }
  return r == regex::MatchOutcome::Matched;
}

MatchResult DomainRegex::Match(const MetadataPtr& m, const RuleMatchHelper&) const {
  if (!re_.Search(m->RuleHost(), "DomainRegex")) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewDomainRegex(std::string_view payload, std::string target) {
  auto re = limitedRegex::Compile(payload);
  // A pattern that does not compile fails the creation of the rule, so Match can rely on a
  // compiled expression.
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), std::move(target));
}

}  // namespace korvel::rules::common
