#include "korvel/component/dhcp/dhcp.h"

#include <openssl/rand.h>

#include <optional>

#include "korvel/common/base/first_of.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/iface/iface.h"

namespace korvel::dhcp {
namespace {

const HostPort kServerBroadcast(IP::V4(255, 255, 255, 255), 67);

// The servers of the first answering OFFER; none when it lists none or the socket fails (closed included).
Task<std::optional<std::vector<IP>>> receiveOffer(net::PacketConnPtr conn, uint32_t xid, std::vector<uint8_t> hw) {
  std::vector<std::byte> buf(576);
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r) co_return std::nullopt;
    auto got = readOffer(std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first), xid, hw);
    if (got.kind == OfferRead::Skip) continue;
    if (got.kind == OfferRead::NoDNS) co_return std::nullopt;
    co_return std::move(got.servers);
  }
}

}  // namespace

Result<net::EnhancePacketConnPtr> ListenDHCPClient(ContextPtr ctx, const std::string& ifaceName) {
  // Bound to the interface itself, not to its address: the OFFER comes as a broadcast, which a socket bound to
  // a unicast address never receives. Port 68 of every IPv4 address, written without a host: the interface
  // binding passes over sockets whose local address is a written non-unicast one.
  return dialer::ListenPacket(std::move(ctx), "udp4", ":68", kServerBroadcast.ToAddrPort(),
                              {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)});
}

Task<Result<std::vector<IP>>> exchangeOffer(ContextPtr ctx, net::PacketConnPtr conn, std::vector<uint8_t> hw,
                                            uint32_t xid, HostPort server) {
  auto discover = NewDiscover(hw, xid);
  if (!discover) co_return Fail(discover.error());
  // Datagrams wait in the socket from its bind on, so nothing that answers the send is lost before the read.
  auto sent = co_await conn->WriteTo(std::as_bytes(std::span(*discover)), server);
  if (!sent) co_return Fail(sent.error());
  auto r = co_await FirstOf(receiveOffer(conn, xid, std::move(hw)), ctx->Wait());
  if (r.index() == 1) co_return Fail("DHCP not responding");
  auto& servers = std::get<0>(r);
  if (!servers) co_return Fail("DNS option not found");
  co_return std::move(*servers);
}

Task<Result<std::vector<IP>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName) {
  auto conn = ListenDHCPClient(ctx, ifaceName);
  if (!conn) co_return Fail(conn.error());
  struct closer {
    net::EnhancePacketConnPtr c;
    ~closer() { c->Close(); }
  } closeOnReturn{*conn};
  auto i = iface::ResolveInterface(ifaceName);
  if (!i) co_return Fail(i.error());
  uint32_t xid = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&xid), sizeof xid) != 1) co_return Fail("dhcp: no randomness");
  auto op = exchangeOffer(ctx, *conn, (*i)->HardwareAddr, xid, kServerBroadcast);
  co_return co_await std::move(op);
}

}  // namespace korvel::dhcp
