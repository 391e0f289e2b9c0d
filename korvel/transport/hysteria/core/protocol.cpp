/*
 * Encodes and decodes Hysteria's records in big-endian order, and splits or rejoins UDP messages
 * too large for one datagram. Each server record can be read from a stream or parsed from a
 * buffer, and both ways share a header helper for the fields before the message length. Sending
 * runs from writeUDPMessage through fragUDPMessage and Pack, while Unpack yields the message that
 * Feed takes. Only defragger keeps state between calls.
 */
#include "korvel/transport/hysteria/core/protocol.h"

#include <random>

#include "korvel/common/base/thread_rng.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::hysteria::core {
namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
// Bytes 1 and 187 give 1 * 256 + 187 = 443. With n above 8 the leading bytes would be shifted out,
// and the caller must have checked that n bytes exist.
uint64_t get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Status at offset 0, rates at 1 and 9. The message length at 17 and the message itself are left
// to the caller. A status other than 1 reads as not OK.
ServerHello helloHeader(const uint8_t* h) {
  return ServerHello{h[0] == 1, get(h + 1, 8), get(h + 9, 8), {}};
}
ServerResponse responseHeader(const uint8_t* h) { return ServerResponse{h[0] == 1, uint32_t(get(h + 1, 4)), {}}; }

// A short read of the header or the message, as a reader of the stream would meet it.
Error shortRead(size_t have) { return have == 0 ? ErrEOF() : ErrUnexpectedEOF(); }

}  // namespace

// The order must match Unpack, and the fixed fields add up to HeaderSize's 14: 4 + 2 + 2 + 2 + 1 +
// 1 + 2. clear() keeps the capacity, so writeUDPMessage reuses one buffer for its fragments.
void udpMessage::Pack(std::vector<uint8_t>& out) const {
  out.clear();
  out.reserve(Size());
  put32(out, SessionID);
  put16(out, uint16_t(Host.size()));
  out.insert(out.end(), Host.begin(), Host.end());
  put16(out, Port);
  put16(out, MsgID);
  out.push_back(FragID);
  out.push_back(FragCount);
  put16(out, uint16_t(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
}

Result<udpMessage> udpMessage::Unpack(std::span<const uint8_t> b) {
  udpMessage m;
  size_t off = 0;
  // off moves only after a successful check, so it never passes b.size() and the unsigned
  // subtraction cannot wrap. Input ending right before a field gives EOF, input ending inside one
  // the unexpected EOF.
  auto need = [&](size_t n) -> Error { return b.size() - off < n ? shortRead(b.size() - off) : Error(); };
  if (auto e = need(6)) return Fail(e);
  m.SessionID = uint32_t(get(b.data(), 4));
  size_t h = get(b.data() + 4, 2);
  off = 6;
  if (auto e = need(h)) return Fail(e);
  m.Host.assign(reinterpret_cast<const char*>(b.data() + off), h);
  off += h;
  if (auto e = need(8)) return Fail(e);
  const uint8_t* p = b.data() + off;
  m.Port = uint16_t(get(p, 2));
  m.MsgID = uint16_t(get(p + 2, 2));
  m.FragID = p[4];
  m.FragCount = p[5];
  size_t d = get(p + 6, 2);
  off += 8;
  // The data must fill the rest exactly: a length of 10 is refused with 9 bytes left and also with
  // 11.
  if (d != b.size() - off) return Fail("invalid data length");
  m.Data.assign(b.begin() + ptrdiff_t(off), b.end());
  return m;
}

std::string SourceAddr(const udpMessage& m) {
  if (m.Host.find(':') != std::string::npos) return "[" + m.Host + "]:" + std::to_string(m.Port);
  return m.Host + ":" + std::to_string(m.Port);
}

std::vector<uint8_t> clientHello(uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth) {
  std::vector<uint8_t> b;
  b.reserve(19 + auth.size());
  b.push_back(protocolVersion);
  put64(b, sendBPS);
  put64(b, recvBPS);
  put16(b, uint16_t(auth.size()));
  b.insert(b.end(), auth.begin(), auth.end());
  return b;
}

std::vector<uint8_t> clientRequest(bool udp, std::string_view host, uint16_t port) {
  std::vector<uint8_t> b;
  b.reserve(5 + host.size());
  b.push_back(udp ? 1 : 0);
  put16(b, uint16_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  put16(b, port);
  return b;
}

net::Task<Error> WriteClientHello(net::Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth) {
  // b lives in the coroutine frame, so the span stays valid while the write is suspended.
  auto b = clientHello(sendBPS, recvBPS, auth);
  co_return co_await net::WriteFull(w, std::span<const uint8_t>(b));
}

net::Task<Error> WriteClientRequest(net::Conn& w, bool udp, std::string_view host, uint16_t port) {
  auto b = clientRequest(udp, host, port);
  co_return co_await net::WriteFull(w, std::span<const uint8_t>(b));
}

net::Task<Result<ServerHello>> ReadServerHello(net::Conn& r) {
  uint8_t h[19];
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(h))) co_return Fail(e);
  ServerHello s = helloHeader(h);
  size_t m = get(h + 17, 2);
  if (m > 0) {
    s.Message.resize(m);
    if (auto e = co_await net::ReadFull(r, std::as_writable_bytes(std::span(s.Message)))) co_return Fail(e);
  }
  co_return s;
}

net::Task<Result<ServerResponse>> ReadServerResponse(net::Conn& r) {
  uint8_t h[7];
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(h))) co_return Fail(e);
  ServerResponse s = responseHeader(h);
  size_t m = get(h + 5, 2);
  if (m > 0) {
    s.Message.resize(m);
    if (auto e = co_await net::ReadFull(r, std::as_writable_bytes(std::span(s.Message)))) co_return Fail(e);
  }
  co_return s;
}

Result<std::pair<ServerHello, size_t>> ParseServerHello(std::span<const uint8_t> b) {
  if (b.size() < 19) return Fail(shortRead(b.size()));
  ServerHello s = helloHeader(b.data());
  size_t m = get(b.data() + 17, 2);
  // Cannot wrap after the check above. With 30 bytes and m = 5 the record takes 24, and the
  // returned count tells the caller where the other 6 begin.
  if (b.size() - 19 < m) return Fail(ErrUnexpectedEOF());
  s.Message.assign(reinterpret_cast<const char*>(b.data() + 19), m);
  return std::make_pair(std::move(s), 19 + m);
}

Result<std::pair<ServerResponse, size_t>> ParseServerResponse(std::span<const uint8_t> b) {
  if (b.size() < 7) return Fail(shortRead(b.size()));
  ServerResponse s = responseHeader(b.data());
  size_t m = get(b.data() + 5, 2);
  if (b.size() - 7 < m) return Fail(ErrUnexpectedEOF());
  s.Message.assign(reinterpret_cast<const char*>(b.data() + 7), m);
  return std::make_pair(std::move(s), 7 + m);
}

std::vector<udpMessage> fragUDPMessage(const udpMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return {m};
  // A header that does not fit leaves no room for data: the message goes as it is and fails as too large.
  if (maxSize <= m.HeaderSize()) return {m};
  const size_t f = maxSize - m.HeaderSize();
  // Rounds up. With a 4-byte host the header is 18, so maxSize 1200 gives f = 1182; 3000 data
  // bytes need (3000 + 1181) / 1182 = 3 fragments of 1182, 1182 and 636.
  const size_t count = (m.Data.size() + f - 1) / f;
  if (count > 255) return {m};  // more fragments than the count byte holds: too large all the same
  std::vector<udpMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    udpMessage x;
    x.SessionID = m.SessionID;
    x.Host = m.Host;
    x.Port = m.Port;
    x.MsgID = m.MsgID;
    x.FragID = uint8_t(i);
    x.FragCount = uint8_t(count);
    const size_t from = i * f, to = std::min(from + f, m.Data.size());
    x.Data.assign(m.Data.begin() + ptrdiff_t(from), m.Data.begin() + ptrdiff_t(to));
    out.push_back(std::move(x));
  }
  return out;
}

// An unfragmented message passes through without touching the state. A fragment is kept in the
// slot of its FragID, so arrival order does not matter, and the call that fills the last slot
// returns the whole.
std::optional<udpMessage> defragger::Feed(udpMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const uint8_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // Slots stay filled after completion, so a late duplicate ends here and the message is not
  // returned twice. The size check covers a fragment whose FragCount disagrees with that of the
  // first one to arrive.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const uint8_t id = m.FragID;
  frags_[id] = std::move(m);
  ++count_;
  if (count_ != frags_.size()) return std::nullopt;
  udpMessage whole = *frags_[id];
  whole.FragID = 0;
  whole.FragCount = 1;
  whole.Data.clear();
  for (const auto& f : frags_) whole.Data.insert(whole.Data.end(), f->Data.begin(), f->Data.end());
  return whole;
}

Error writeUDPMessage(const DatagramSender& send, const std::function<size_t()>& maxPayload, udpMessage m) {
  m.MsgID = 0;
  m.FragID = 0;
  m.FragCount = 1;
  std::vector<uint8_t> b;
  m.Pack(b);
  Error err = send(b);
  if (!err || !err.Is(quic::ErrDatagramTooLarge())) return err;
  auto& rng = ThreadEngine<std::mt19937>();
  m.MsgID = uint16_t(std::uniform_int_distribution<int>(1, 65535)(rng));
  // The limit is asked for after the refusal, not before the first send. When fragUDPMessage
  // cannot split, it yields m itself, which is sent once more and its error returned.
  for (const auto& f : fragUDPMessage(m, maxPayload())) {
    f.Pack(b);
    if (auto e = send(b)) return e;
  }
  return {};
}

}  // namespace korvel::hysteria::core
