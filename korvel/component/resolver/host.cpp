/*
 * Builds hosts entries from configured texts and answers lookups from them. An entry holds either
 * addresses or one target domain, and the NewHostValue functions keep to that by refusing empty
 * lists and undotted names. Hosts::Search follows domain entries through the table and turns to
 * the system hosts file only for address lookups of names the table lacks, if both system-hosts
 * switches allow it.
 */
#include "korvel/component/resolver/host.h"

#include <cstdlib>
#include <random>
#include <unordered_set>

#include "korvel/common/base/format.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/component/resolver/hosts/hosts.h"

namespace korvel::resolver {
namespace {

// Domain chains longer than this are taken as a loop that a wildcard entry made.
constexpr int kMaxChain = 32;

// An unset variable or any text not listed counts as false, so "yes" or "on" has no effect.
bool parseBoolText(const char* s) {
  if (!s) return false;
  std::string_view v(s);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::atomic<bool> systemHostsEnabled{false};

std::mt19937_64& rng() {
  auto& g = ThreadEngine<std::mt19937_64>();
  return g;
}

Result<IP> parseAddr(std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) return Fail(Sprintf("ParseAddr(%q): unable to parse IP", s));
  return *ip;
}

}  // namespace

bool SystemHostsDisabled() {
  // The environment is read by the first call and the answer kept; changing the variable later
  // does nothing.
  static const bool disabled = parseBoolText(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return disabled;
}

void SetSystemHostsEnabled(bool on) { systemHostsEnabled.store(on); }
bool SystemHostsEnabled() { return systemHostsEnabled.load(); }

Result<IP> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail("value type is error");
  std::uniform_int_distribution<size_t> d(0, IPs.size() - 1);
  return IPs[d(rng())];
}

Result<HostValue> NewHostValueByIPs(std::vector<IP> ips) {
  if (ips.empty()) return Fail("ip list is empty");
  return HostValue{false, std::move(ips), {}};
}

// Strips dots from both ends, then requires one inside: ".a.b." becomes "a.b", while "localhost"
// is refused.
Result<HostValue> NewHostValueByDomain(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.find('.') == std::string_view::npos) return Fail("invalid domain");
  return HostValue{true, {}, std::string(text)};
}

Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail("value is empty");
  if (texts.size() == 1) {
    if (auto ip = IP::Parse(texts[0])) return NewHostValueByIPs({ip->Unmap()});
    return NewHostValueByDomain(texts[0]);
  }
  std::vector<IP> ips;
  ips.reserve(texts.size());
  for (const auto& t : texts) {
    auto ip = parseAddr(t);
    if (!ip) return Fail(ip.error());
    ips.push_back(ip->Unmap());
  }
  return NewHostValueByIPs(std::move(ips));
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view host, bool isDomain) const {
  if (const auto* node = trie_.Search(host)) {
    HostValue cur = node->Data();
    bool loop = false;
    std::unordered_set<std::string> seen;
    for (int steps = 0;; ++steps) {
      if (isDomain && cur.IsDomain) return {cur, true};
      if (!cur.IsDomain) break;
      // A repeated target is a loop: a.x -> b.x -> a.x stops when b.x comes up again. The step
      // limit ends chains whose names keep changing.
      if (steps >= kMaxChain || !seen.insert(cur.Domain).second) {
        loop = true;
        break;
      }
      const auto* next = trie_.Search(cur.Domain);
      // The target isn't in the table: cur stays the last domain entry and is returned with false,
      // so the caller still sees where the chain ended.
      if (!next) break;
      cur = next->Data();
    }
    return {cur, !loop && cur.IsDomain == isDomain};
  }
  if (!isDomain && !SystemHostsDisabled() && SystemHostsEnabled()) {
    auto found = hosts::LookupStaticHost(host);
    // An empty result from the system file makes NewHostValue fail, and the search ends as not
    // found.
    if (auto v = NewHostValue(found.addrs)) return {std::move(*v), true};
  }
  return {std::nullopt, false};
}

}  // namespace korvel::resolver
