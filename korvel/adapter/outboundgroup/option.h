// The option record of a "proxy-groups" entry, decoded with the "group" tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/structure/structure.h"

namespace korvel::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;        // seconds
  int64_t TestTimeout = 0;     // ms
  int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  KORVEL_FIELDS(GroupCommonOption, KORVEL_FIELD(Name, R"(group:"name")"), KORVEL_FIELD(Type, R"(group:"type")"),
                KORVEL_FIELD(Proxies, R"(group:"proxies,omitempty")"), KORVEL_FIELD(Use, R"(group:"use,omitempty")"),
                KORVEL_FIELD(URL, R"(group:"url,omitempty")"),
                KORVEL_FIELD(Interval, R"(group:"interval,omitempty")"),
                KORVEL_FIELD(TestTimeout, R"(group:"timeout,omitempty")"),
                KORVEL_FIELD(MaxFailedTimes, R"(group:"max-failed-times,omitempty")"),
                KORVEL_FIELD(EmptyFallback, R"(group:"empty-fallback,omitempty")"),
                KORVEL_FIELD(Lazy, R"(group:"lazy,omitempty")"),
                KORVEL_FIELD(DisableUDP, R"(group:"disable-udp,omitempty")"),
                KORVEL_FIELD(Filter, R"(group:"filter,omitempty")"),
                KORVEL_FIELD(ExcludeFilter, R"(group:"exclude-filter,omitempty")"),
                KORVEL_FIELD(ExcludeType, R"(group:"exclude-type,omitempty")"),
                KORVEL_FIELD(ExpectedStatus, R"(group:"expected-status,omitempty")"),
                KORVEL_FIELD(IncludeAll, R"(group:"include-all,omitempty")"),
                KORVEL_FIELD(IncludeAllProxies, R"(group:"include-all-proxies,omitempty")"),
                KORVEL_FIELD(IncludeAllProviders, R"(group:"include-all-providers,omitempty")"),
                KORVEL_FIELD(Hidden, R"(group:"hidden,omitempty")"), KORVEL_FIELD(Icon, R"(group:"icon,omitempty")"));
};

}  // namespace korvel::outboundgroup
