// The first byte picks the path: a query through the DNS service's steps in the chain's order (hosts, fake-IP,
// mapping, then a reply taken from the rest of the input and made a reply to the query), or bytes through the
// cache file's record decoders. The steps' decisions are driven directly: the chain's coroutines only pass
// queries on (and clang 14 cannot build them for fuzzing).
#include <cstddef>
#include <cstdint>

#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resolver/host.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/handlers.h"
#include "korvel/dns/mapping.h"

using namespace korvel;
using namespace korvel::dns;

namespace {

struct world {
  resolver::Hosts hosts;
  std::shared_ptr<ResolverEnhancer> fake, mapping;
  world() {
    trie::DomainTrie<resolver::HostValue> t;
    (void)t.Insert("host.test", *resolver::NewHostValue({"192.0.2.1", "2001:db8::1"}));
    (void)t.Insert("alias.test", *resolver::NewHostValue({"target.test"}));
    (void)t.Insert("loop.test", *resolver::NewHostValue({"alias.test"}));
    hosts = resolver::Hosts(std::move(t));
    auto pool = *fakeip::Pool::New(*Prefix::Parse("198.18.0.0/29"), 16, false);
    auto pool6 = *fakeip::Pool::New(*Prefix::Parse("fc00::/120"), 16, false);
    fake = NewEnhancer(true, constant::DNSMode::FakeIP, pool, pool6, nullptr, 1, true);
    mapping = NewEnhancer(false, constant::DNSMode::Mapping, nullptr, nullptr, nullptr, 1, true);
  }
};

void mustParse(const Msg& m) {
  if (!Unpack(m)) __builtin_trap();  // every answer a step gives is a whole message
}

// The steps after the hosts step, for the query q.
Result<Msg> rest(const ResolverEnhancer& e, const Msg& q, const Msg& upstream) {
  auto v = Unpack(q);
  if (!v) return Fail(v.error());
  if (e.FakeIPEnabled()) {
    if (auto a = fakeIPStepAnswer(e, nullptr, q, *v)) return *a;
  }
  if (upstream.empty()) return Fail("no reply");
  auto reply = asReplyTo(upstream, q, *v);
  if (reply) {
    mustParse(*reply);
    if (!v->Questions.empty() && isIPRequest(v->Questions.front())) {
      recordMapping(*e.Mapping(), trimDots(v->Questions.front().Name), *reply);
    }
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static world w;
  uint8_t mode = data[0] % 4;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (mode <= 1) {
    // The query and the upstream's reply, split at the length in the first byte.
    size_t qlen = std::min<size_t>(in[0], in.size() - 1);
    Msg q(in.begin() + 1, in.begin() + 1 + static_cast<ptrdiff_t>(qlen));
    Msg upstream(in.begin() + 1 + static_cast<ptrdiff_t>(qlen), in.end());
    const auto& e = mode == 0 ? *w.fake : *w.mapping;
    auto v = Unpack(q);
    if (!v || v->Questions.empty()) return 0;
    auto d = hostsStepDecision(&w.hosts, e.Mapping().get(), nullptr, q, *v);
    if (!d) return 0;
    if (d->kind == hostsDecision::Answer) {
      mustParse(d->msg);
    } else if (d->kind == hostsDecision::Alias) {
      mustParse(d->msg);
      auto r = rest(e, d->msg, upstream);
      if (r) {
        auto aliased = aliasReply(*r, q, d->target);
        if (aliased) mustParse(*aliased);
      }
    } else if (auto r = rest(e, q, upstream)) {
      mustParse(*r);
    }
  } else if (mode == 2) {
    cachefile::EtagWithHash e;
    if (!cachefile::DecodeEtagWithHash(in, e)) {
      cachefile::EtagWithHash again;
      if (cachefile::DecodeEtagWithHash(cachefile::EncodeEtagWithHash(e), again) || !(again == e)) __builtin_trap();
    }
  } else {
    auto d = cachefile::DecodeStorageData(in);
    if (d) {
      auto again = cachefile::DecodeStorageData(cachefile::EncodeStorageData(*d));
      if (!again || again->Data != d->Data || again->Time != d->Time) __builtin_trap();
    }
  }
  return 0;
}
