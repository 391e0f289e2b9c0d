// The first byte picks the path: a reply through what the resolver does with one, a query through the client
// subnet edit, or bytes through the ECHConfigList parser.
#include <cstddef>
#include <cstdint>

#include "korvel/component/ech/echparser/echparser.h"
#include "korvel/dns/cache.h"
#include "korvel/dns/msg.h"

using namespace korvel;
using namespace korvel::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0] % 3, arg = data[1];
  std::span<const uint8_t> in(data + 2, size - 2);
  if (mode == 0) {
    auto v = Unpack(in);
    (void)msgToIP(in);
    (void)msgToLogString(in);
    if (!v) return 0;
    Msg m(in.begin(), in.end());
    updateMsgTTL(m, arg);
    setMsgTTL(m, 1);
    static auto cache = newCache("lru", 64, {});
    auto c = cachedMsg::Make(in, *v);
    cache->SetWithExpire("k", c, std::chrono::system_clock::now());
    auto [got, expire, found] = cache->GetWithExpire("k");
    if (found && got) {
      (void)got->Fresh(arg);
      (void)got->Stale();
    }
    (void)RemoveTypes(in, {TypeAAAA, arg});
  } else if (mode == 1) {
    Msg m(in.begin(), in.end());
    IP ip = arg & 1 ? IP::V4(203, 0, 113, 9) : *IP::Parse("2001:db8::1");
    if (setEdns0Subnet(m, Prefix(ip, arg % (ip.BitLen() + 1)), arg & 2)) {
      if (!Unpack(m)) __builtin_trap();  // an edit of a valid message stays valid
    }
    (void)handleMsgWithEmptyAnswer(in);
  } else {
    (void)ech::ParseECHConfigList(in);
  }
  return 0;
}
