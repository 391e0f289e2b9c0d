// Datagram I/O straight on an operating-system UDP socket: many datagrams per system call (recvmmsg, sendmmsg),
// runs of equal-sized datagrams to one address as one GSO send, GRO-coalesced reads split again, the ECN codepoint
// of every datagram read and written, and the don't-fragment bit that path MTU probes need. A wrapped packet
// connection has none of this: its endpoint writes one datagram at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::quic {

// A QUIC socket's receive and send buffers: a flush of a whole window arrives at once, and the default buffers
// overflowed on loopback, losing packets that then cost the sender its window. The system caps the grant at its
// maximum.
void EnlargeSocketBuffers(int fd);

class BatchSocket {
 public:
  struct Options {
    bool batch = true;  // many datagrams per call, GSO and GRO; off: one datagram per call
    bool ecn = true;    // read and write codepoints
  };
  // Over pc's own socket when pc is a plain UDP socket; null for a wrapper or anything else. The batching socket
  // holds a duplicate of the descriptor: Close it along with pc.
  static std::shared_ptr<BatchSocket> Of(const net::PacketConnPtr& pc, Options opt);
  ~BatchSocket();

  struct In {
    Bytes data;
    HostPort from;
    ECN ecn = ECN::NotECT;
  };
  // Waits for at least one datagram and appends what is there now. ErrNetClosing once closed.
  net::Task<Error> Receive(std::vector<In>& out);

  struct Out {
    const uint8_t* data;
    size_t len;
    HostPort to;
    ECN ecn = ECN::NotECT;
  };
  // Sends them in order; a datagram the system refuses (too large for the path, say) is dropped as the network
  // would drop it. Fails only once closed.
  net::Task<Error> Send(std::span<const Out> out);

  void Close();
  bool Batching() const { return opt_.batch; }
  bool GSO() const { return gso_.load(); }
  bool GRO() const { return gro_; }
  bool ECNEnabled() const { return opt_.ecn; }

  // Splits a datagram that GRO coalesced into its segments of segment bytes (the last may be shorter); a
  // segment size of 0 leaves it whole.
  static std::vector<std::span<const uint8_t>> Segments(std::span<const uint8_t> d, size_t segment);

  struct Impl;

 private:
  BatchSocket(std::unique_ptr<Impl> impl, Options opt);
  std::unique_ptr<Impl> impl_;
  Options opt_;
  std::atomic<bool> gso_{false};  // cleared by the first send the device cannot segment, from any task
  bool gro_ = false;
};
using BatchSocketPtr = std::shared_ptr<BatchSocket>;

}  // namespace korvel::quic
