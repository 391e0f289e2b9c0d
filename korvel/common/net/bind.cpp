/*
 * Presents a packet connection as a stream connection by dropping the sender on reads, and builds
 * the shared objects for it and for custom addresses.
 */
#include "korvel/common/net/bind.h"

#include "korvel/common/net/packet/packet.h"

namespace korvel::net {

Task<Result<size_t>> bindPacketConn::Read(std::span<std::byte> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return r->first;
}

Task<PacketRead> bindPacketConn::WaitRead() {
  auto r = co_await pc_->WaitReadFrom();
  // Only the sender is blanked; data, put and err reach the caller unchanged.
  r.addr = HostPort();
  co_return r;
}

HostPort bindPacketConn::LocalAddr() const {
  auto a = pc_->LocalAddr();
  if (!a.IsValid()) return HostPort(IP::V4(0, 0, 0, 0), 0);
  return a;
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, HostPort rAddr) {
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(rAddr));
}

std::shared_ptr<CustomAddr> NewCustomAddr(std::string network, std::string addr, HostPort raw) {
  return std::make_shared<customAddr>(std::move(network), std::move(addr), std::move(raw));
}

}  // namespace korvel::net
