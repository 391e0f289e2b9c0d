#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/log/log.h"
#include "korvel/rules/parser.h"

using namespace korvel;

namespace {

bool touchesGeodata(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // Country, site and AS rules read (and would download) the data files: not what this target is about.
  return u.find("GEO") != std::string::npos || u.find("ASN") != std::string::npos;
}

Result<constant::RulePtr> build(const rules::RulePayload& p, const rules::SubRulesPtr& sets) {
  boost::asio::io_context io;
  Result<constant::RulePtr> out = Fail("not run");
  boost::asio::co_spawn(io, rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, sets),
                        [&](std::exception_ptr e, Result<constant::RulePtr> r) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  io.run();
  return out;
}

}  // namespace

// The input is one rule line: cut with and without a target, built, and matched against a few connections.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (touchesGeodata(line)) return 0;
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  auto sets = std::make_shared<rules::SubRulesMap>();
  for (bool target : {true, false}) {
    auto p = rules::ParseRulePayload(line, target);
    auto r = build(p, sets);
    if (!r) continue;
    // Sub-rule sets that name themselves: matching must still end.
    (*sets)[(*r)->Adapter()] = {*r};
    (void)(*r)->Payload();
    (void)(*r)->ProviderNames();
    constant::RuleMatchHelper h;
    h.ResolveIP = [] {};
    h.FindProcess = [] {};
    h.CheckPassRule = [](std::string_view name) { return name == "skip"; };
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "www.a.test";
    m->SniffHost = "b.test";
    m->DstIP = IP::V4(10, 1, 2, 3);
    m->SrcIP = *IP::Parse("fd00::1");
    m->DstPort = 443;
    m->Process = "chrome.exe";
    m->ProcessPath = "/usr/bin/chrome.exe";
    (void)(*r)->Match(m, h);
    auto bare = std::make_shared<constant::Metadata>();
    bare->NetWork = constant::NetWork::UDP;
    (void)(*r)->Match(bare, constant::RuleMatchHelper{});
  }
  return 0;
}
