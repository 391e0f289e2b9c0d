// Helpers of the DNS service tests: an upstream resolver, a query through a service, answers as text, hosts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "korvel/component/resolver/host.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/dns/resolver.h"
#include "tests/korvel/dns/servers.h"
#include "tests/korvel/dns/testutil.h"
#include "tests/support/dns_loopback.h"

namespace korvel::dns::test {

// Holds what the DNS service tests share: an exact-name matcher, a resolver over one upstream
// address, a blocking query through a service, and a reader that turns a reply into comparable
// text. A usual test installs hosts with setHosts, builds a service over upstream(), sends a
// message with serve() and passes the result to answers(), which uses nameAt() for CNAME targets.
// The hosts table is global, so the fixtures have to reset it.
class exactMatcher final : public constant::DomainMatcher {
 public:
  explicit exactMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};

// The kernel's resolver over one UDP nameserver.
inline std::shared_ptr<resolver::Resolver> upstream(const std::string& addr) {
  Config cfg;
  NameServer n;
  n.Addr = addr;
  cfg.NameServer = {n};
  return NewResolver(cfg).Main;
}

inline Result<Msg> serve(const std::shared_ptr<resolver::Service>& s, const Msg& q) {
  return await(s->ServeMsg(Context::Background(), q));
}

// The name at off, following compression pointers.
inline std::string nameAt(const Msg& m, size_t off) {
  std::string out;
  // The hop limit ends a loop of pointers that lead to each other.
  for (int hops = 0; off < m.size() && hops < 64;) {
    uint8_t len = m[off];
    if ((len & 0xc0) == 0xc0) {
      // A pointer is 14 bits over two bytes: c0 0c leads to offset 12, right after the header.
      off = size_t(len & 0x3f) << 8 | m[off + 1];
      ++hops;
      continue;
    }
    if (len == 0) break;
    out.append(reinterpret_cast<const char*>(m.data() + off + 1), len);
    out += '.';
    off += 1 + len;
  }
  return out;
}

// The answer section as "TYPE TTL value" lines.
inline std::vector<std::string> answers(const Msg& m) {
  std::vector<std::string> out;
  auto v = Unpack(m);
  // A broken reply becomes a line of its own, so the comparison fails and shows the reason.
  if (!v) return {"unpack: " + v.error().Text()};
  for (auto& rr : v->Records) {
    if (rr.Sec != Section::Answer) continue;
    std::string value;
    if (rr.Type == TypeA || rr.Type == TypeAAAA) {
      value = IP::FromBytes(m.data() + rr.RdOffset, rr.RdLength).String();
    } else if (rr.Type == TypeCNAME) {
      value = nameAt(m, rr.RdOffset);
    } else {
      value = std::to_string(rr.RdLength) + " bytes";
    }
    out.push_back(TypeName(rr.Type) + " " + std::to_string(rr.TTL) + " " + value);
  }
  return out;
}

// Installs a hosts table of name -> texts (addresses, or one domain).
inline void setHosts(const std::map<std::string, std::vector<std::string>>& entries) {
  trie::DomainTrie<resolver::HostValue> t;
  for (auto& [name, texts] : entries) {
    auto v = resolver::NewHostValue(texts);
    // A failed ASSERT leaves only this helper, before the table is installed; the test itself goes
    // on.
    ASSERT_TRUE(v) << name;
    ASSERT_FALSE(t.Insert(name, *v)) << name;
  }
  resolver::SetHostsTable(std::make_shared<resolver::Hosts>(std::move(t)));
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try, in case the condition came true during the final sleep.
  return f();
}

}  // namespace korvel::dns::test
