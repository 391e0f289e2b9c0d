// The outbound's clients: one list for relayed streams and one for UDP, each request on the least busy
// client, a new client when the chosen one is full, idle clients retired when the next choice meets them.
#pragma once

#include <functional>
#include <list>
#include <mutex>

#include "korvel/transport/tuic/types/types.h"

namespace korvel::tuic {

// Sizes of the QUIC datagram frame and of the relay payload, for the outbound (whose frame size may be
// configured) and for the server.
struct DatagramSizes {
  size_t frame = 0;
  size_t relay = 0;
};
DatagramSizes ClientDatagramSizes(bool v4, size_t maxDatagramFrameSize, size_t maxUdpRelayPacketSize);
DatagramSizes ServerDatagramSizes(bool v4, size_t maxUdpRelayPacketSize);
// The stream limit the server is asked for (m + ceil(m / 10)) and the one a client keeps to.
int64_t PeerStreamLimit(int64_t maxOpenStreams);
int64_t ClientStreamLimit(int64_t maxOpenStreams);

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  // Builds a client; udp says which list it serves.
  using NewClientFn = std::function<ClientPtr(bool udp)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit PoolClient(NewClientFn newClient, Clock clock = {});

  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m);
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, const constant::Metadata& m);

  // How many clients a list holds (tests and statistics).
  size_t Clients(bool udp) const;

 private:
  ClientPtr getClient(bool udp);
  ClientPtr newClient(bool udp);
  std::chrono::system_clock::time_point now() const;

  NewClientFn newClientFn_;
  Clock clock_;
  mutable std::mutex tcpMu_, udpMu_;
  std::list<ClientPtr> tcpClients_, udpClients_;
};

}  // namespace korvel::tuic
