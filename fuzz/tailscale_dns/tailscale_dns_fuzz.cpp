// Byte 0 is the query's length n; the next n bytes are the query a name server "tailscale://fz" sends, the rest
// is the node's raw answer. An answer handed back is a whole message carrying the query's ID; anything else is
// an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/adapter/outbound/tailscale.h"
#include "korvel/common/base/chan.h"
#include "korvel/dns/client.h"
#include "korvel/dns/msg.h"

namespace {
using namespace korvel;
using fuzzsupport::check;

// The first Next reports the Running state; each later one waits on the channel, so a caller that
// loops on Next sees one event and then an open, quiet watch instead of an early end.
class watcher final : public tailnode::Watcher {
 public:
  net::Task<Result<tailnode::Notify>> Next() override {
    if (sent_) {
      // Nothing is ever sent on this channel, so the wait lasts until Close closes it, and the
      // call then ends in an error.
      auto v = co_await never_.Recv();
      (void)v;
      co_return Fail("watch closed");
    }
    sent_ = true;
    co_return tailnode::Notify{tailnode::State::Running};
  }
  void Close() override { never_.Close(); }

 private:
  bool sent_ = false;
  Chan<int> never_{0};
};

// One object serves as both the node and its local client. LocalClient uses shared_from_this, so
// the object must be owned by a shared_ptr, as make_shared below ensures.
struct node final : tailnode::EmbeddedNode, tailnode::LocalClient, std::enable_shared_from_this<node> {
  std::vector<uint8_t> answer;
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  Result<tailnode::LocalClientPtr> LocalClient() override { return tailnode::LocalClientPtr(shared_from_this()); }
  net::Task<Error> WaitRunning(ContextPtr) override { co_return Error(); }
  IP TailnetIPv4() override { return IP::V4(100, 64, 0, 1); }
  IP TailnetIPv6() override { return {}; }
  net::Task<Result<net::ConnPtr>> DialTCP(ContextPtr, AddrPort, AddrPort) override { co_return Fail("no dials"); }
  Result<net::PacketConnPtr> ListenUDP(AddrPort) override { return Fail("no sockets"); }
  net::Task<Result<tailnode::WatcherPtr>> WatchIPNBus(ContextPtr) override {
    co_return tailnode::WatcherPtr(std::make_shared<watcher>());
  }
  net::Task<Error> EditPrefs(ContextPtr, tailnode::MaskedPrefs) override { co_return Error(); }
  net::Task<Result<tailnode::Status>> GetStatus(ContextPtr) override { co_return tailnode::Status{}; }
  // Ignores the name and type asked for, so the answer need not match the query in any way.
  net::Task<Result<std::vector<uint8_t>>> QueryDNS(ContextPtr, std::string, std::string) override { co_return answer; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Clamped to the bytes left after byte 0: with a first byte of 200 and a size of 51, n is 50 and
  // the answer is empty.
  const size_t n = std::min<size_t>(data[0], size - 1);
  dns::Msg query(data + 1, data + 1 + n);
  auto fake = std::make_shared<node>();
  fake->answer.assign(data + 1 + n, data + size);
  outbound::TailscaleOption o;
  o.Name = "fz";
  auto t = outbound::NewTailscaleWithNode(o, {}, [fake](tailnode::Settings) { return tailnode::EmbeddedNodePtr(fake); });
  check(t.has_value());
  // The client is given only a name, which has to equal o.Name above; t is closed only after the
  // exchange has finished.
  auto client = dns::newTailscaleDNSClient("fz");
  auto r = fuzzsupport::run(client->ExchangeContext(Context::Background(), query));
  if (r) {
    check(dns::Unpack(*r).has_value());
    check(dns::MsgID(*r) == dns::MsgID(query));
  }
  (*t)->Close();
  return 0;
}
