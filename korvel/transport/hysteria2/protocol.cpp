/*
 * Encodes and decodes the TCP request and response heads and the UDP messages, whose variable
 * fields are a QUIC varint length followed by that many bytes. Decoding a TCP head comes in two
 * forms. The Parse functions examine the bytes gathered so far and tell incomplete input (an empty
 * optional) from invalid input (an error), so a caller can try again with more. The Read functions
 * take exactly the head from a connection. For UDP, FragUDPMessage cuts a message to a size limit
 * and Defragger::Feed joins the pieces, holding one partial packet at a time.
 */
#include "korvel/transport/hysteria2/protocol.h"

#include <charconv>
#include <random>

#include "korvel/common/base/format.h"
#include "korvel/common/base/thread_rng.h"

namespace korvel::hysteria2 {

namespace {


struct varint {
  uint64_t value = 0;
  size_t len = 0;
};

// None while the varint is incomplete.
std::optional<varint> readVarint(View b) {
  if (b.empty()) return std::nullopt;
  // The top two bits select 1, 2, 4 or 8 bytes and the rest is a big-endian value: 0x43 0xe8 has
  // length 2 and gives 3 * 256 + 232 = 1000.
  size_t len = size_t(1) << (b[0] >> 6);
  if (b.size() < len) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  return varint{v, len};
}

size_t varintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// A length-prefixed field: the text (none while incomplete) and where it ends.
Result<std::optional<std::pair<std::string, size_t>>> field(View b, size_t at, size_t min, size_t max,
                                                            const char* what) {
  auto n = readVarint(b.subspan(at));
  if (!n) return std::optional<std::pair<std::string, size_t>>();
  // The limits are checked before the bytes are awaited, so a bad length fails at once instead of
  // asking for more data.
  if (n->value < min || n->value > max) return Fail(Errorf("hysteria2: invalid %s length %d", what, int64_t(n->value)));
  size_t start = at + n->len;
  // Compares by subtraction, as start is never past the end here, whereas adding the length to it
  // could overflow.
  if (b.size() - start < n->value) return std::optional<std::pair<std::string, size_t>>();
  std::string s(reinterpret_cast<const char*>(b.data() + start), size_t(n->value));
  return std::optional(std::make_pair(std::move(s), start + size_t(n->value)));
}

net::Task<Result<uint64_t>> readVarintFrom(net::Conn& c) {
  uint8_t b[8];
  // The first byte tells how many more to read. Afterwards b holds the complete varint, so
  // readVarint cannot return none.
  if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(b, 1))) co_return Fail(e);
  size_t len = size_t(1) << (b[0] >> 6);
  if (len > 1) {
    if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(b + 1, len - 1))) co_return Fail(e);
  }
  auto v = readVarint(View(b, len));
  co_return v->value;
}

net::Task<Result<std::string>> readField(net::Conn& c, size_t min, size_t max, const char* what) {
  auto n = co_await readVarintFrom(c);
  if (!n) co_return Fail(n.error());
  // Checked before the string is allocated, so the peer's length cannot make it larger than max.
  if (*n < min || *n > max) co_return Fail(Errorf("hysteria2: invalid %s length %d", what, int64_t(*n)));
  std::string s(size_t(*n), '\0');
  if (!s.empty()) {
    if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size())))
      co_return Fail(e);
  }
  co_return s;
}

}  // namespace

std::mt19937_64& Rng() {
  auto& r = ThreadEngine<std::mt19937_64>();
  return r;
}

// Accepts only a whole string of decimal digits that fits 64 bits. Text such as "auto", a sign,
// trailing characters or an overflow gives none.
std::optional<uint64_t> ParseRate(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string RandomPadding(size_t min, size_t max) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // max is exclusive: 10 and 20 give lengths 10 to 19. When max is not above min, the length is
  // exactly min.
  size_t n = max > min ? min + size_t(Rng()() % (max - min)) : min;
  std::string s(n, 'a');
  for (auto& ch : s) ch = kAlnum[Rng()() % 62];
  return s;
}

// v must be below 2^62, because the prefix is ORed into the top two bits of the first byte. 1000
// is 0x03 0xe8 and goes out as 0x43 0xe8.
void AppendVarint(Bytes& out, uint64_t v) {
  size_t len = varintLen(v);
  uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t byte = uint8_t(v >> (8 * (len - 1 - i)));
    out.push_back(i == 0 ? uint8_t(byte | prefix) : byte);
  }
}

Bytes TCPRequest(std::string_view addr, std::string_view padding, bool withID) {
  Bytes out;
  // ParseTCPRequest and ReadTCPRequest start at the address length, so a frame type written here
  // has to be consumed before they run.
  if (withID) AppendVarint(out, FrameTypeTCPRequest);
  AppendVarint(out, addr.size());
  out.insert(out.end(), addr.begin(), addr.end());
  AppendVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

Bytes TCPResponse(bool ok, std::string_view msg, std::string_view padding) {
  Bytes out{uint8_t(ok ? 0x00 : 0x01)};
  AppendVarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  AppendVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

// Each call starts from the first byte and keeps no state. The offset returned is where the
// padding ends, so bytes from there on belong to whatever follows the head.
Result<std::optional<TCPRequestHead>> ParseTCPRequest(View data) {
  auto a = field(data, 0, 1, MaxAddressLength, "address");
  if (!a) return Fail(a.error());
  if (!*a) return std::optional<TCPRequestHead>();
  auto p = field(data, (*a)->second, 0, MaxPaddingLength, "padding");
  if (!p) return Fail(p.error());
  if (!*p) return std::optional<TCPRequestHead>();
  return std::optional(TCPRequestHead{std::move((*a)->first), (*p)->second});
}

Result<std::optional<TCPResponseHead>> ParseTCPResponse(View data) {
  if (data.empty()) return std::optional<TCPResponseHead>();
  auto m = field(data, 1, 0, MaxMessageLength, "message");
  if (!m) return Fail(m.error());
  if (!*m) return std::optional<TCPResponseHead>();
  auto p = field(data, (*m)->second, 0, MaxPaddingLength, "padding");
  if (!p) return Fail(p.error());
  if (!*p) return std::optional<TCPResponseHead>();
  return std::optional(TCPResponseHead{data[0] == 0x00, std::move((*m)->first), (*p)->second});
}

net::Task<Result<std::string>> ReadTCPRequest(net::Conn& c) {
  auto addr = co_await readField(c, 1, MaxAddressLength, "address");
  if (!addr) co_return Fail(addr.error());
  // The padding is discarded but must be read, or the next read on the stream would begin inside
  // it.
  auto pad = co_await readField(c, 0, MaxPaddingLength, "padding");
  if (!pad) co_return Fail(pad.error());
  co_return std::move(*addr);
}

net::Task<Result<TCPResponseHead>> ReadTCPResponse(net::Conn& c) {
  uint8_t status = 0;
  if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(&status, 1))) co_return Fail(e);
  auto msg = co_await readField(c, 0, MaxMessageLength, "message");
  if (!msg) co_return Fail(msg.error());
  auto pad = co_await readField(c, 0, MaxPaddingLength, "padding");
  if (!pad) co_return Fail(pad.error());
  // The offset is 0 because the head was consumed from the connection and no buffer is left to
  // index into.
  co_return TCPResponseHead{status == 0x00, std::move(*msg), 0};
}

// Must agree with what Pack writes before the data, since fragment sizes are computed from it: a
// 10-byte address gives 8 + 1 + 10 = 19.
size_t UDPMessage::HeaderSize() const { return 4 + 2 + 1 + 1 + varintLen(Addr.size()) + Addr.size(); }

Bytes UDPMessage::Pack() const {
  Bytes out;
  out.reserve(HeaderSize() + Data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(SessionID >> s));
  out.push_back(uint8_t(PacketID >> 8));
  out.push_back(uint8_t(PacketID));
  out.push_back(FragID);
  out.push_back(FragCount);
  AppendVarint(out, Addr.size());
  out.insert(out.end(), Addr.begin(), Addr.end());
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

std::optional<UDPMessage> UDPMessage::Parse(View b) {
  if (b.size() < 8) return std::nullopt;
  UDPMessage m;
  m.SessionID = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  m.PacketID = uint16_t(b[4] << 8 | b[5]);
  m.FragID = b[6];
  m.FragCount = b[7];
  auto n = readVarint(b.subspan(8));
  // Unlike in the stream parsers, an incomplete field is final here, because a datagram brings no
  // further bytes.
  if (!n || n->value == 0 || n->value > MaxAddressLength) return std::nullopt;
  size_t at = 8 + n->len;
  // At least one payload byte follows the address.
  if (b.size() - at <= n->value) return std::nullopt;
  m.Addr.assign(reinterpret_cast<const char*>(b.data() + at), size_t(n->value));
  at += size_t(n->value);
  m.Data.assign(b.begin() + ptrdiff_t(at), b.end());
  return m;
}

std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
  if (m.HeaderSize() + m.Data.size() <= maxSize) {
    UDPMessage whole = m;
    whole.FragID = 0;
    whole.FragCount = 1;
    return {std::move(whole)};
  }
  // Without room for at least one data byte, the subtraction would wrap or the division would be
  // by zero. An empty result means the message cannot be sent within maxSize.
  if (maxSize <= m.HeaderSize()) return {};
  size_t chunk = maxSize - m.HeaderSize();
  // Rounded up: with a 19-byte header and maxSize 1197 a chunk is 1178, so 3000 bytes travel as
  // 1178, 1178 and 644. The count has to fit the one-byte FragCount.
  size_t count = (m.Data.size() + chunk - 1) / chunk;
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.PacketID = m.PacketID;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    // Every fragment repeats the address, as Parse rejects a message without one.
    f.Addr = m.Addr;
    size_t from = i * chunk, to = std::min(m.Data.size(), from + chunk);
    f.Data.assign(m.Data.begin() + ptrdiff_t(from), m.Data.begin() + ptrdiff_t(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  // An unfragmented message passes straight through and leaves a partly collected packet
  // untouched.
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // A fragment of another packet discards the unfinished one, so two packets whose fragments
  // interleave displace each other.
  if (m.PacketID != pktID_ || m.FragCount != count_) {
    pktID_ = m.PacketID;
    count_ = m.FragCount;
    have_ = 0;
    frags_.assign(m.FragCount, std::nullopt);
  }
  auto& slot = frags_[m.FragID];
  if (slot) return std::nullopt;
  slot = std::move(m);
  // Only newly filled slots are counted, so all of them are set once have_ reaches count_, in
  // whatever order they came.
  if (++have_ < count_) return std::nullopt;
  UDPMessage whole = std::move(*frags_[0]);
  for (size_t i = 1; i < frags_.size(); ++i) whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
  whole.FragID = 0;
  whole.FragCount = 1;
  frags_.clear();
  // Fragments that get this far have a count of at least 2, so zero matches none of them and the
  // next one starts afresh, even with the same packet ID.
  count_ = 0;
  have_ = 0;
  return whole;
}

}  // namespace korvel::hysteria2
