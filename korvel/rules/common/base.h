// What every rule kind shares: the base that answers no provider names, the payload error, the parse
// function type that logic rules and rule sets call for nested lines, the sub-rule map, and the cutting of a
// rule line into its parts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/error.h"
#include "korvel/component/trie/domain_text.h"
#include "korvel/constant/iface/rule.h"

namespace korvel::rules::common {

template <class T>
using Task = boost::asio::awaitable<T>;
using MetadataPtr = std::shared_ptr<constant::Metadata>;
using constant::RuleMatchHelper;
using constant::RulePtr;
using MatchResult = std::pair<bool, std::string>;

// Sub-rule set name -> its rules. Owned by the configuration, which keeps it while its rules are in use; SUB-RULE
// rules refer to it without owning it and read it at match time, so the sets may be filled after the rules that
// name them were built.
using SubRulesMap = std::map<std::string, std::vector<RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<SubRulesMap>;

// How deep logic rules may nest inside each other, and sub-rule sets inside sub-rule sets.
inline constexpr int kMaxNesting = 32;

// Builds one rule: type (upper case), payload, target, parameters, the sub-rule map (may be null) and the
// nesting level of the line (0 at the top).
using ParseRuleFunc = std::function<Task<Result<RulePtr>>(std::string tp, std::string payload, std::string target,
                                                          std::vector<std::string> params, SubRulesPtr subRules,
                                                          int depth)>;

class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// "payloadRule error"
const Error& ErrPayload();

struct RulePayload {
  std::string Type;
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};
// Cuts a rule line; never fails: an unusable line gives empty parts.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

// The flags of the kinds that take "src" and "no-resolve" (case-sensitive, anywhere in the list).
struct ParamFlags {
  bool src = false;
  bool noResolve = false;
};
ParamFlags ParseParams(const std::vector<std::string>& params);

// ASCII upper case, as rule kinds and network names are compared.
std::string Upper(std::string_view s);
// ASCII lower case, as rule payloads are stored.
std::string Lower(std::string_view s);
// Equal under Unicode simple case folding.
using trie::EqualFold;

}  // namespace korvel::rules::common
