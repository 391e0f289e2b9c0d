/*
 * Builds and parses the short messages that go around the multiplexed streams: session and stream
 * requests, their responses, and the bandwidth exchange. Encoders return a whole byte vector for
 * the caller to write, and the readers take exact byte counts from the connection, so that
 * whatever follows stays unread for the next consumer. PaddingConn adds framing and random filler
 * to the early traffic of a connection, counting its read and write directions separately. Errors
 * of the underlying connection are handed up as they are.
 */
#include "korvel/transport/mux/wire.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::mux {

namespace {

// The remainder is 0..511, so the result is 256..767 and fits the two-byte length fields. For
// example, r = 1000 leaves 488 and gives 744.
uint16_t randomPadding() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return static_cast<uint16_t>(256 + r % 512);
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

void appendPadding(std::vector<uint8_t>& o, size_t n) {
  size_t at = o.size();
  o.resize(at + n);
  RAND_bytes(o.data() + at, static_cast<int>(n));
}

// Works through a 1 KiB buffer, so a peer's length never sets an allocation: 2500 bytes are read
// as 1024, 1024 and 452. With n = 0 the connection is not touched.
net::Task<Error> discard(net::Conn& c, size_t n) {
  std::byte b[1024];
  while (n > 0) {
    size_t k = std::min(n, sizeof b);
    if (auto e = co_await net::ReadFull(c, std::span(b, k))) co_return e;
    n -= k;
  }
  co_return Error();
}

}  // namespace

Result<Protocol> ParseProtocol(const std::string& name) {
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  if (name == "h2mux" || name.empty()) return Protocol::H2Mux;
  return Fail("unknown protocol: " + name);
}

std::string ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::Smux: return "smux";
    case Protocol::Yamux: return "yamux";
    case Protocol::H2Mux: return "h2mux";
  }
  return "unknown";
}

std::vector<uint8_t> EncodeSessionRequest(const SessionRequest& r) {
  std::vector<uint8_t> o{static_cast<uint8_t>(r.Padding ? 1 : 0), static_cast<uint8_t>(r.Proto)};
  if (r.Padding) {
    o.push_back(1);
    uint16_t n = randomPadding();
    put16(o, n);
    appendPadding(o, n);
  }
  return o;
}

net::Task<Result<SessionRequest>> ReadSessionRequest(net::Conn& c) {
  uint8_t b[2];
  if (auto e = co_await net::ReadFull(c, std::span(b, 2))) co_return Fail(e);
  if (b[0] >= 2) co_return Fail("unsupported version: " + std::to_string(b[0]));
  // This bound must follow the Protocol enumerators, because the cast below does no check of its
  // own.
  if (b[1] > 2) co_return Fail("unsupported protocol: " + std::to_string(b[1]));
  SessionRequest r{static_cast<Protocol>(b[1]), false};
  if (b[0] == 1) {
    uint8_t flag = 0;
    if (auto e = co_await net::ReadFull(c, std::span(&flag, 1))) co_return Fail(e);
    // Version 1 alone does not mean padding: with flag 0 neither a length nor filler follows, and
    // Padding stays false.
    if (flag != 0) {
      uint8_t l[2];
      if (auto e = co_await net::ReadFull(c, std::span(l, 2))) co_return Fail(e);
      if (auto e = co_await discard(c, static_cast<size_t>(l[0] << 8 | l[1]))) co_return Fail(e);
      r.Padding = true;
    }
  }
  co_return r;
}

// Returns bytes of at most one frame per call. payloadLeft_ carries the unread rest of a frame
// over to the next call, so a small buffer needs no copy inside this class.
net::Task<Result<size_t>> PaddingConn::Read(std::span<std::byte> buf) {
  for (;;) {
    if (payloadLeft_ > 0) {
      auto n = co_await c_->Read(buf.first(std::min(buf.size(), payloadLeft_)));
      if (!n) co_return n;
      payloadLeft_ -= *n;
      // The filler has to go as soon as the last payload byte is taken: the next read then starts
      // at a header, or at plain data after the sixteenth frame.
      if (payloadLeft_ == 0) {
        if (auto e = co_await discard(*c_, std::exchange(paddingLeft_, 0))) co_return Fail(e);
        readFrames_++;
      }
      co_return n;
    }
    // Reached only with no payload outstanding, so the change to plain reading falls exactly on a
    // frame boundary.
    if (readFrames_ >= PaddedFrames) co_return co_await c_->Read(buf);
    uint8_t h[4];
    if (auto e = co_await net::ReadFull(*c_, std::span(h, 4))) co_return Fail(e);
    payloadLeft_ = static_cast<size_t>(h[0] << 8 | h[1]);
    paddingLeft_ = static_cast<size_t>(h[2] << 8 | h[3]);
    // A frame without payload still uses up one of the counted frames, which keeps the count in
    // step with the sender's. The loop then goes on to the next header instead of returning 0
    // bytes.
    if (payloadLeft_ == 0) {
      if (auto e = co_await discard(*c_, std::exchange(paddingLeft_, 0))) co_return Fail(e);
      readFrames_++;
    }
  }
}

// Cuts the buffer where the two-byte length ends: 100000 bytes become frames of 65535 and 34465
// and use two of the sixteen. If the count runs out partway, the rest of the same buffer follows
// unframed. An empty buffer writes nothing and uses no frame.
net::Task<Result<size_t>> PaddingConn::Write(std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size() && writeFrames_ < PaddedFrames) {
    size_t n = std::min<size_t>(buf.size() - done, 0xffff);
    uint16_t pad = randomPadding();
    std::vector<uint8_t> f;
    f.reserve(4 + n + pad);
    put16(f, static_cast<uint16_t>(n));
    put16(f, pad);
    auto p = reinterpret_cast<const uint8_t*>(buf.data()) + done;
    f.insert(f.end(), p, p + n);
    appendPadding(f, pad);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(f))) co_return Fail(e);
    writeFrames_++;
    done += n;
  }
  if (done < buf.size()) {
    if (auto e = co_await net::WriteFull(*c_, buf.subspan(done))) co_return Fail(e);
  }
  co_return buf.size();
}

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t label = 0;
  bool digitsOnly = true;
  // Runs one step past the end, so that the last label gets the same checks as those followed by a
  // dot.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > 63) return false;
      // The label is known to be non-empty here, so both indexes fall inside it; the test above
      // must come first.
      if (s[i - 1] == '-' || s[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char ch = s[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
    if (!(ch >= '0' && ch <= '9')) digitsOnly = false;
    label++;
  }
  return !digitsOnly;
}

Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r) {
  uint16_t flags = 0;
  if (r.UDP) flags |= FlagUDP;
  // The address flag is sent only along with the UDP flag, and ReadStreamRequest ignores it
  // without UDP, so both ends agree on what it means.
  if (r.UDP && r.PacketAddr) flags |= FlagAddr;
  std::vector<uint8_t> o;
  put16(o, flags);
  HostPort dst = r.Destination;
  if (flags & FlagAddr && dst.IsFqdn() && !IsDomainName(dst.Fqdn()))
    dst = HostPort(std::string(constant::MuxFqdn), MuxPort);
  if (auto e = uot::AppendAddr(o, dst, uot::SocksForm)) return Fail(e);
  return o;
}

net::Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c) {
  uint8_t f[2];
  if (auto e = co_await net::ReadFull(c, std::span(f, 2))) co_return Fail(e);
  uint16_t flags = static_cast<uint16_t>(f[0] << 8 | f[1]);
  auto a = co_await uot::ReadAddr(c, uot::SocksForm);
  if (!a) co_return Fail(a.error());
  StreamRequest r;
  r.UDP = flags & FlagUDP;
  r.PacketAddr = r.UDP && (flags & FlagAddr);
  r.Destination = std::move(*a);
  co_return r;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  // Low seven bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
  // Zero still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

net::Task<Result<uint64_t>> ReadUvarint(net::Conn& c) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b = 0;
    if (auto e = co_await net::ReadFull(c, std::span(&b, 1))) co_return Fail(e);
    // The tenth byte has room for bit 63 alone, so a value above 1, which includes a set
    // continuation bit, would overflow.
    if (shift == 63 && b > 1) break;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) co_return v;
  }
  co_return Fail("varint overflows a 64-bit integer");
}

net::Task<Result<std::string>> ReadVString(net::Conn& c) {
  auto n = co_await ReadUvarint(c);
  if (!n) co_return Fail(n.error());
  // A reason is short; a huge length is a broken peer, not a text to wait for.
  if (*n > 65535) co_return Fail("message too long: " + std::to_string(*n));
  std::string s(*n, '\0');
  if (auto e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(s)))) co_return Fail(e);
  co_return s;
}

std::vector<uint8_t> EncodeStreamResponse(const Error& failure) {
  if (!failure) return {0};
  std::vector<uint8_t> o{1};
  AppendUvarint(o, failure.Text().size());
  o.insert(o.end(), failure.Text().begin(), failure.Text().end());
  return o;
}

net::Task<Error> ReadStreamResponse(net::Conn& c) {
  uint8_t s = 0;
  if (auto e = co_await net::ReadFull(c, std::span(&s, 1))) co_return e;
  if (s == 0) co_return Error();
  // Every status other than 0 is taken as a failure with a reason, not just 1.
  auto m = co_await ReadVString(c);
  if (!m) co_return m.error();
  co_return Error("remote error: " + *m);
}

std::vector<uint8_t> EncodeBrutalRequest(uint64_t receiveBps) {
  std::vector<uint8_t> o(8);
  for (int i = 0; i < 8; i++) o[i] = static_cast<uint8_t>(receiveBps >> (56 - 8 * i));
  return o;
}

namespace {
net::Task<Result<uint64_t>> read64(net::Conn& c) {
  uint8_t b[8];
  if (auto e = co_await net::ReadFull(c, std::span(b, 8))) co_return Fail(e);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  co_return v;
}
}  // namespace

net::Task<Result<uint64_t>> ReadBrutalRequest(net::Conn& c) { co_return co_await read64(c); }

// The status byte runs opposite to EncodeStreamResponse: here 1 means success and 0 a refusal.
// Success is nine bytes, the status and then the rate in the request's encoding; a refusal carries
// a varint length and the text.
std::vector<uint8_t> EncodeBrutalResponse(bool ok, uint64_t sendBps, const std::string& reason) {
  if (ok) {
    auto o = EncodeBrutalRequest(sendBps);
    o.insert(o.begin(), 1);
    return o;
  }
  std::vector<uint8_t> o{0};
  AppendUvarint(o, reason.size());
  o.insert(o.end(), reason.begin(), reason.end());
  return o;
}

net::Task<Result<uint64_t>> ReadBrutalResponse(net::Conn& c) {
  uint8_t s = 0;
  if (auto e = co_await net::ReadFull(c, std::span(&s, 1))) co_return Fail(e);
  if (s == 1) co_return co_await read64(c);
  auto m = co_await ReadVString(c);
  if (!m) co_return Fail(m.error());
  co_return Fail("remote error: " + *m);
}

}  // namespace korvel::mux
