// The client side of the harvelin key exchange: one flight to the node, one reply, then the record-layer
// connection keyed from both the node's static key and a fresh ephemeral exchange.
#pragma once

#include <chrono>

#include "korvel/common/base/context.h"
#include "korvel/transport/harvelin/secure/conn.h"

namespace korvel::harvelin::secure {

// now + d, or the clock's maximum when that would not fit.
Context::Clock::time_point saturatingDeadline(Context::Clock::duration d);

// What the client keeps between its flight and the node's reply.
struct clientPending {
  Key32 ephemeralPrivate{};
  Key32 staticSecret{};
  Key32 flightDigest{};
  ~clientPending();
};

struct clientFlight {
  Bytes wire;  // header (64 bytes) and the sealed flight record
  clientPending pending;
};

// SHA-256 of a followed by b.
Key32 transcript(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Flight digest followed by node random, and its SHA-256.
std::pair<std::array<uint8_t, 64>, Key32> responseContext(std::span<const uint8_t, 32> nodeRandom,
                                                           const Key32& flightDigest);

// Steps 2 to 9 of the exchange: everything up to the flight on the wire.
Result<clientFlight> buildFlight(std::span<const uint8_t> nodeStaticKey);
// Opens the reply record (raw header and body as received after the node random) and derives the traffic
// states: A to write, B to read.
Result<statePair> finishReply(const clientPending& p, std::span<const uint8_t, 32> nodeRandom,
                              std::span<const uint8_t> replyRecord);

// The whole handshake over conn under the time-out (0: 10 seconds); conn is closed on any failure.
net::Task<Result<net::ConnPtr>> ClientHandshake(ContextPtr ctx, net::ConnPtr conn,
                                                std::span<const uint8_t> nodeStaticKey,
                                                std::chrono::nanoseconds timeout, PaddingOptions padding);

}  // namespace korvel::harvelin::secure
