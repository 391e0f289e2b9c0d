// The option record of a "proxy-groups" entry, decoded with the "group" tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"

namespace korvel::outboundgroup {

// Holds the configuration keys common to proxy groups as plain values, with the member
// initializers as defaults. Members ties each field to its key in the entry. NewGroupBaseOption
// then copies the part the base class needs, while NewLoadBalance reads URL, DisableUDP and
// ExpectedStatus straight from here. Filter texts are still uncompiled and zeros unresolved at
// this stage.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  // LoadBalance asks its members' liveness under exactly this URL.
  std::string URL;
  int64_t Interval = 0;        // seconds
  // 0 stands for "not set" and becomes 5000 in GroupBase, where it bounds the window in which
  // failures add up.
  int64_t TestTimeout = 0;     // ms
  // 0 becomes 5 in GroupBase.
  int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  // Pattern order matters: members are listed in the order of the patterns they match.
  std::string Filter;
  std::string ExcludeFilter;
  // Compared with the members' type names without regard to case.
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  using Self = GroupCommonOption;
  // A new option needs a line here as well as a member. The key is not always the member's name
  // respelled: TestTimeout is read from "timeout". Only Name and Type are marked as required.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Type, "Type", "type").Required(),
                           structure::record::Field(&Self::Proxies, "Proxies", "proxies"),
                           structure::record::Field(&Self::Use, "Use", "use"),
                           structure::record::Field(&Self::URL, "URL", "url"),
                           structure::record::Field(&Self::Interval, "Interval", "interval"),
                           structure::record::Field(&Self::TestTimeout, "TestTimeout", "timeout"),
                           structure::record::Field(&Self::MaxFailedTimes, "MaxFailedTimes", "max-failed-times"),
                           structure::record::Field(&Self::EmptyFallback, "EmptyFallback", "empty-fallback"),
                           structure::record::Field(&Self::Lazy, "Lazy", "lazy"),
                           structure::record::Field(&Self::DisableUDP, "DisableUDP", "disable-udp"),
                           structure::record::Field(&Self::Filter, "Filter", "filter"),
                           structure::record::Field(&Self::ExcludeFilter, "ExcludeFilter", "exclude-filter"),
                           structure::record::Field(&Self::ExcludeType, "ExcludeType", "exclude-type"),
                           structure::record::Field(&Self::ExpectedStatus, "ExpectedStatus", "expected-status"),
                           structure::record::Field(&Self::IncludeAll, "IncludeAll", "include-all"),
                           structure::record::Field(&Self::IncludeAllProxies, "IncludeAllProxies", "include-all-proxies"),
                           structure::record::Field(&Self::IncludeAllProviders, "IncludeAllProviders", "include-all-providers"),
                           structure::record::Field(&Self::Hidden, "Hidden", "hidden"),
                           structure::record::Field(&Self::Icon, "Icon", "icon"));
  }
  KORVEL_RECORD_FIELDS(GroupCommonOption, "group")
};

}  // namespace korvel::outboundgroup
