/*
 * Speaks the client side of VLESS: a request header goes out with the first write, and a response
 * header is stripped before the first read. NewDstAddr and EncodeRequest produce the request
 * bytes, Conn tracks the two directions in sent_ and received_, and PacketConn carries datagrams
 * over a stream with a length before each. Reading does not send the request, so a caller that
 * reads first waits for an answer to a request that has not left yet.
 */
#include "korvel/transport/vless/vless.h"

#include <cstring>

#include "korvel/common/net/deadline/pipe.h"

namespace korvel::vless {

const Error& ErrUnexpectedResponseVersion() {
  static const Error& e = *new Error("unexpected response version");
  return e;
}
const Error& ErrNameTooLong() {
  static const Error& e = *new Error("vless: destination name longer than 255 bytes");
  return e;
}
const Error& ErrPayloadTooLarge() {
  static const Error& e = *new Error("vless: UDP payload exceeds 65535 bytes");
  return e;
}

DstAddr NewDstAddr(const HostPort& dst, bool udp) {
  DstAddr d;
  d.UDP = udp;
  d.Port = dst.Port();
  if (dst.IsIP()) {
    auto ip = dst.Addr().Unmap();
    d.AddrType = ip.Is4() ? AtypIPv4 : AtypIPv6;
    d.Addr.assign(ip.data(), ip.data() + ip.size());
  } else {
    const auto& name = dst.Fqdn();
    d.AddrType = AtypDomainName;
    d.Addr.reserve(1 + name.size());
    // A domain is stored with its length in front: example.com becomes 0b and 11 name bytes. A
    // name over 255 bytes wraps this byte, and EncodeRequest refuses it by the size of Addr.
    d.Addr.push_back(static_cast<uint8_t>(name.size()));
    d.Addr.insert(d.Addr.end(), name.begin(), name.end());
  }
  return d;
}

Result<std::vector<std::byte>> EncodeRequest(const UserID& id, const Addons* addons, const DstAddr& dst,
                                             std::span<const std::byte> payload) {
  std::string ab;
  if (addons && !addons->SerializeToString(&ab)) return Fail("vless: addons do not encode");
  // M is one byte; the only flow gives 18.
  if (ab.size() > 255) return Fail("vless: addons longer than 255 bytes");
  // Addr includes the length byte, so 256 stands for the longest name allowed, 255 bytes.
  if (!dst.Mux && dst.AddrType == AtypDomainName && dst.Addr.size() > 256) return Fail(ErrNameTooLong());
  size_t head = 1 + 16 + 1 + ab.size() + 1 + (dst.Mux ? 0 : 2 + 1 + dst.Addr.size());
  std::vector<std::byte> out(head + payload.size());
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = Version;
  std::memcpy(p, id.data(), 16);
  p += 16;
  *p++ = static_cast<uint8_t>(ab.size());
  std::memcpy(p, ab.data(), ab.size());
  p += ab.size();
  if (dst.Mux) {
    *p++ = CommandMux;
  } else {
    *p++ = dst.UDP ? CommandUDP : CommandTCP;
    *p++ = static_cast<uint8_t>(dst.Port >> 8);
    *p++ = static_cast<uint8_t>(dst.Port);
    *p++ = dst.AddrType;
    std::memcpy(p, dst.Addr.data(), dst.Addr.size());
    p += dst.Addr.size();
  }
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

Conn::Conn(net::ConnPtr conn, DstAddr dst, UserID id, std::optional<Addons> addons)
    : conn_(net::NewExtendedConn(std::move(conn))), dst_(std::move(dst)), id_(id), addons_(std::move(addons)) {}

net::Task<Error> Conn::sendRequest(std::span<const std::byte> payload) {
  auto req = EncodeRequest(id_, addons_ ? &*addons_ : nullptr, dst_, payload);
  if (!req) co_return req.error();
  // One write of the whole header and payload; the count is not looked at.
  auto r = co_await conn_->Write(*req);
  if (!r) co_return r.error();
  co_return Error();
}

// A failed header read or a wrong version is remembered, so later reads return the same error
// instead of taking leftover bytes for a new header. The second byte counts addon bytes to drop:
// 00 03 skips three.
net::Task<Error> Conn::recvResponse() {
  if (responseErr_) co_return responseErr_;
  uint8_t h[2];
  if (auto e = co_await net::ReadFull(*conn_, std::span<uint8_t>(h))) {
    responseErr_ = e;
    co_return e;
  }
  if (h[0] != Version) {
    responseErr_ = ErrUnexpectedResponseVersion();
    co_return responseErr_;
  }
  if (h[1] != 0) {
    // A failure here shows in the read that follows.
    std::vector<uint8_t> skip(h[1]);
    co_await net::ReadFull(*conn_, std::span<uint8_t>(skip));
  }
  // The release store pairs with the acquire loads in Read and ReadBuffer, which then go straight
  // to conn_.
  received_.store(true, std::memory_order_release);
  co_return Error();
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!received_.load(std::memory_order_acquire)) {
    if (auto e = co_await recvResponse()) co_return Fail(e);
  }
  co_return co_await conn_->Read(b);
}

net::Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  if (!received_.load(std::memory_order_acquire)) {
    if (auto e = co_await recvResponse()) co_return e;
  }
  co_return co_await conn_->ReadBuffer(b);
}

// The first write becomes header plus payload, even for an empty b. sent_ is set only on success,
// so after a failure the next write sends the header again. First writes must not overlap, or each
// would send a header.
net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(b);
  if (auto e = co_await sendRequest(b)) co_return Fail(e);
  sent_.store(true, std::memory_order_release);
  co_return b.size();
}

net::Task<Error> Conn::WriteBuffer(buf::Buffer b) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
  auto e = co_await sendRequest(b.Bytes());
  // Released after sendRequest, which reads from these bytes, and before the error test so that
  // both outcomes free it.
  b.Release();
  if (e) co_return e;
  sent_.store(true, std::memory_order_release);
  co_return Error();
}

net::Task<Result<uint16_t>> PacketConn::readLength() {
  // This length was already taken off the stream by a ReadFrom whose buffer was too small. It must
  // be used up first, or payload bytes would be read as a length.
  if (pending_) co_return *std::exchange(pending_, std::nullopt);
  uint8_t h[2];
  if (auto e = co_await net::ReadFull(*conn_, std::span<uint8_t>(h))) co_return Fail(e);
  co_return static_cast<uint16_t>(h[0] << 8 | h[1]);
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto n = co_await readLength();
  if (!n) co_return Fail(n.error());
  if (buf.size() < *n) {
    // The payload stays in the stream; the next read takes it with this length.
    pending_ = *n;
    co_return Fail(net::deadline::ErrShortBuffer());
  }
  if (auto e = co_await net::ReadFull(*conn_, buf.first(*n))) co_return Fail(e);
  // The frames carry no sender, so datagrams are reported as coming from the address given at
  // creation.
  co_return std::pair{size_t{*n}, rAddr_};
}

net::Task<net::PacketRead> PacketConn::WaitReadFrom() {
  net::PacketRead out;
  auto n = co_await readLength();
  if (!n) {
    out.err = n.error();
    co_return out;
  }
  auto block = pool::Get(*n);
  if (auto e = co_await net::ReadFull(*conn_, block.Bytes())) {
    out.err = e;
    co_return out;  // the block goes back to the pool here
  }
  // The view is taken before the block is moved into put, which then owns the memory behind it.
  out.data = block.Bytes();
  out.put = net::PutFunc::ForBlock(std::move(block));
  out.addr = rAddr_;
  co_return out;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort&) {
  // The length has two bytes, high byte first: 300 goes out as 01 2c. The address argument is
  // ignored, as the stream has one destination. Calls must not overlap, or another datagram could
  // land between a length and its payload.
  if (buf.size() > 65535) co_return Fail(ErrPayloadTooLarge());
  const std::byte len[2] = {std::byte(buf.size() >> 8), std::byte(buf.size() & 0xff)};
  // The length goes as its own write: on the first datagram it carries the request header.
  auto r = co_await conn_->Write(len);
  if (!r) co_return Fail(r.error());
  // The count returned is that of the payload, without the two length bytes.
  co_return co_await conn_->Write(buf);
}

std::shared_ptr<Conn> Client::newConn(net::ConnPtr conn, const DstAddr& dst) const {
  return std::make_shared<Conn>(std::move(conn), dst, uuid_, addons_);
}

std::shared_ptr<PacketConn> Client::NewPacketConn(net::ConnPtr conn, HostPort rAddr) const {
  return std::make_shared<vless::PacketConn>(std::move(conn), std::move(rAddr));
}

// An empty flow leaves the addons unset, which EncodeRequest writes as a zero addons length.
Client NewClient(UserID uuid, std::string_view flow) {
  std::optional<Addons> addons;
  if (!flow.empty()) {
    addons.emplace();
    addons->set_flow(std::string(flow));
  }
  return Client(uuid, std::move(addons));
}

}  // namespace korvel::vless
