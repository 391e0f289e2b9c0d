/*
 * Encodes and decodes UDP packets carried over a byte stream, and the address prefixes they need.
 * An AddrForm supplies the type bytes, so one writer and one parser serve the different wire
 * forms; ReadAddr only works out how many bytes to fetch and leaves the decoding to ParseAddr.
 * StreamPacketConn frames a packet as an optional address, a 2-byte big-endian length and the
 * payload. Since nothing marks a packet's start in the stream, a read must consume its frame to
 * the end or the next one would start in the wrong place.
 */
#include "korvel/transport/uot/uot.h"

#include <cstring>

#include "korvel/common/net/deadline/pipe.h"

namespace korvel::uot {

namespace {

void putPort(std::vector<uint8_t>& out, uint16_t p) {
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
}

}  // namespace

const Error& ErrFqdnUnsupported() {
  static const Error e("packetaddr: fqdn unsupported");
  return e;
}

Error AppendAddr(std::vector<uint8_t>& out, const HostPort& addr, const AddrForm& form) {
  if (addr.IsIP()) {
    // An IPv4-mapped IPv6 address is unwrapped first, and so goes out with the v4 type byte and 4
    // address bytes instead of 16.
    IP ip = addr.Addr().Unmap();
    out.push_back(ip.Is4() ? form.v4 : form.v6);
    out.insert(out.end(), ip.data(), ip.data() + ip.size());
  } else if (addr.IsFqdn()) {
    if (!form.fqdn) return ErrFqdnUnsupported();
    // The length travels in one byte, so 255 is the longest name; 256 would be written as length
    // 0. Both checks come before the first push_back, so a refused address leaves out as it was.
    if (addr.Fqdn().size() > 255) return Error("domain name too long: " + addr.Fqdn());
    out.push_back(*form.fqdn);
    out.push_back(static_cast<uint8_t>(addr.Fqdn().size()));
    out.insert(out.end(), addr.Fqdn().begin(), addr.Fqdn().end());
  } else {
    return Error("address is invalid");
  }
  putPort(out, addr.Port());
  return {};
}

Result<std::pair<HostPort, size_t>> ParseAddr(std::span<const uint8_t> b, const AddrForm& form) {
  if (b.empty()) return Fail(ErrUnexpectedEOF());
  uint8_t t = b[0];
  size_t n;
  HostPort out;
  // Big-endian: bytes 0x01 0xBB give 0x01BB, port 443. The size of b must be checked before this
  // is called.
  auto port = [&](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
  if (t == form.v4 || t == form.v6) {
    size_t l = t == form.v4 ? 4 : 16;
    // Type, host and port: 7 bytes for IPv4, 19 for IPv6. The count is returned too, so that a
    // caller can find where the payload begins.
    n = 1 + l + 2;
    if (b.size() < n) return Fail(ErrUnexpectedEOF());
    out = HostPort(IP::FromBytes(b.data() + 1, l).Unmap(), port(1 + l));
  } else if (form.fqdn && t == *form.fqdn) {
    if (b.size() < 2) return Fail(ErrUnexpectedEOF());
    size_t l = b[1];
    n = 2 + l + 2;
    if (b.size() < n) return Fail(ErrUnexpectedEOF());
    std::string name(reinterpret_cast<const char*>(b.data() + 2), l);
    // A name that is an IP text arrives as that IP.
    if (auto ip = IP::Parse(name))
      out = HostPort(ip->Unmap(), port(2 + l));
    else
      out = HostPort(std::move(name), port(2 + l));
  } else if (!form.fqdn && t == 3) {
    // Type 3 under a form without names gets its own error, so that callers can tell it from an
    // unknown type.
    return Fail(ErrFqdnUnsupported());
  } else {
    return Fail("unknown address type: " + std::to_string(t));
  }
  return std::make_pair(std::move(out), n);
}

net::Task<Result<HostPort>> ReadAddr(net::Conn& c, const AddrForm& form) {
  uint8_t b[2 + 255 + 2];
  if (auto e = co_await net::ReadFull(c, std::span(b, 1))) co_return Fail(e);
  size_t rest;
  if (b[0] == form.v4) {
    rest = 4 + 2;
  } else if (b[0] == form.v6) {
    rest = 16 + 2;
  } else if (form.fqdn && b[0] == *form.fqdn) {
    if (auto e = co_await net::ReadFull(c, std::span(b + 1, 1))) co_return Fail(e);
    // The length byte is already read, so what remains is the name and the port: for an 11-byte
    // name 1 + 11 + 2 - 1 = 13, and ParseAddr then gets 15 bytes.
    rest = 1 + b[1] + 2 - 1;
    auto r = co_await net::ReadFull(c, std::span(b + 2, rest));
    if (r) co_return Fail(r);
    auto p = ParseAddr(std::span<const uint8_t>(b, 2 + rest), form);
    if (!p) co_return Fail(p.error());
    co_return std::move(p->first);
  } else {
    co_return Fail("unknown address type: " + std::to_string(b[0]));
  }
  if (auto e = co_await net::ReadFull(c, std::span(b + 1, rest))) co_return Fail(e);
  auto p = ParseAddr(std::span<const uint8_t>(b, 1 + rest), form);
  if (!p) co_return Fail(p.error());
  co_return std::move(p->first);
}

std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.IsConnect ? 1 : 0)};
  AppendAddr(out, r.Destination, SocksForm);
  return out;
}

net::Task<Result<Request>> ReadRequest(net::Conn& c) {
  uint8_t b = 0;
  if (auto e = co_await net::ReadFull(c, std::span(&b, 1))) co_return Fail(e);
  auto a = co_await ReadAddr(c, SocksForm);
  if (!a) co_return Fail(a.error());
  co_return Request{b != 0, std::move(*a)};
}

std::vector<uint8_t> EncodePacketAddr(const HostPort& addr, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // 19 is the largest address in a form without names: type byte, 16 bytes of IPv6 and the port.
  out.reserve(19 + payload.size());
  // An empty result means the address could not be encoded; a success has at least the 7 address
  // bytes, even with no payload.
  if (AppendAddr(out, addr, PacketAddrForm)) return {};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::pair<HostPort, std::span<const uint8_t>>> DecodePacketAddr(std::span<const uint8_t> datagram) {
  auto a = ParseAddr(datagram, PacketAddrForm);
  if (!a) return Fail(a.error());
  // The returned span points into datagram, so it is valid only as long as that buffer.
  return std::make_pair(std::move(a->first), datagram.subspan(a->second));
}

StreamPacketConn::StreamPacketConn(net::ConnPtr stream, bool connected, HostPort destination, AddrForm form)
    : stream_(std::move(stream)), connected_(connected), destination_(std::move(destination)), form_(form) {}

net::Task<Result<std::pair<size_t, HostPort>>> StreamPacketConn::ReadFrom(std::span<std::byte> buf) {
  // A connected stream carries no addresses, so its packets are reported as coming from the fixed
  // destination.
  HostPort from = destination_;
  if (!connected_) {
    auto a = co_await ReadAddr(*stream_, form_);
    if (!a) co_return Fail(a.error());
    from = std::move(*a);
  }
  uint8_t lb[2];
  if (auto e = co_await net::ReadFull(*stream_, std::span(lb, 2))) co_return Fail(e);
  size_t n = static_cast<size_t>(lb[0] << 8 | lb[1]);
  if (n > buf.size()) {
    // Take the packet off the stream so that the next read finds a header.
    std::vector<std::byte> skip(n);
    if (auto e = co_await net::ReadFull(*stream_, skip)) co_return Fail(e);
    co_return Fail(net::deadline::ErrShortBuffer());
  }
  if (auto e = co_await net::ReadFull(*stream_, buf.first(n))) co_return Fail(e);
  co_return std::make_pair(n, std::move(from));
}

net::Task<Result<size_t>> StreamPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  if (buf.size() > 0xffff) co_return Fail("packet too large: " + std::to_string(buf.size()));
  // Prefix, header and payload go out in one WriteFull; moving the prefix out keeps it from being
  // sent again with the next packet.
  std::vector<uint8_t> out = std::move(prefix_);
  prefix_.clear();
  if (!connected_) {
    if (auto e = AppendAddr(out, to, form_)) co_return Fail(e);
  }
  putPort(out, static_cast<uint16_t>(buf.size()));
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  out.insert(out.end(), p, p + buf.size());
  if (auto e = co_await net::WriteFull(*stream_, std::span<const uint8_t>(out))) co_return Fail(e);
  co_return buf.size();
}

Error StreamPacketConn::Close() { return stream_->Close(); }
HostPort StreamPacketConn::LocalAddr() const { return stream_->LocalAddr(); }
Error StreamPacketConn::SetReadDeadline(net::Deadline t) { return stream_->SetReadDeadline(t); }
Error StreamPacketConn::SetWriteDeadline(net::Deadline t) { return stream_->SetWriteDeadline(t); }

std::shared_ptr<StreamPacketConn> NewV1Conn(net::ConnPtr stream) {
  return std::make_shared<StreamPacketConn>(std::move(stream), false, HostPort(), UOTForm);
}

std::shared_ptr<StreamPacketConn> NewV2Conn(net::ConnPtr stream, const Request& r) {
  return std::make_shared<StreamPacketConn>(std::move(stream), r.IsConnect, r.Destination, UOTForm);
}

namespace {

class nameCheckedConn final : public net::PacketConn {
 public:
  nameCheckedConn(std::shared_ptr<StreamPacketConn> pc, Error tooLong) : pc_(std::move(pc)), tooLong_(std::move(tooLong)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    // The copy in the coroutine's frame keeps the inner connection alive while the read is
    // suspended, even if this wrapper is released.
    auto pc = pc_;
    co_return co_await pc->ReadFrom(buf);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    // Refusing here, before the inner WriteTo runs, leaves its pending prefix in place for the
    // next packet.
    if (to.IsFqdn() && to.Fqdn().size() > 255) co_return Fail(tooLong_);
    auto pc = pc_;
    co_return co_await pc->WriteTo(buf, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<StreamPacketConn> pc_;
  Error tooLong_;
};

}  // namespace

net::PacketConnPtr NewNameCheckedConn(std::shared_ptr<StreamPacketConn> pc, Error tooLong) {
  return std::make_shared<nameCheckedConn>(std::move(pc), std::move(tooLong));
}

}  // namespace korvel::uot
