#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "korvel/constant/metadata.h"
#include "korvel/log/log.h"
#include "korvel/rules/provider/mrs.h"
#include "korvel/rules/provider/parse.h"

using namespace korvel;
using namespace korvel::rules::provider;

// The first byte picks the behavior (low two bits) and the format (next two); the rest is the content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const auto behavior = static_cast<cp::RuleBehavior>(data[0] % 3);
  const auto format = static_cast<cp::RuleFormat>((data[0] >> 2) % 3);
  std::span<const uint8_t> content(data + 1, size - 1);
  auto s = rulesParse(content, newStrategy(behavior, nullptr), format);
  if (!s) return 0;
  if ((*s)->Count() < 0) __builtin_trap();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.example";
  m->DstIP = IP::V4(10, 0, 0, 1);
  (void)(*s)->Match(m, {});
  // A finished set written out reads back with the same count.
  if (behavior != cp::RuleBehavior::Classical && (*s)->Count() > 0) {
    auto file = WriteMrs(**s);
    if (!file) return 0;
    auto back = rulesParse(*file, newStrategy(behavior, nullptr), cp::RuleFormat::MrsRule);
    if (back && (*back)->Count() != (*s)->Count()) __builtin_trap();
  }
  return 0;
}
