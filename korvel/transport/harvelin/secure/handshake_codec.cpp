/*
 * Computes the bytes and keys of the handshake without touching the stream. buildFlight makes the
 * ephemeral key, the static secret and the sealed first message, and leaves in clientPending what
 * the reply will need. finishReply takes that state with the node's random bytes and reply record,
 * and derives the traffic states. The digest of the flight enters the reply's keys, so a reply
 * opens only against the flight it answers.
 */
#include <cstring>

#include "korvel/transport/harvelin/secure/handshake.h"

namespace korvel::harvelin::secure {

Context::Clock::time_point saturatingDeadline(Context::Clock::duration d) {
  auto now = Context::Clock::now();
  // Comparing d with the room left before the maximum avoids an addition that could overflow.
  if (d >= Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + d;
}

// The flight digest is left alone, as it is a hash of bytes that were sent in the open.
clientPending::~clientPending() {
  ClearBytes(ephemeralPrivate);
  ClearBytes(staticSecret);
}

Key32 transcript(std::span<const uint8_t> a, std::span<const uint8_t> b) { return Sha256(a, b); }

std::pair<std::array<uint8_t, 64>, Key32> responseContext(std::span<const uint8_t, 32> nodeRandom,
                                                           const Key32& flightDigest) {
  std::array<uint8_t, 64> ctx;
  // The order is fixed, digest first and node random second, and both ends must use it to get the
  // same hash.
  std::memcpy(ctx.data(), flightDigest.data(), 32);
  std::memcpy(ctx.data() + 32, nodeRandom.data(), 32);
  return {ctx, Sha256(ctx)};
}

Result<clientFlight> buildFlight(std::span<const uint8_t> nodeStaticKey) {
  auto nodeKey = ParseX25519PublicKey(nodeStaticKey);
  if (!nodeKey) return Fail(nodeKey.error());
  clientFlight f;
  auto eph = NewX25519KeyPair();
  f.pending.ephemeralPrivate = eph.Private;
  ClearBytes(eph.Private);
  auto ss = X25519(f.pending.ephemeralPrivate, *nodeKey);
  if (!ss) return Fail(ss.error());
  f.pending.staticSecret = *ss;
  ClearBytes(*ss);
  std::array<uint8_t, 64> header;
  std::memcpy(header.data(), eph.Public.data(), 32);
  // The header is the ephemeral public key followed by 32 random bytes. The random half is the
  // salt for the handshake keys.
  RandomBytes(std::span(header).subspan(32));
  auto hs = derive(f.pending.staticSecret, std::span(header).subspan(32), "handshake");
  std::array<uint8_t, 33> plain;
  plain[0] = 0x01;
  RandomBytes(std::span(plain).subspan(1));
  f.wire.reserve(64 + HeaderSize + 2 + 33 + MaxRecordPadding + AEAD::TagSize);
  // The sealed record is appended after these 64 bytes. The header is also its associated data, so
  // a changed header makes the record fail to open.
  f.wire.assign(header.begin(), header.end());
  // The flight's own padding: 0 to 256 bytes, outside the traffic budget.
  if (auto e = hs.A.seal(plain, header, RandomBelow(257), f.wire)) return Fail(e);
  f.pending.flightDigest = Sha256(f.wire);
  return f;
}

Result<statePair> finishReply(const clientPending& p, std::span<const uint8_t, 32> nodeRandom,
                              std::span<const uint8_t> replyRecord) {
  auto [rctx, rdigest] = responseContext(nodeRandom, p.flightDigest);
  auto rs = derive(p.staticSecret, rdigest, "response");
  if (replyRecord.size() < HeaderSize) return Fail(ErrInvalidRecord());
  std::span<const uint8_t, HeaderSize> header(replyRecord.data(), HeaderSize);
  auto L = rs.B.openHeader(header, rctx);
  if (!L) return Fail(L.error());
  // The body must have exactly the announced length; both missing and surplus bytes are refused.
  if (replyRecord.size() - HeaderSize != *L) return Fail(ErrInvalidRecord());
  Bytes plain;
  auto payload = rs.B.openBody(header, replyRecord.subspan(HeaderSize), rctx, plain);
  if (!payload) return Fail(payload.error());
  // The 65 bytes are a marker, the node's 32-byte ephemeral key and 32 more bytes that matter just
  // through the salt hash below.
  if (payload->size() != 65 || (*payload)[0] != 0x01) return Fail("naive: invalid handshake");
  auto nodeEph = ParseX25519PublicKey(payload->subspan(1, 32));
  if (!nodeEph) return Fail(nodeEph.error());
  auto es = X25519(p.ephemeralPrivate, *nodeEph);
  if (!es) return Fail(es.error());
  auto salt = Sha256(rdigest, *payload);
  std::array<uint8_t, 64> ikm;
  // The static secret goes first and the ephemeral one second. Both feed the traffic keys, so
  // knowing one of them is not enough to derive those keys.
  std::memcpy(ikm.data(), p.staticSecret.data(), 32);
  std::memcpy(ikm.data() + 32, es->data(), 32);
  auto traffic = derive(ikm, salt, "traffic");
  ClearBytes(ikm);
  ClearBytes(*es);
  ClearBytes(plain);
  return traffic;
}

}  // namespace korvel::harvelin::secure
