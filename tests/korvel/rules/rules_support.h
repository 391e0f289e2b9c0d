// Runs rule parsing on the kernel's pool, and small metadata builders for the rule tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/constant/metadata.h"
#include "korvel/rules/parser.h"

namespace korvel::rules::testing {

template <class T>
T run(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Cuts the line with a target and builds it.
inline Result<constant::RulePtr> parseLine(std::string_view line, SubRulesPtr subRules = nullptr) {
  auto p = ParseRulePayload(line, true);
  return run(ParseRule(p.Type, p.Payload, p.Target, p.Params, std::move(subRules)));
}

inline std::shared_ptr<constant::Metadata> meta() { return std::make_shared<constant::Metadata>(); }

inline std::shared_ptr<constant::Metadata> toIP(std::string_view ip) {
  auto m = meta();
  m->DstIP = *IP::Parse(ip);
  return m;
}

inline std::shared_ptr<constant::Metadata> toHost(std::string host) {
  auto m = meta();
  m->Host = std::move(host);
  return m;
}

}  // namespace korvel::rules::testing
