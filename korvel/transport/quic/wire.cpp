/*
 * Turns QUIC v1 packet headers, frames and transport parameters into structs and back, holding no
 * state between calls. A receiver typically routes with PeekDestination, gets packet bounds from
 * ParseHeader, widens the unmasked packet number with DecodePacketNumber and then calls ParseFrame
 * repeatedly on the payload with one shared offset. In the other direction AppendFrame writes what
 * FrameType announces, and the two overhead functions predict the header bytes it will produce, so
 * those functions have to change together. Parsed tokens and frame data point into the input
 * buffer, which must outlive them, while connection IDs are copied out.
 */
#include "korvel/transport/quic/wire.h"

#include <openssl/rand.h>

#include <algorithm>

namespace korvel::quic {
namespace {

// Reads four bytes without a bounds check, so callers test the size first. The casts come before
// the shifts because a uint8_t promotes to signed int, and a high byte shifted by 24 would not fit
// there.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// A cursor that records the first failure; reads after it give zeros.
struct Reader {
  // The whole input, not just the unread part; positions are counted from its start.
  View b;
  // A reference to the caller's offset, so every successful read moves the caller's cursor too. It
  // must not exceed b.size() on entry, since the bounds check subtracts it from the size.
  size_t& off;
  bool ok = true;
  uint64_t varint() {
    if (!ok) return 0;
    auto v = ReadVarint(b, off);
    if (!v) ok = false;
    return v.value_or(0);
  }
  // Takes n bytes or none at all. Asking for zero bytes succeeds with an empty view, so callers
  // test ok and not emptiness to detect a failure.
  View bytes(uint64_t n) {
    // Comparing n with what is left, rather than off + n with the size, keeps a huge length from
    // the wire from wrapping around and passing.
    if (!ok || n > b.size() - off) {
      ok = false;
      return {};
    }
    View v = b.subspan(off, n);
    off += n;
    return v;
  }
  uint8_t byte() {
    auto v = bytes(1);
    return v.empty() ? 0 : v[0];
  }
};

void appendBytes(Bytes& out, View v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace

// Input longer than 20 bytes is silently cut to its first 20. Callers that must reject an overlong
// ID check the length before constructing one.
ConnectionID::ConnectionID(View v) {
  len = uint8_t(std::min(v.size(), kMaxCIDLen));
  std::copy_n(v.begin(), len, b.begin());
}

ConnectionID ConnectionID::Random(size_t n) {
  ConnectionID c;
  c.len = uint8_t(std::min(n, kMaxCIDLen));
  RAND_bytes(c.b.data(), c.len);
  return c;
}

// Works on the first bytes alone and validates neither the fixed bit nor the packet type. When it
// returns false, the output arguments may already have been partly written.
bool PeekDestination(View b, size_t shortDcidLen, ConnectionID& dcid, bool& longHeader, uint32_t& version) {
  if (b.empty()) return false;
  longHeader = b[0] & 0x80;
  if (!longHeader) {
    if (b.size() < 1 + shortDcidLen) return false;
    dcid = ConnectionID(b.subspan(1, shortDcidLen));
    version = 0;
    return true;
  }
  // One byte of flags, four of version and one of destination ID length.
  if (b.size() < 6) return false;
  version = be32(&b[1]);
  size_t l = b[5];
  // The 20-byte limit is enforced for version 1 only. For other versions a longer ID passes and is
  // cut to 20 bytes below, so the caller still learns the version.
  if (l > kMaxCIDLen && version == kVersion1) return false;
  // Tests the length as sent, not the shortened one, so a truncated packet fails even when its
  // first 20 ID bytes are present.
  if (b.size() < 6 + l) return false;
  dcid = ConnectionID(b.subspan(6, std::min(l, kMaxCIDLen)));
  return true;
}

std::optional<Header> ParseHeader(View b, size_t shortDcidLen) {
  Header h;
  if (b.empty()) return std::nullopt;
  h.first = b[0];
  if (!(h.first & 0x80)) {
    if (b.size() < 1 + shortDcidLen) return std::nullopt;
    h.type = PacketType::OneRTT;
    h.dcid = ConnectionID(b.subspan(1, shortDcidLen));
    // A short header carries neither an ID length nor a packet length: the packet number follows
    // an ID of the length the caller supplied, and the packet runs to the end of the datagram.
    h.pnOffset = 1 + shortDcidLen;
    h.end = b.size();
    return h;
  }
  // The smallest long header: flags, four version bytes and two length bytes for empty connection
  // IDs.
  if (b.size() < 7) return std::nullopt;
  h.version = be32(&b[1]);
  size_t off = 5;
  Reader r{b, off};
  uint8_t dl = r.byte();
  // Unlike PeekDestination, this refuses an ID over 20 bytes whatever the version.
  if (dl > kMaxCIDLen) return std::nullopt;
  h.dcid = ConnectionID(r.bytes(dl));
  uint8_t sl = r.byte();
  if (sl > kMaxCIDLen) return std::nullopt;
  h.scid = ConnectionID(r.bytes(sl));
  if (!r.ok) return std::nullopt;
  // Tested before the fixed bit, because in a Version Negotiation packet the first byte's bits
  // below the top one carry no meaning; BuildVersionNegotiation fills them at random.
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    // Reads whole four-byte entries; one to three leftover bytes are ignored, and an empty list is
    // accepted.
    while (off + 4 <= b.size()) {
      h.versions.push_back(be32(&b[off]));
      off += 4;
    }
    h.end = b.size();
    return h;
  }
  if (!(h.first & 0x40)) return std::nullopt;  // the fixed bit
  switch ((h.first >> 4) & 3) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRTT; break;
    case 2: h.type = PacketType::Handshake; break;
    default: h.type = PacketType::Retry; break;
  }
  if (h.type == PacketType::Retry) {
    // A Retry packet ends in a 16-byte integrity tag and has no length field, so the token is
    // everything between the source ID and that tag. pnOffset stays 0, as there is no packet
    // number.
    if (b.size() - off < 16) return std::nullopt;
    h.token = b.subspan(off, b.size() - off - 16);
    h.end = b.size();
    return h;
  }
  if (h.type == PacketType::Initial) {
    uint64_t tl = r.varint();
    h.token = r.bytes(tl);
  }
  uint64_t len = r.varint();
  // The length covers packet number and payload. Header protection samples 16 bytes starting 4
  // bytes after pnOffset, so anything under 20 could not be unmasked.
  if (!r.ok || len > b.size() - off || len < 20) return std::nullopt;  // 4-byte sample room
  h.pnOffset = off;
  // May lie before the end of the datagram when packets are coalesced: with off 30 and len 100
  // this packet ends at 130, and the next one starts there.
  h.end = off + len;
  return h;
}

// Writes the IDs in the order given and does not swap them, so a reply needs the peer's source ID
// passed as dcid.
Bytes BuildVersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid, std::span<const uint32_t> versions) {
  Bytes out;
  uint8_t first = 0x80;
  RAND_bytes(&first, 1);
  // The top bit marks a long header; the other seven stay random. The zero version that follows is
  // what identifies the packet type.
  out.push_back(first | 0x80);
  put32(out, 0);
  out.push_back(dcid.len);
  appendBytes(out, dcid.view());
  out.push_back(scid.len);
  appendBytes(out, scid.view());
  for (uint32_t v : versions) put32(out, v);
  return out;
}

// Picks the number closest to largest + 1 whose low nbits equal truncated, which must itself fit
// in nbits. With largest 1000, 8 bits and truncated 5, the first candidate is 768 + 5 = 773; that
// is more than 128 below 1001, so the result is 773 + 256 = 1029.
uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, size_t nbits) {
  uint64_t expected = largest + 1;
  uint64_t win = uint64_t{1} << nbits, hwin = win / 2, mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  // Written as an addition so that a small expected value cannot underflow. The last condition
  // keeps the result below 2^62, the limit of packet numbers.
  if (expected >= hwin && candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win)
    return candidate + win;
  // The opposite case: largest 1025 and truncated 250 give candidate 1274, over 128 above 1026, so
  // the answer is 1018. Without candidate >= win the subtraction would wrap for numbers in the
  // first window.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t PacketNumberLength(uint64_t pn, int64_t largestAcked) {
  // With nothing acknowledged the distance counts from -1, hence pn + 1. pn must be above
  // largestAcked, or the unsigned difference wraps. For pn 1000, an acknowledged 900 gives 100 and
  // one byte, while 872 gives 128 and two bytes.
  uint64_t unacked = largestAcked < 0 ? pn + 1 : pn - uint64_t(largestAcked);
  // Twice the range in flight must fit.
  if (unacked < (1u << 7)) return 1;
  if (unacked < (1u << 15)) return 2;
  if (unacked < (1u << 23)) return 3;
  // Four bytes is the longest encoding, so this also covers distances too large for it to
  // represent unambiguously.
  return 4;
}

// Reads fields through a Reader tied to off, so off also moves on failure and does not mark a
// frame boundary then. Most cases build their frame without checking each read, relying on zeros
// after a failure and on the single r.ok test at the end. Checks inside a case test r.ok first
// where those zeros could be mistaken for a bad value.
std::optional<Frame> ParseFrame(View b, size_t& off, ConnError& err) {
  size_t start = off;
  Reader r{b, off};
  uint64_t type = r.varint();
  auto fail = [&](const char* why) -> std::optional<Frame> {
    err = {code::kFrameEncodingError, false, type, why};
    return std::nullopt;
  };
  if (!r.ok) return fail("truncated frame type");
  // Frame types use their shortest encoding (RFC 9000 §12.4).
  if (off - start != VarintLen(type)) return fail("frame type not minimally encoded");
  Frame f;
  switch (type) {
    case ft::kPadding: {
      // A run of zero bytes becomes one frame, with n starting at 1 for the type byte already
      // consumed: five zeros give n = 5. This spares the caller one frame per padding byte.
      size_t n = 1;
      while (off < b.size() && b[off] == 0) ++off, ++n;
      f = PaddingFrame{n};
      break;
    }
    case ft::kPing: f = PingFrame{}; break;
    case ft::kAck:
    case ft::kAckECN: {
      AckFrame a;
      uint64_t largest = r.varint();
      a.delay = r.varint();
      uint64_t count = r.varint();
      uint64_t first = r.varint();
      if (!r.ok) return fail("truncated ACK");
      // The first range is [largest - first, largest], so a larger first would wrap below zero.
      if (first > largest) return fail("ACK range below zero");
      a.ranges.emplace_back(largest - first, largest);
      uint64_t smallest = largest - first;
      // Every further range takes at least two bytes, so a count above the packet size cannot be
      // genuine and is refused before the loop.
      if (count > b.size()) return fail("ACK range count too large");
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t gap = r.varint(), len = r.varint();
        if (!r.ok) return fail("truncated ACK range");
        // A gap is sent as one less than the number of missing packets, and ranges never touch,
        // hence the 2. With smallest 95, gap 5 and len 3, hi is 88 and the range is [85, 88],
        // leaving 89 to 94 missing. The sum cannot overflow, since a varint stays below 2^62.
        if (gap + 2 > smallest) return fail("ACK range below zero");
        uint64_t hi = smallest - gap - 2;
        if (len > hi) return fail("ACK range below zero");
        a.ranges.emplace_back(hi - len, hi);
        smallest = hi - len;
      }
      if (type == ft::kAckECN) a.ecn = std::array<uint64_t, 3>{r.varint(), r.varint(), r.varint()};
      if (!r.ok) return fail("truncated ACK");
      f = std::move(a);
      break;
    }
    // The braces matter here and in the similar cases: brace initialisation evaluates left to
    // right, which is the wire order. Parentheses would leave the order of the reads unspecified.
    case ft::kResetStream: f = ResetStreamFrame{r.varint(), r.varint(), r.varint()}; break;
    case ft::kStopSending: f = StopSendingFrame{r.varint(), r.varint()}; break;
    case ft::kCrypto: {
      uint64_t o = r.varint();
      uint64_t l = r.varint();
      // Both values are below 2^62, so their sum fits in 64 bits. The test runs before the data is
      // taken, so an impossible range gets this reason even if the data is also truncated.
      if (r.ok && o + l >= (uint64_t{1} << 62)) return fail("CRYPTO beyond 2^62");
      f = CryptoFrame{o, r.bytes(l)};
      break;
    }
    case ft::kNewToken: {
      uint64_t l = r.varint();
      if (r.ok && l == 0) return fail("empty NEW_TOKEN");
      f = NewTokenFrame{r.bytes(l)};
      break;
    }
    case ft::kMaxData: f = MaxDataFrame{r.varint()}; break;
    case ft::kMaxStreamData: f = MaxStreamDataFrame{r.varint(), r.varint()}; break;
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni: {
      uint64_t m = r.varint();
      // Two of a stream ID's 62 bits hold its initiator and direction, which leaves room for 2^60
      // streams of a type.
      if (r.ok && m > (uint64_t{1} << 60)) return fail("MAX_STREAMS beyond 2^60");
      f = MaxStreamsFrame{type == ft::kMaxStreamsBidi, m};
      break;
    }
    case ft::kDataBlocked: f = DataBlockedFrame{r.varint()}; break;
    case ft::kStreamDataBlocked: f = StreamDataBlockedFrame{r.varint(), r.varint()}; break;
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni: {
      uint64_t m = r.varint();
      if (r.ok && m > (uint64_t{1} << 60)) return fail("STREAMS_BLOCKED beyond 2^60");
      f = StreamsBlockedFrame{type == ft::kStreamsBlockedBidi, m};
      break;
    }
    case ft::kNewConnectionID: {
      NewConnectionIDFrame n;
      n.seq = r.varint();
      n.retirePriorTo = r.varint();
      uint8_t l = r.byte();
      // A zero length is refused as well: this frame cannot supply an empty ID. Checking here also
      // keeps the constructor from shortening an overlong one.
      if (r.ok && (l == 0 || l > kMaxCIDLen)) return fail("bad connection ID length");
      n.cid = ConnectionID(r.bytes(l));
      auto t = r.bytes(16);
      if (r.ok) std::copy(t.begin(), t.end(), n.resetToken.begin());
      if (r.ok && n.retirePriorTo > n.seq) return fail("retire prior to above sequence");
      f = n;
      break;
    }
    case ft::kRetireConnectionID: f = RetireConnectionIDFrame{r.varint()}; break;
    case ft::kPathChallenge:
    case ft::kPathResponse: {
      std::array<uint8_t, 8> d{};
      auto v = r.bytes(8);
      if (r.ok) std::copy(v.begin(), v.end(), d.begin());
      if (type == ft::kPathChallenge) f = PathChallengeFrame{d};
      else f = PathResponseFrame{d};
      break;
    }
    case ft::kConnectionClose:
    case ft::kConnectionCloseApp: {
      ConnectionCloseFrame c;
      c.application = type == ft::kConnectionCloseApp;
      c.code = r.varint();
      // Only the transport form names the frame that caused the error; for an application close
      // frameType stays 0.
      if (!c.application) c.frameType = r.varint();
      uint64_t l = r.varint();
      c.reason = r.bytes(l);
      f = c;
      break;
    }
    case ft::kHandshakeDone: f = HandshakeDoneFrame{}; break;
    // This form has no length and takes the rest of b, so no frame can follow it in the packet.
    case ft::kDatagram: f = DatagramFrame{r.bytes(b.size() - off)}; break;
    case ft::kDatagramLen: {
      uint64_t l = r.varint();
      f = DatagramFrame{r.bytes(l)};
      break;
    }
    default:
      // The low three bits of a STREAM type are flags: 0x04 for an offset field, 0x02 for a length
      // field, 0x01 for the end of the stream. Type 0x0e thus has both fields and no FIN. An
      // absent offset means 0, and an absent length means the data runs to the end of b.
      if (type >= 0x08 && type <= 0x0f) {
        StreamFrame s;
        s.id = r.varint();
        if (type & 0x04) s.offset = r.varint();
        uint64_t l = (type & 0x02) ? r.varint() : (r.ok ? b.size() - off : 0);
        s.data = r.bytes(l);
        s.fin = type & 0x01;
        if (r.ok && s.offset + l >= (uint64_t{1} << 62)) return fail("STREAM beyond 2^62");
        f = s;
        break;
      }
      return fail("unknown frame type");
  }
  // Catches any read that failed in the cases above, before a frame filled with zeros can reach
  // the caller.
  if (!r.ok) return fail("truncated frame");
  return f;
}

// Gives the type AppendFrame will write, which can differ from the one that was parsed, since
// STREAM and DATAGRAM are always sent with a length.
uint64_t FrameType(const Frame& f) {
  struct V {
    uint64_t operator()(const PaddingFrame&) { return ft::kPadding; }
    uint64_t operator()(const PingFrame&) { return ft::kPing; }
    uint64_t operator()(const AckFrame& a) { return a.ecn ? ft::kAckECN : ft::kAck; }
    uint64_t operator()(const ResetStreamFrame&) { return ft::kResetStream; }
    uint64_t operator()(const StopSendingFrame&) { return ft::kStopSending; }
    uint64_t operator()(const CryptoFrame&) { return ft::kCrypto; }
    uint64_t operator()(const NewTokenFrame&) { return ft::kNewToken; }
    // 0x0a is STREAM with its length bit set. The offset bit follows the same test AppendFrame
    // uses to write the field; if they disagreed, the receiver would misread the frame. Offset 100
    // with FIN gives 0x0f, offset 0 without it 0x0a.
    uint64_t operator()(const StreamFrame& s) { return 0x0a | (s.offset ? 4 : 0) | (s.fin ? 1 : 0); }
    uint64_t operator()(const MaxDataFrame&) { return ft::kMaxData; }
    uint64_t operator()(const MaxStreamDataFrame&) { return ft::kMaxStreamData; }
    uint64_t operator()(const MaxStreamsFrame& m) { return m.bidi ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni; }
    uint64_t operator()(const DataBlockedFrame&) { return ft::kDataBlocked; }
    uint64_t operator()(const StreamDataBlockedFrame&) { return ft::kStreamDataBlocked; }
    uint64_t operator()(const StreamsBlockedFrame& s) {
      return s.bidi ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni;
    }
    uint64_t operator()(const NewConnectionIDFrame&) { return ft::kNewConnectionID; }
    uint64_t operator()(const RetireConnectionIDFrame&) { return ft::kRetireConnectionID; }
    uint64_t operator()(const PathChallengeFrame&) { return ft::kPathChallenge; }
    uint64_t operator()(const PathResponseFrame&) { return ft::kPathResponse; }
    uint64_t operator()(const ConnectionCloseFrame& c) {
      return c.application ? ft::kConnectionCloseApp : ft::kConnectionClose;
    }
    uint64_t operator()(const HandshakeDoneFrame&) { return ft::kHandshakeDone; }
    uint64_t operator()(const DatagramFrame&) { return ft::kDatagramLen; }
  };
  return std::visit(V{}, f);
}

// CONNECTION_CLOSE is allowed only in its transport form; an application close does not belong in
// these packets.
bool AllowedInHandshakeSpace(const Frame& f) {
  return std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PingFrame>(f) ||
         std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f) ||
         (std::holds_alternative<ConnectionCloseFrame>(f) && !std::get<ConnectionCloseFrame>(f).application);
}

bool AckEliciting(const Frame& f) {
  return !std::holds_alternative<PaddingFrame>(f) && !std::holds_alternative<AckFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

void AppendFrame(Bytes& out, const Frame& f) {
  auto v = [&out](uint64_t x) { AppendVarint(out, x); };
  uint64_t type = FrameType(f);
  // Padding has no body: n zero bytes are themselves the frames, so it returns before a type is
  // written. With n = 0 nothing is appended.
  if (auto* p = std::get_if<PaddingFrame>(&f)) {
    out.insert(out.end(), p->n, 0);
    return;
  }
  v(type);
  // PING and HANDSHAKE_DONE match no branch below, because their type is the whole frame.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Needs at least one range, in descending order with a missing packet between neighbours;
        // touching ranges would make the gap wrap. [95, 100] and [85, 88] are written as largest
        // 100, the delay, count 1, first range 5, gap 95 - 88 - 2 = 5 and length 3.
        if constexpr (std::is_same_v<T, AckFrame>) {
          v(x.Largest());
          v(x.delay);
          v(x.ranges.size() - 1);
          v(x.ranges[0].second - x.ranges[0].first);
          for (size_t i = 1; i < x.ranges.size(); ++i) {
            v(x.ranges[i - 1].first - x.ranges[i].second - 2);
            v(x.ranges[i].second - x.ranges[i].first);
          }
          if (x.ecn) for (uint64_t c : *x.ecn) v(c);
        } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
          v(x.id), v(x.code), v(x.finalSize);
        } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
          v(x.id), v(x.code);
        } else if constexpr (std::is_same_v<T, CryptoFrame>) {
          v(x.offset), v(x.data.size()), appendBytes(out, x.data);
        } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
          v(x.token.size()), appendBytes(out, x.token);
        } else if constexpr (std::is_same_v<T, StreamFrame>) {
          v(x.id);
          if (x.offset) v(x.offset);
          v(x.data.size());
          appendBytes(out, x.data);
        } else if constexpr (std::is_same_v<T, MaxDataFrame> || std::is_same_v<T, DataBlockedFrame>) {
          if constexpr (std::is_same_v<T, MaxDataFrame>) v(x.max);
          else v(x.limit);
        } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
          v(x.id), v(x.max);
        } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
          v(x.max);
        } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
          v(x.id), v(x.limit);
        } else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
          v(x.limit);
        } else if constexpr (std::is_same_v<T, NewConnectionIDFrame>) {
          v(x.seq), v(x.retirePriorTo);
          // A single raw byte, matching the r.byte() in ParseFrame. The reset token after the ID
          // has a fixed 16 bytes and needs no length.
          out.push_back(x.cid.len);
          appendBytes(out, x.cid.view());
          appendBytes(out, x.resetToken);
        } else if constexpr (std::is_same_v<T, RetireConnectionIDFrame>) {
          v(x.seq);
        } else if constexpr (std::is_same_v<T, PathChallengeFrame> || std::is_same_v<T, PathResponseFrame>) {
          appendBytes(out, x.data);
        } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          v(x.code);
          if (!x.application) v(x.frameType);
          v(x.reason.size());
          appendBytes(out, x.reason);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          v(x.data.size());
          appendBytes(out, x.data);
        }
      },
      f);
}

// Counts the fields AppendFrame writes ahead of the data, with one byte for the type. Stream 4 at
// offset 1000 with 1200 bytes costs 1 + 1 + 2 + 2 = 6. The result depends on len, so a sender
// filling a packet must allow for the length field growing with the data.
size_t StreamFrameOverhead(uint64_t id, uint64_t offset, uint64_t len) {
  return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
}
// Unlike STREAM, the offset is written even when it is 0, so it is always counted.
size_t CryptoFrameOverhead(uint64_t offset, uint64_t len) { return 1 + VarintLen(offset) + VarintLen(len); }

// Transport parameters.
namespace {
namespace tp {
inline constexpr uint64_t kOriginalDcid = 0x00, kMaxIdleTimeout = 0x01, kStatelessResetToken = 0x02,
                          kMaxUdpPayloadSize = 0x03, kInitialMaxData = 0x04, kInitialMaxStreamDataBidiLocal = 0x05,
                          kInitialMaxStreamDataBidiRemote = 0x06, kInitialMaxStreamDataUni = 0x07,
                          kInitialMaxStreamsBidi = 0x08, kInitialMaxStreamsUni = 0x09, kAckDelayExponent = 0x0a,
                          kMaxAckDelay = 0x0b, kDisableActiveMigration = 0x0c, kPreferredAddress = 0x0d,
                          kActiveConnectionIdLimit = 0x0e, kInitialScid = 0x0f, kRetryScid = 0x10,
                          kMaxDatagramFrameSize = 0x20;
}
}  // namespace

// Leaves out optional values that are unset and numbers equal to their protocol default. A fresh
// TransportParameters starts with those same defaults, so the decoder restores what was omitted;
// changing a default means changing both places.
Bytes EncodeTransportParameters(const TransportParameters& p) {
  Bytes out;
  // A number is wrapped as ID, byte length, then varint. An idle timeout of 30000 becomes 01 04 80
  // 00 75 30, because 30000 needs a four-byte varint.
  auto num = [&out](uint64_t id, uint64_t v) {
    AppendVarint(out, id);
    AppendVarint(out, VarintLen(v));
    AppendVarint(out, v);
  };
  auto raw = [&out](uint64_t id, View v) {
    AppendVarint(out, id);
    AppendVarint(out, v.size());
    appendBytes(out, v);
  };
  if (p.originalDcid) raw(tp::kOriginalDcid, p.originalDcid->view());
  if (p.maxIdleTimeout) num(tp::kMaxIdleTimeout, p.maxIdleTimeout);
  if (p.statelessResetToken) raw(tp::kStatelessResetToken, *p.statelessResetToken);
  if (p.maxUdpPayloadSize != 65527) num(tp::kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  // The six initial limits are written even when 0, which allows the peer no data or streams of
  // that kind yet.
  num(tp::kInitialMaxData, p.initialMaxData);
  num(tp::kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  num(tp::kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  num(tp::kInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  num(tp::kInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  num(tp::kInitialMaxStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != 3) num(tp::kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelay != 25) num(tp::kMaxAckDelay, p.maxAckDelay);
  // A flag with an empty value: its presence alone means true.
  if (p.disableActiveMigration) raw(tp::kDisableActiveMigration, {});
  if (p.activeConnectionIdLimit != 2) num(tp::kActiveConnectionIdLimit, p.activeConnectionIdLimit);
  if (p.initialScid) raw(tp::kInitialScid, p.initialScid->view());
  if (p.retryScid) raw(tp::kRetryScid, p.retryScid->view());
  if (p.maxDatagramFrameSize) num(tp::kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  return out;
}

// Walks the ID, length, value entries and stops at the first fault, returning nothing of what was
// read before it. Mandatory entries are checked after the loop, since they may come in any order.
std::optional<TransportParameters> DecodeTransportParameters(View b, bool fromServer, ConnError& err) {
  TransportParameters p;
  auto fail = [&err](std::string why) -> std::optional<TransportParameters> {
    err = {code::kTransportParameterError, false, ft::kCrypto, std::move(why)};
    return std::nullopt;
  };
  std::vector<uint64_t> seen;
  size_t off = 0;
  while (off < b.size()) {
    auto id = ReadVarint(b, off);
    // Skipped when the ID could not be read, so one test of len covers both failures.
    auto len = id ? ReadVarint(b, off) : std::nullopt;
    if (!len || *len > b.size() - off) return fail("truncated transport parameter");
    View val = b.subspan(off, *len);
    // Moves past the value before it is interpreted, so an unknown parameter is stepped over by
    // its stated length.
    off += *len;
    // Unknown IDs are recorded too, so repeating one of those is also an error.
    if (std::find(seen.begin(), seen.end(), *id) != seen.end()) return fail("duplicate transport parameter");
    seen.push_back(*id);
    // The varint must fill the value exactly; leftover bytes make the parameter invalid, not
    // merely padded.
    auto number = [&](uint64_t& dst) -> bool {
      size_t o = 0;
      auto v = ReadVarint(val, o);
      if (!v || o != val.size()) return false;
      dst = *v;
      return true;
    };
    auto cid = [&](std::optional<ConnectionID>& dst) -> bool {
      if (val.size() > kMaxCIDLen) return false;
      dst = ConnectionID(val);
      return true;
    };
    bool serverOnly = *id == tp::kOriginalDcid || *id == tp::kStatelessResetToken || *id == tp::kPreferredAddress ||
                      *id == tp::kRetryScid;
    // Checked before the value is looked at, so a client sending one of these is refused even if
    // it is well formed.
    if (serverOnly && !fromServer) return fail("server-only transport parameter from a client");
    bool ok = true;
    switch (*id) {
      case tp::kOriginalDcid: ok = cid(p.originalDcid); break;
      case tp::kMaxIdleTimeout: ok = number(p.maxIdleTimeout); break;
      case tp::kStatelessResetToken:
        ok = val.size() == 16;
        if (ok) {
          p.statelessResetToken.emplace();
          std::copy(val.begin(), val.end(), p.statelessResetToken->begin());
        }
        break;
      case tp::kMaxUdpPayloadSize: ok = number(p.maxUdpPayloadSize) && p.maxUdpPayloadSize >= 1200; break;
      case tp::kInitialMaxData: ok = number(p.initialMaxData); break;
      case tp::kInitialMaxStreamDataBidiLocal: ok = number(p.initialMaxStreamDataBidiLocal); break;
      case tp::kInitialMaxStreamDataBidiRemote: ok = number(p.initialMaxStreamDataBidiRemote); break;
      case tp::kInitialMaxStreamDataUni: ok = number(p.initialMaxStreamDataUni); break;
      case tp::kInitialMaxStreamsBidi:
        ok = number(p.initialMaxStreamsBidi) && p.initialMaxStreamsBidi <= (uint64_t{1} << 60);
        break;
      case tp::kInitialMaxStreamsUni:
        ok = number(p.initialMaxStreamsUni) && p.initialMaxStreamsUni <= (uint64_t{1} << 60);
        break;
      case tp::kAckDelayExponent: ok = number(p.ackDelayExponent) && p.ackDelayExponent <= 20; break;
      case tp::kMaxAckDelay: ok = number(p.maxAckDelay) && p.maxAckDelay < (1u << 14); break;
      case tp::kDisableActiveMigration:
        ok = val.empty();
        p.disableActiveMigration = true;
        break;
      // 41 bytes is the size with an empty connection ID: 4 + 2 for the IPv4 address and port, 16
      // + 2 for IPv6, 1 for the ID length and 16 for the reset token.
      case tp::kPreferredAddress: ok = val.size() >= 41; break;  // not used: this client never migrates
      case tp::kActiveConnectionIdLimit:
        ok = number(p.activeConnectionIdLimit) && p.activeConnectionIdLimit >= 2;
        break;
      case tp::kInitialScid: ok = cid(p.initialScid); break;
      case tp::kRetryScid: ok = cid(p.retryScid); break;
      case tp::kMaxDatagramFrameSize: ok = number(p.maxDatagramFrameSize); break;
      default: break;  // unknown parameters are ignored
    }
    if (!ok) return fail("bad value of transport parameter 0x" + [](uint64_t v) {
      static const char* d = "0123456789abcdef";
      std::string s;
      // Digits are inserted at the front, lowest first, and the loop body runs once even for 0, so
      // ID 0 prints as "0" and 32 as "20".
      do s.insert(s.begin(), d[v & 15]), v >>= 4;
      while (v);
      return s;
    }(*id));
  }
  // Only presence is tested here. The IDs are returned for the caller to compare with those used
  // in the handshake, and a missing retryScid is not reported.
  if (!p.initialScid) return fail("missing initial_source_connection_id");
  if (fromServer && !p.originalDcid) return fail("missing original_destination_connection_id");
  return p;
}

}  // namespace korvel::quic
