// Proxy kinds for provider tests: "ss", "vmess" and "trojan" entries become direct outbounds under their names,
// and every entry a kind receives is kept, so tests can see what the parser handed over.
#pragma once

#include <algorithm>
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

// The process-wide kinds with these four put in their place.
inline const outbound::Registry& fakeKinds() {
  static const outbound::Registry kinds = [] {
    outbound::Builder fake = [](const structure::Value& entry,
                                const outbound::BuildContext& ctx) -> Result<outbound::ProxyAdapterPtr> {
      {
        std::lock_guard lk(seenMu());
        seenEntries().push_back({entry, ctx.ProviderName});
      }
      outbound::DirectOption o;
      if (auto e = adapter::ProxyDecoder().Decode(entry, &o)) return Fail(e);
      return outbound::ProxyAdapterPtr(outbound::NewDirectWithOption(o, ctx));
    };
    const std::vector<std::string> faked{"ss", "vmess", "trojan", "direct"};
    outbound::Registry r;
    for (const auto& k : adapter::Outbounds().Keys())
      if (std::find(faked.begin(), faked.end(), k) == faked.end()) r.Add(k, *adapter::Outbounds().Find(k));
    for (const auto& k : faked) r.Add(k, fake);
    return r;
  }();
  return kinds;
}

}  // namespace korvel::testing
