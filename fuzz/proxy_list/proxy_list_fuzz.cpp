// Arbitrary provider contents through the proxy-list parser, and arbitrary usage headers. The first byte picks
// the reader; the parser's output must keep its promises: some proxy on success, every name unique and through
// the filter, and only its known error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "korvel/adapter/provider/proxies_parser.h"
#include "korvel/adapter/provider/subscription_info.h"
#include "korvel/log/log.h"

namespace {

using namespace korvel;

const provider::ProxiesParser& filtered() {
  static const provider::ProxiesParser p = [] {
    log::SetLevel(log::LogLevel::Silent);
    auto r = provider::NewProxiesParser("fuzz", nullptr, "HK`JP", "drop", "vmess|ss", "", {}, "");
    if (!r) std::abort();
    return *r;
  }();
  return p;
}

bool known(const std::string& e) {
  for (std::string_view prefix : {"decrypt config error: ", "yaml: ", "file must have a `proxies` field",
                                  "file doesn't have any proxy", "doesn't match any proxy", "proxy "})
    if (e.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto a = provider::NewSubscriptionInfo(text);
    if (!(provider::NewSubscriptionInfo(text) == a)) std::abort();
    return 0;
  }
  auto r = filtered()(std::span<const uint8_t>(data + 1, size - 1));
  if (!r) {
    if (!known(r.error().Text())) std::abort();
    return 0;
  }
  if (r->empty()) std::abort();
  std::set<std::string> seen;
  for (auto& p : *r) {
    if (!seen.insert(p->Name()).second) std::abort();
    const std::string& n = p->Name();
    if (n.find("drop") != std::string::npos) std::abort();
    if (n.find("HK") == std::string::npos && n.find("JP") == std::string::npos) std::abort();
  }
  return 0;
}
