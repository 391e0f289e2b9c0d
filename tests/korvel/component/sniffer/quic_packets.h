// QUIC Initial packets protected by the test itself, around CRYPTO frames of a ClientHello.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/transport/quic/initial/initial.h"

namespace korvel::testing {

inline std::vector<uint8_t> cryptoFrame(uint64_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f = {0x06};
  quic::AppendVarint(f, offset);
  quic::AppendVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A long-header packet of the given type (0 Initial, 2 Handshake) under the client's Initial keys of version;
// frames are padded to at least 20 bytes so that the header-protection sample exists.
inline std::vector<uint8_t> protectedPacket(uint32_t version, const std::vector<uint8_t>& dcid, uint64_t pn,
                                            std::vector<uint8_t> frames, uint8_t type = 0) {
  if (frames.size() < 20) frames.resize(20, 0);
  const size_t pnLen = 2;
  std::vector<uint8_t> p = {static_cast<uint8_t>(0xc0 | type << 4 | (pnLen - 1))};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(version >> (8 * i)));
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(0);  // no source connection ID
  if (type == 0) p.push_back(0);  // no token
  size_t length = pnLen + frames.size() + quic::kTagLen;
  p.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  p.push_back(static_cast<uint8_t>(length));
  const size_t h = p.size();
  p.push_back(static_cast<uint8_t>(pn >> 8));
  p.push_back(static_cast<uint8_t>(pn));
  auto keys = quic::DeriveInitialKeys(*quic::InitialSalt(version), dcid, true);
  std::vector<uint8_t> sealed(frames.size() + quic::kTagLen);
  quic::SealPayload(keys.key, quic::PacketNonce(keys.iv, pn), p, frames, sealed.data());
  p.insert(p.end(), sealed.begin(), sealed.end());
  auto mask = quic::HeaderMask(keys.hp, std::span<const uint8_t, 16>(p.data() + h + 4, 16));
  p[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pnLen; ++i) p[h + i] ^= mask[1 + i];
  return p;
}

// The CRYPTO stream of client Initial packets, unprotected independently of the sniffer (coalesced packets
// after the first of a datagram are ignored). Empty when a packet does not open.
inline std::vector<uint8_t> cryptoStream(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<uint8_t> stream;
  for (auto p : datagrams) {
    if (p.size() < 7 || (p[0] & 0xb0) != 0x80) continue;  // long header, Initial
    uint32_t version = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
    size_t off = 5;
    std::vector<uint8_t> dcid(p.begin() + 6, p.begin() + 6 + p[5]);
    off = 6 + p[5];
    off += 1 + p[off];
    auto token = quic::ReadVarint(p, off);
    off += *token;
    auto length = quic::ReadVarint(p, off);
    const size_t h = off;
    auto keys = quic::DeriveInitialKeys(*quic::InitialSalt(version), dcid, true);
    auto mask = quic::HeaderMask(keys.hp, std::span<const uint8_t, 16>(p.data() + h + 4, 16));
    p[0] ^= mask[0] & 0x0f;
    size_t pnLen = (p[0] & 3) + 1;
    uint64_t pn = 0;
    for (size_t i = 0; i < pnLen; ++i) pn = pn << 8 | (p[h + i] ^= mask[1 + i]);
    std::vector<uint8_t> plain(*length - pnLen - quic::kTagLen);
    if (!quic::OpenPayload(keys.key, quic::PacketNonce(keys.iv, pn), std::span(p.data(), h + pnLen),
                           std::span(p.data() + h + pnLen, *length - pnLen), plain.data()))
      return {};
    for (size_t i = 0; i < plain.size();) {
      uint8_t t = plain[i];
      if (t == 0x00 || t == 0x01) {
        ++i;
        continue;
      }
      if (t != 0x06) break;
      ++i;
      auto o = quic::ReadVarint(plain, i);
      auto l = quic::ReadVarint(plain, i);
      if (stream.size() < *o + *l) stream.resize(*o + *l);
      std::copy(plain.begin() + i, plain.begin() + i + *l, stream.begin() + *o);
      i += *l;
    }
  }
  return stream;
}

}  // namespace korvel::testing
