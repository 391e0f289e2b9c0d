#include "korvel/transport/sudoku/session.h"

#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/log/log.h"

namespace korvel::sudoku {

namespace {

std::string targetTrim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- multiplex ----

net::Task<Result<MultiplexClientPtr>> StartMultiplexClient(net::ConnPtr c) {
  if (!c) co_return Fail("nil conn");
  const std::span<const uint8_t> none;
  if (auto e = co_await WriteKIPMessage(c.get(), KIPTypeStartMux, none)) {
    co_return Fail(Errorf("write mux start failed: %w", e));
  }
  auto s = multiplex::Session::NewClientSession(c);
  if (!s) co_return Fail(Errorf("start multiplex session failed: %w", s.error()));
  co_return std::make_shared<MultiplexClient>(std::move(*s));
}

bool MultiplexClient::IsClosed() const { return !sess || sess->IsClosed(); }

Error MultiplexClient::Close() {
  if (sess) sess->Close();
  return {};
}

net::Task<Result<net::ConnPtr>> MultiplexClient::Dial(ContextPtr ctx, std::string target) {
  if (IsClosed()) co_return Fail("multiplex session is closed");
  if (targetTrim(target).empty()) co_return Fail("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  if (ctx && ctx->Done()) co_return Fail(ctx->Err());
  auto s = sess;
  co_return co_await s->OpenStream(std::move(*addr));
}

Result<MultiplexServerPtr> AcceptMultiplexServer(net::ConnPtr c) {
  if (!c) return Fail("nil conn");
  auto s = multiplex::Session::NewServerSession(std::move(c));
  if (!s) return Fail(s.error());
  return std::make_shared<MultiplexServer>(std::move(*s));
}

net::Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess) co_return Fail("nil session");
  auto s = sess;
  auto st = co_await s->AcceptStream();
  if (!st) co_return Fail(st.error());
  auto target = DecodeAddressBytes(st->payload);
  if (!target) {
    st->conn->Close();
    co_return Fail(target.error());
  }
  co_return Accepted{std::move(st->conn), std::move(*target)};
}

Error MultiplexServer::Close() {
  if (sess) sess->Close();
  return {};
}

// ---- UDP over TCP ----

const Error& ErrUoTShortBuffer() {
  static const Error& e = *new Error("short buffer");
  return e;
}

namespace {

struct datagramHead {
  std::string addr;
  size_t payloadLen = 0;
};

net::Task<Result<datagramHead>> readDatagramHeaderAndAddress(net::Conn& r) {
  uint8_t h[4];
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(h, 4))) co_return Fail(e);
  const size_t addrLen = size_t(h[0]) << 8 | h[1];
  const size_t payloadLen = size_t(h[2]) << 8 | h[3];
  if (addrLen == 0) co_return Fail(Errorf("invalid address length: %d", int64_t(0)));
  Bytes a(addrLen);
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(a))) co_return Fail(e);
  auto text = DecodeAddressBytes(a);
  if (!text) co_return Fail(Errorf("decode address: %w", text.error()));
  co_return datagramHead{std::move(*text), payloadLen};
}

net::Task<Error> discardBytes(net::Conn& r, size_t n) {
  std::vector<std::byte> sink(std::min<size_t>(n, 4096));
  while (n > 0) {
    const size_t k = std::min(n, sink.size());
    if (auto e = co_await net::ReadFull(r, std::span(sink.data(), k))) co_return e;
    n -= k;
  }
  co_return Error();
}

}  // namespace

net::Task<Error> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Errorf("encode address: %w", a.error());
  if (a->empty() || a->size() > 65535) co_return Errorf("address too long: %d", int64_t(a->size()));
  if (payload.size() > 65535) co_return Errorf("payload too large: %d", int64_t(payload.size()));
  // One write: the record layer below then seals the datagram in as few records as it can.
  Bytes out(4 + a->size() + payload.size());
  out[0] = uint8_t(a->size() >> 8);
  out[1] = uint8_t(a->size());
  out[2] = uint8_t(payload.size() >> 8);
  out[3] = uint8_t(payload.size());
  std::memcpy(out.data() + 4, a->data(), a->size());
  if (!payload.empty()) std::memcpy(out.data() + 4 + a->size(), payload.data(), payload.size());
  co_return co_await net::WriteFull(w, std::span<const uint8_t>(out));
}

net::Task<Result<Datagram>> ReadDatagram(net::Conn& r) {
  auto h = co_await readDatagramHeaderAndAddress(r);
  if (!h) co_return Fail(h.error());
  Bytes p(h->payloadLen);
  if (!p.empty()) {
    if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(p))) co_return Fail(e);
  }
  co_return Datagram{std::move(h->addr), std::move(p)};
}

Result<HostPort> parseDatagramUDPAddr(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto ip = IP::Parse(hp->first);
  if (!ip) return Fail(Errorf("invalid ip address: %s", hp->first));
  const auto& ps = hp->second;
  if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(ps) > 65535) {
    return Fail(Errorf("invalid port: %s", ps));
  }
  return HostPort(ip->Unmap(), uint16_t(std::stoul(ps)));
}

net::Task<Result<std::pair<size_t, HostPort>>> UoTPacketConn::ReadFrom(std::span<std::byte> b) {
  auto self = shared_from_this();
  auto c = conn_;
  for (;;) {
    auto h = co_await readDatagramHeaderAndAddress(*c);
    if (!h) co_return Fail(h.error());
    auto udp = parseDatagramUDPAddr(h->addr);
    if (h->payloadLen > b.size()) {
      if (auto e = co_await discardBytes(*c, h->payloadLen)) co_return Fail(e);
      co_return Fail(ErrUoTShortBuffer());
    }
    if (!udp) {
      if (auto e = co_await discardBytes(*c, h->payloadLen)) co_return Fail(e);
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", h->addr, udp.error());
      continue;
    }
    if (h->payloadLen > 0) {
      if (auto e = co_await net::ReadFull(*c, b.first(h->payloadLen))) co_return Fail(e);
    }
    co_return std::pair{h->payloadLen, std::move(*udp)};
  }
}

net::Task<Result<size_t>> UoTPacketConn::WriteTo(std::span<const std::byte> b, const HostPort& to) {
  if (!to.IsValid()) co_return Fail("address is nil");
  auto self = shared_from_this();
  const std::string text = to.String();
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  co_await writeMu_.Lock();
  Error e = co_await WriteDatagram(*conn_, text, payload);
  writeMu_.Unlock();
  if (e) co_return Fail(e);
  co_return b.size();
}

}  // namespace korvel::sudoku
