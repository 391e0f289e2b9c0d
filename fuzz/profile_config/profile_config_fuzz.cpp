// Any JSON map as a profile's parsed configuration: the assembly gives text that reads back as one YAML map (with
// the change key of that text) or an error, the same both times; every line of the input through the rule codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "app/models/profile.h"
#include "app/profiles/config_assembly.h"

namespace {

using namespace tarvolen;

void assemble(std::uint8_t flags, std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  profiles::MakeRealProfileState s;
  s.profilesPath = "/home/u/profiles";
  s.profileId = 7;
  s.rawConfig = v.as_object();
  s.overrideDns = flags & 1;
  s.appendSystemDns = flags & 2;
  s.dnsHijackProtection = flags & 4;
  s.defaultUA = "tarvolen/1.0";
  if (flags & 8) {
    s.chainProxy.enabled = true;
    s.chainProxy.server = "127.0.0.1";
    s.chainProxy.port = 1080;
    s.chainProxyGroupName = "Proxy";
    s.chainProxyNodeName = "n1";
  }
  const auto first = profiles::makeRealProfile(s);
  const auto second = profiles::makeRealProfile(s);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) return;
  if (first->configText != second->configText || first->changeKey != second->changeKey) std::abort();
  if (first->changeKey != profiles::md5Hex(first->configText)) std::abort();
  try {
    const YAML::Node back = YAML::Load(first->configText);
    if (!back.IsMap()) std::abort();
  } catch (const YAML::Exception&) {
    std::abort();
  }
}

void ruleLines(std::string_view text) {
  for (int lines = 0; !text.empty() && lines < 64; ++lines) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto rule = models::parseRuleLine(line, 1);
    if (!rule) continue;
    (void)models::parseRuleLine(models::ruleToText(*rule), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  assemble(data[0], text);
  ruleLines(text);
  return 0;
}
