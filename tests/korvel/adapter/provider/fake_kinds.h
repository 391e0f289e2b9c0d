// Proxy kinds for provider tests: "ss", "vmess" and "trojan" entries become direct outbounds under their names,
// and every entry a kind receives is kept, so tests can see what the parser handed over.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/parser/parser.h"

namespace korvel::testing {

struct seenEntry {
  structure::Value entry;
  std::string providerName;
};

inline std::mutex& seenMu() {
  static std::mutex mu;
  return mu;
}
inline std::vector<seenEntry>& seenEntries() {
  static std::vector<seenEntry> v;
  return v;
}
inline std::vector<seenEntry> takeSeen() {
  std::lock_guard lk(seenMu());
  return std::exchange(seenEntries(), {});
}

inline void registerFakeKinds() {
  static const bool done = [] {
    adapter::RegisterProxyType(
        {"ss", "vmess", "trojan", "direct"},
        [](const structure::Value& entry, const outbound::BasicOption& basic) -> Result<outbound::ProxyAdapterPtr> {
          {
            std::lock_guard lk(seenMu());
            seenEntries().push_back({entry, basic.ProviderName});
          }
          outbound::DirectOption o;
          o.Basic = basic;
          if (auto e = adapter::ProxyDecoder().Decode(entry, &o)) return Fail(e);
          return outbound::ProxyAdapterPtr(outbound::NewDirectWithOption(o));
        });
    return true;
  }();
  (void)done;
}

}  // namespace korvel::testing
