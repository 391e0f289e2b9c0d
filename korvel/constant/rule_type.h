// The kind of a rule, as rules report it and the REST rule list shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::constant {

enum class RuleType : int64_t {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GEOSITE,
  GEOIP,
  SrcGEOIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  MATCH,
  AND,
  OR,
  NOT,
  // Not a rule type: how many there are. Stays last, so that a table with one row per type is checked against it.
  Count,
};

inline constexpr size_t kRuleTypeCount = static_cast<size_t>(RuleType::Count);

// The display name ("GeoSite", "IPCIDR", "Match", ...); "Unknown" outside the table.
std::string_view String(RuleType t);

}  // namespace korvel::constant
