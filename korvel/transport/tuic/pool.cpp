/*
 * Works out datagram sizes and stream limits, and shares requests out over a pool of clients.
 * DialContext and ListenPacket take a client from getClient, which falls back to newClient when
 * its list is empty. The two lists have a mutex each, so choosing a client for one kind of traffic
 * does not hold up the other.
 */
#include "korvel/transport/tuic/pool.h"

#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/tuic/v4/protocol.h"
#include "korvel/transport/tuic/v5/protocol.h"

namespace korvel::tuic {

namespace {

size_t overhead(bool v4) { return v4 ? v4::MaxPacketHeaderSize : v5::MaxPacketHeaderSize; }

}  // namespace

DatagramSizes ClientDatagramSizes(bool v4, size_t frame, size_t relay) {
  if (relay == 0) relay = 1252;
  if (frame == 0) frame = overhead(v4) + relay;
  if (frame > 1400) frame = 1400;
  // The relay size follows from the capped frame, so it can be smaller than the one passed in.
  return {frame, frame - overhead(v4)};
}

DatagramSizes ServerDatagramSizes(bool v4, size_t relay) {
  if (relay == 0) relay = 1500;
  size_t frame = std::min(overhead(v4) + relay, size_t(1400));
  return {frame, frame - overhead(v4)};
}

int64_t PeerStreamLimit(int64_t m) { return m + (m + 9) / 10; }

int64_t ClientStreamLimit(int64_t m) {
  // Only exactly 100 is lowered: 100 - 109 / 10 = 90, for which PeerStreamLimit gives 99. Other
  // values from 1 up pass unchanged.
  if (m == 100) m = 100 - (100 + 9) / 10;
  return m < 1 ? 1 : m;
}

PoolClient::PoolClient(NewClientFn newClient, Clock clock) : newClientFn_(std::move(newClient)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point PoolClient::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

size_t PoolClient::Clients(bool udp) const {
  std::lock_guard lk(udp ? udpMu_ : tcpMu_);
  return (udp ? udpClients_ : tcpClients_).size();
}

ClientPtr PoolClient::newClient(bool udp) {
  auto c = newClientFn_(udp);
  c->SetLastVisited(now());
  std::lock_guard lk(udp ? udpMu_ : tcpMu_);
  (udp ? udpClients_ : tcpClients_).push_front(c);
  return c;
}

ClientPtr PoolClient::getClient(bool udp) {
  ClientPtr best;
  std::vector<ClientPtr> idle;
  {
    std::lock_guard lk(udp ? udpMu_ : tcpMu_);
    auto& list = udp ? udpClients_ : tcpClients_;
    for (auto it = list.begin(); it != list.end();) {
      if (!*it) {
        it = list.erase(it);
        continue;
      }
      // Among equals the newest (nearest the front) wins.
      if (!best || (*it)->OpenStreams() < best->OpenStreams()) best = *it;
      ++it;
    }
    auto t = now();
    for (auto it = list.begin(); it != list.end();) {
      // The chosen client is exempt even after a long idle time, since it is about to be used.
      if (*it != best && (*it)->OpenStreams() == 0 && t - (*it)->LastVisited() > std::chrono::minutes(30)) {
        idle.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing waits until the lock is released, so a slow Close does not hold up other requests.
  for (auto& c : idle) c->Close();
  if (!best) return newClient(udp);
  best->SetLastVisited(now());
  return best;
}

net::Task<Result<net::ConnPtr>> PoolClient::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  // Holds the pool across the suspensions below, then goes with the connection into NewRefConn.
  auto self = shared_from_this();
  auto r = co_await getClient(false)->DialContext(ctx, m);
  // Only the stream limit earns a second try, and just one: an error from the fresh client goes to
  // the caller.
  if (!r && r.error().Is(ErrTooManyOpenStreams())) r = co_await newClient(false)->DialContext(ctx, m);
  if (!r) co_return Fail(r.error());
  co_return net::NewRefConn(*r, self);
}

net::Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(ContextPtr ctx, const constant::Metadata& m) {
  auto self = shared_from_this();
  auto r = co_await getClient(true)->ListenPacket(ctx, m);
  if (!r && r.error().Is(ErrTooManyOpenStreams())) r = co_await newClient(true)->ListenPacket(ctx, m);
  if (!r) co_return Fail(r.error());
  co_return net::packet::NewRefPacketConn(*r, self);
}

}  // namespace korvel::tuic
