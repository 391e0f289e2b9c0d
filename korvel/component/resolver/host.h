// The hosts table: configured names answered with fixed addresses or with another name, before any DNS server.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/component/trie/domain_trie.h"

namespace korvel::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<IP> IPs;  // an address entry's addresses (at least one)
  std::string Domain;   // a domain entry's target

  // One of IPs at random; "value type is error" for a domain entry.
  Result<IP> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
Result<HostValue> NewHostValueByDomain(std::string_view text);
Result<HostValue> NewHostValueByIPs(std::vector<IP> ips);

// Read once at start from DISABLE_SYSTEM_HOSTS.
bool SystemHostsDisabled();
// Off at start; follows the DNS section's use-system-hosts.
void SetSystemHostsEnabled(bool on);
bool SystemHostsEnabled();

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> t) : trie_(std::move(t)) {}

  // isDomain false: the addresses for host, following domain entries to their end (the system hosts file answers
  // names the table does not cover). isDomain true: the first domain entry. The entry may come back with ok false
  // when its kind does not match.
  std::pair<std::optional<HostValue>, bool> Search(std::string_view host, bool isDomain) const;

  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }

 private:
  trie::DomainTrie<HostValue> trie_;
};

}  // namespace korvel::resolver
