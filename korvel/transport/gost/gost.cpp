/*
 * Performs the client side of the relay handshake and builds the layers beneath it. A dial goes
 * through dialRelayServer, which puts TLS and then a smux stream on the connection as the options
 * ask; relay then sends the request and reads the reply before handing the stream out. Packet
 * listening takes the same path with the UDP flag and wraps the stream in a conn that frames
 * datagrams. The WebSocket entry point shares only the smux step.
 */
#include "korvel/transport/gost/gost.h"

#include <charconv>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/vmess/plugin_websocket.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::gost {
namespace {

// Appends the low 16 bits, high byte first: 300 becomes 0x01 0x2C. Higher bits are lost, so
// callers check the range first.
void u16(std::vector<uint8_t>& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// A type byte, a 16-bit length and the data, three bytes more than the data itself. The size check
// keeps the length field from wrapping.
Result<std::vector<uint8_t>> feature(uint8_t type, const std::vector<uint8_t>& data) {
  if (data.size() > 0xFFFF) return Fail(Error("gost relay feature payload too large"));
  std::vector<uint8_t> f{type};
  u16(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Encodes a type byte, the address and a 16-bit port. Literal IPs go in binary; any other host is
// sent as a name with a length byte in front.
Result<std::vector<uint8_t>> addressRecord(const std::string& target) {
  auto hp = SplitHostPort(target);
  if (!hp) return Fail(Errorf("invalid relay target address %q: %w", target, hp.error()));
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Comparing end with the end of the text rejects trailing characters such as "443x"; a number
  // too big for the type shows up in ec.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return Fail(Errorf("invalid relay target port in %q", target));
  std::vector<uint8_t> a;
  if (auto ip = IP::Parse(host)) {
    const IP u = ip->Unmap();
    if (u.Is4()) {
      a.push_back(0x01);
      const auto b = u.As4();
      a.insert(a.end(), b.begin(), b.end());
    } else {
      a.push_back(0x04);
      const auto b = u.As16();
      a.insert(a.end(), b.begin(), b.end());
    }
  } else {
    // The length must fit the single byte pushed below, so 255 is the longest name.
    if (host.size() >= 256) return Fail(Error("relay target host too long"));
    a.push_back(0x03);
    a.push_back(static_cast<uint8_t>(host.size()));
    a.insert(a.end(), host.begin(), host.end());
  }
  u16(a, port);
  return a;
}

// Indexed by the status byte of the reply, so the order of the entries is part of the protocol.
const char* const kStatus[] = {"success",
                               "bad request",
                               "unauthorized",
                               "forbidden",
                               "timeout",
                               "service unavailable",
                               "host unreachable",
                               "network unreachable",
                               "internal server error"};

}  // namespace

// The bound check matters because the byte comes from the server: 2 gives "unauthorized", while 9
// and above give "unknown".
std::string_view StatusName(uint8_t status) {
  return status < std::size(kStatus) ? std::string_view(kStatus[status]) : std::string_view("unknown");
}

Result<std::vector<std::vector<uint8_t>>> EncodeRelayRequest(bool udp, const std::string& target,
                                                              const std::string& username,
                                                              const std::string& password) {
  std::vector<std::vector<uint8_t>> features;
  if (!username.empty() || !password.empty()) {
    if (username.size() > 255 || password.size() > 255)
      return Fail(Error("gost relay username or password too long"));
    // Both strings carry a one-byte length: "ab" with password "c" becomes 2, 'a', 'b', 1, 'c'.
    std::vector<uint8_t> d{static_cast<uint8_t>(username.size())};
    d.insert(d.end(), username.begin(), username.end());
    d.push_back(static_cast<uint8_t>(password.size()));
    d.insert(d.end(), password.begin(), password.end());
    auto f = feature(kFeatureUserAuth, d);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto a = addressRecord(target);
    if (!a) return Fail(a.error());
    auto f = feature(kFeatureAddr, *a);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  // Two bytes of data cannot exceed the limit in feature, so the result is used without a check.
  auto n = feature(kFeatureNetwork, {0, static_cast<uint8_t>(udp ? 1 : 0)});
  features.push_back(std::move(*n));
  size_t total = 0;
  for (const auto& f : features) total += f.size();
  if (total > 0xFFFF) return Fail(Error("gost relay feature list too large"));
  std::vector<uint8_t> head{kVersion, static_cast<uint8_t>(kCmdConnect | (udp ? kFlagUDP : 0))};
  u16(head, total);
  features.insert(features.begin(), std::move(head));
  return features;
}

net::Task<Error> writeRelayRequest(net::Conn& c, bool udp, const std::string& target, const RelayOption& o) {
  auto pieces = EncodeRelayRequest(udp, target, o.Username, o.Password);
  if (!pieces) co_return pieces.error();
  for (const auto& p : *pieces) {
    if (auto e = co_await net::WriteFull(c, std::span<const uint8_t>(p))) co_return e;
  }
  co_return Error();
}

// A non-zero status returns before the length is looked at, leaving the rest of the reply unread;
// relay closes the connection on such an error.
net::Task<Error> readRelayConnectResponse(net::Conn& c) {
  uint8_t h[4];
  if (auto e = co_await net::ReadFull(c, std::span(h))) co_return e;
  if (h[0] != kVersion) co_return Errorf("gost relay bad version: %d", int{h[0]});
  if (h[1] != 0) {
    char code[8];
    std::snprintf(code, sizeof code, "%02x", h[1]);
    co_return Error("gost relay connect failed with status 0x" + std::string(code) + " (" +
                    std::string(StatusName(h[1])) + ")");
  }
  // Bytes 0x01 0x02 mean 258. The features must be drained even though nothing uses them, or they
  // would be taken for the first bytes of the tunnelled stream.
  const size_t n = size_t{h[2]} << 8 | h[3];
  if (n > 0) {
    std::vector<uint8_t> skip(n);
    if (auto e = co_await net::ReadFull(c, std::span(skip))) co_return e;
  }
  co_return Error();
}

mux::SmuxConfig SmuxSettings() {
  mux::SmuxConfig s;
  s.Version = 1;
  s.KeepAliveDisabled = true;
  s.MaxFrameSize = 32768;
  s.MaxReceiveBuffer = 4194304;
  s.MaxStreamBuffer = 65536;
  return s;
}

// On success the muxConn takes over the session, so that closing the stream ends it too. On
// failure nothing else would hold the session, so it is closed here.
net::Task<Result<net::ConnPtr>> OpenMuxStream(net::ConnPtr c) {
  auto session = mux::NewSmuxSession(std::move(c), true, SmuxSettings());
  auto st = co_await session->OpenStream();
  if (!st) {
    session->Close();
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(std::make_shared<muxConn>(std::move(*st), std::move(session)));
}

net::Task<Result<std::pair<size_t, HostPort>>> relayPacketConn::ReadFrom(std::span<std::byte> buf) {
  // Keeps the object alive while the coroutine is suspended, even if the last outside reference
  // goes away.
  auto self = shared_from_this();
  uint8_t l[2];
  if (auto e = co_await net::ReadFull(*conn_, std::span(l))) co_return Fail(e);
  const size_t n = size_t{l[0]} << 8 | l[1];
  if (n <= buf.size()) {
    if (n > 0) {
      if (auto e = co_await net::ReadFull(*conn_, buf.first(n))) co_return Fail(e);
    }
    co_return std::pair(n, raddr_);
  }
  // The datagram is consumed whole; what does not fit is dropped.
  std::vector<std::byte> tmp(n);
  // With a 1000-byte buffer and a 1500-byte datagram, 1000 bytes are returned and 500 dropped.
  // Left unread, those 500 would be parsed as the next length prefix.
  if (auto e = co_await net::ReadFull(*conn_, std::span(tmp))) co_return Fail(e);
  std::memcpy(buf.data(), tmp.data(), buf.size());
  co_return std::pair(buf.size(), raddr_);
}

net::Task<Result<size_t>> relayPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  auto self = shared_from_this();
  if (buf.size() > 0xFFFF) co_return Fail(Errorf("gost relay udp packet too large: %d", buf.size()));
  // The frame has no room for an address, so a datagram for another target cannot be expressed. An
  // invalid destination skips the comparison and goes to the bound target.
  if (to.IsValid() && raddr_.IsValid() && to.String() != raddr_.String())
    co_return Fail(Errorf("gost relay udp association is bound to %s, got %s", raddr_.String(), to.String()));
  std::vector<uint8_t> out;
  out.reserve(2 + buf.size());
  u16(out, buf.size());
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  out.insert(out.end(), p, p + buf.size());
  // One datagram's length and payload never interleave with another's.
  if (!co_await wmu_.Lock()) co_return Fail(ErrNetClosing());
  // The error is kept and looked at only after Unlock, so a failed write still lets the next
  // writer in.
  auto e = co_await net::WriteFull(*conn_, std::span<const uint8_t>(out));
  wmu_.Unlock();
  if (e) co_return Fail(e);
  co_return buf.size();
}

net::Task<Result<net::ConnPtr>> relayDialer::dialRelayServer(ContextPtr ctx) {
  if (option_.Server.empty() || option_.Port == 0) co_return Fail(Error("gost relay server and port are required"));
  const std::string addr = JoinHostPort(option_.Server, std::to_string(option_.Port));
  auto d = dialer_;
  auto c = co_await d->DialContext(ctx, "tcp", addr);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  if (option_.TLS) {
    tls::TLSConfig cfg;
    cfg.Host = option_.SNI;
    if (cfg.Host.empty()) cfg.Host = option_.Server;
    if (cfg.Host.empty()) {
      if (auto hp = SplitHostPort(addr)) cfg.Host = hp->first;
    }
    cfg.SkipCertVerify = option_.SkipCertVerify;
    cfg.FingerPrint = option_.Fingerprint;
    cfg.Certificate = option_.Certificate;
    cfg.PrivateKey = option_.PrivateKey;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    auto t = co_await tls::StreamTLSConn(ctx, conn, cfg);
    if (!t) {
      conn->Close();
      co_return Fail(t.error());
    }
    conn = std::move(*t);
  }
  // Smux goes on after TLS and therefore runs inside it. OpenMuxStream gets a copy of the pointer,
  // which leaves conn here to close on failure.
  if (option_.Mux) {
    auto st = co_await OpenMuxStream(conn);
    if (!st) {
      conn->Close();
      co_return Fail(st.error());
    }
    conn = std::move(*st);
  }
  co_return conn;
}

net::Task<Result<net::ConnPtr>> relayDialer::relay(ContextPtr ctx, bool udp, const std::string& target) {
  auto c = co_await dialRelayServer(ctx);
  if (!c) co_return Fail(c.error());
  auto conn = std::move(*c);
  // The reply is read only if the whole request went out; either error closes the connection at
  // one place below.
  Error e = co_await writeRelayRequest(*conn, udp, target, option_);
  if (!e) e = co_await readRelayConnectResponse(*conn);
  if (e) {
    conn->Close();
    co_return Fail(e);
  }
  co_return conn;
}

net::Task<Result<net::ConnPtr>> relayDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  if (!network.starts_with("tcp")) co_return Fail(Errorf("gost relay only supports tcp dial, got %s", network));
  // An empty target makes the encoder leave out the address feature, so in forward mode the
  // request names no destination.
  const std::string target = option_.Forward ? std::string() : address;
  co_return co_await relay(std::move(ctx), false, target);
}

net::Task<Result<net::PacketConnPtr>> relayDialer::ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                                AddrPort rAddrPort) {
  if (!network.starts_with("udp"))
    co_return Fail(Errorf("gost relay only supports udp packet dial, got %s", network));
  if (!rAddrPort.Addr().IsValid() || rAddrPort.Port() == 0)
    co_return Fail(Error("gost relay udp target address is required"));
  // The conn keeps this target even when forward mode leaves it out of the request: ReadFrom
  // reports it as the source and WriteTo compares against it. The address string parameter is not
  // used.
  const HostPort target(rAddrPort.Addr().Unmap(), rAddrPort.Port());
  const std::string text = option_.Forward ? std::string() : target.String();
  auto c = co_await relay(std::move(ctx), true, text);
  if (!c) co_return Fail(c.error());
  co_return net::PacketConnPtr(std::make_shared<relayPacketConn>(std::move(*c), target));
}

// Without Mux the WebSocket stream is returned as it is; with it, the caller gets a smux stream
// running inside the WebSocket.
net::Task<Result<net::ConnPtr>> NewGostWebsocket(ContextPtr ctx, net::ConnPtr c, const Option& option) {
  auto built = vmess::PluginWebsocketConfig(option);
  if (!built) co_return Fail(built.error());
  vmess::WebsocketConfig& w = *built;
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), w);
  if (!ws) co_return Fail(ws.error());
  if (!option.Mux) co_return std::move(*ws);
  co_return co_await OpenMuxStream(std::move(*ws));
}

}  // namespace korvel::gost
