// The hosts mapping of the configuration turned into the hosts trie the resolver answers from first.
#pragma once

#include "korvel/common/base/error.h"
#include "korvel/component/resolver/host.h"
#include "korvel/component/trie/domain_trie.h"

namespace korvel::config {

struct RawConfig;

// localhost answers 127.0.0.1 unless the mapping says otherwise; "lan" stands for this machine's addresses; a
// value that is one name makes the key an alias of it, and aliases that lead back round fail.
Result<trie::DomainTrie<resolver::HostValue>> parseHosts(const RawConfig& raw);

}  // namespace korvel::config
