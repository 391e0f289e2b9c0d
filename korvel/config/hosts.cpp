#include "korvel/config/hosts.h"

#include <unordered_set>

#include "korvel/common/base/format.h"
#include "korvel/config/dns_matchers.h"
#include "korvel/config/raw.h"
#include "korvel/log/log.h"
#include "platform/netif/netif.h"

namespace korvel::config {
namespace {

using HostTrie = trie::DomainTrie<resolver::HostValue>;

// A value as the messages show it: a text as itself, a list as "[a b]".
std::string render(const structure::Value& v) {
  if (v.kind() != structure::Value::Kind::List) return v.Text();
  std::string out = "[";
  for (size_t i = 0; i < v.AsList().size(); ++i) {
    if (i) out += ' ';
    out += render(v.AsList()[i]);
  }
  return out + "]";
}

// The address of every interface network that is neither loopback nor link-local, in the order listed.
Result<std::vector<std::string>> lanAddresses() {
  auto ifs = platform::netif::List();
  if (!ifs) return Fail(ifs.error());
  std::vector<std::string> out;
  for (const auto& i : *ifs) {
    for (const auto& p : i.addrs) {
      const IP& ip = p.Addr();
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      out.push_back(ip.String());
    }
  }
  return out;
}

}  // namespace

Result<HostTrie> parseHosts(const RawConfig& raw) {
  HostTrie tree;
  if (auto e = tree.Insert("localhost", resolver::HostValue{false, {*IP::Parse("127.0.0.1")}, {}})) {
    log::Errorln("insert localhost to host error: %s", e);
  }

  for (const auto& [domain, v] : raw.Hosts) {
    auto texts = valueToStrings(v);
    if (!texts) return Fail(texts.error());
    if (texts->size() == 1 && texts->front() == "lan") {
      if (auto addrs = lanAddresses()) {
        *texts = std::move(*addrs);
      } else {
        log::Errorln("insert lan to host error: %s", addrs.error());
      }
    }
    auto value = resolver::NewHostValue(*texts);
    if (!value) return Fail(Sprintf("%s is not a valid value", render(v)));

    // The entry goes in first, so that the walk below also sees a pattern that covers its own target.
    const bool isDomain = value->IsDomain;
    std::string target = value->Domain;
    if (tree.Insert(domain, std::move(*value))) continue;  // an invalid pattern is dropped
    if (!isDomain) continue;

    // Follow the aliases: meeting the entry itself, or any pattern twice, is a loop that lookups would never
    // leave.
    std::unordered_set<const trie::Node<resolver::HostValue>*> visited;
    for (const auto* node = tree.Search(target); node && node->Data().IsDomain;
         node = tree.Search(node->Data().Domain)) {
      if (node->Data().Domain == domain || !visited.insert(node).second) {
        return Fail(Sprintf("%s, there is a cycle in domain name mapping", domain));
      }
    }
  }
  tree.Optimize();
  return tree;
}

}  // namespace korvel::config
