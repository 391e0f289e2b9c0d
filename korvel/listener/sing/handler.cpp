/*
 * Turns decoded connections and datagrams from a listener into tunnel calls, each with a metadata
 * record. Destinations that are special names are not real hosts but ask for a multiplexer or UDP
 * carried over a stream; ParseSpecialFqdn unpacks these, and the inner streams and packet
 * connections come back through NewConnection and NewPacketConnection, so nested forms work too.
 * Additions, the user and the inbound address travel in the context, which lets inner streams
 * inherit them. Packet connections are read in a loop, and their datagrams share one reply writer
 * that is cleared when the loop ends.
 */
#include "korvel/listener/sing/handler.h"

#include <mutex>

#include "korvel/common/base/runtime.h"
#include "korvel/common/utils/strings.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/log/log.h"
#include "korvel/transport/muxcool/muxcool.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::listener::sing {

namespace {

// Only the addresses of these three objects serve as context keys; their values are not used. They
// must stay separate objects, or one key would find another's value.
const char additionsKey = 0, inAddrKey = 0, userKey = 0;

// Copies the additions out of the context, or starts from an empty list, and puts the user, if
// there is one, at the end.
inbound::Additions getAdditions(const ContextPtr& ctx) {
  inbound::Additions out;
  if (ctx) {
    if (auto v = ctx->Value(&additionsKey)) out = *static_cast<const inbound::Additions*>(v.get());
  }
  if (auto user = UserFromContext(ctx); !user.empty()) out.push_back(inbound::WithInUser(user));
  return out;
}

// The reply path shared by all datagrams of one packet connection; cleared when the connection ends.
struct replyWriter {
  // Guards writer, which replies read while the connection's read loop may be clearing it.
  std::mutex mu;
  net::PacketConnPtr writer;
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<replyWriter> w, HostPort rAddr, HostPort lAddr, std::vector<std::byte> buff)
      : w_(std::move(w)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buff_(std::move(buff)) {}
  std::span<const std::byte> Data() const override { return buff_; }
  // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
  // for as long as the packet lives.
  void Drop() override { std::vector<std::byte>().swap(buff_); }
  HostPort LocalAddr() const override { return rAddr_; }
  HostPort InAddr() const override { return lAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    if (!addr.IsValid()) co_return Fail("address is invalid");
    net::PacketConnPtr w;
    {
      // The lock is held only to copy the pointer, not across the co_await, where it could block
      // other threads or be released on the wrong one. The copy keeps the connection object alive
      // during the write even if the read loop clears the writer meanwhile.
      std::lock_guard lk(w_->mu);
      w = w_->writer;
    }
    if (!w) co_return Fail("writeBack to closed connection");
    co_return co_await w->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<replyWriter> w_;
  HostPort rAddr_, lAddr_;
  std::vector<std::byte> buff_;
};

// Datagrams whose payload starts with their real address; replies get the same prefix.
class packetAddrConn final : public net::PacketConn {
 public:
  packetAddrConn(net::PacketConnPtr c, HostPort dst) : c_(std::move(c)), dst_(std::move(dst)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await c_->ReadFrom(buf);
    if (!r) co_return r;
    auto d = uot::DecodePacketAddr(std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first));
    if (!d) co_return Fail(d.error());
    size_t n = d->second.size();
    // Shifts the payload to the front of the caller's buffer, over the address prefix. The two
    // ranges can overlap, hence memmove. The caller sees the address from the prefix, not the one
    // the transport reported.
    std::memmove(buf.data(), d->second.data(), n);
    co_return std::make_pair(n, std::move(d->first));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    if (!to.IsIP()) co_return Fail(uot::ErrFqdnUnsupported());
    auto enc = uot::EncodePacketAddr(to, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    // Every reply goes to the same transport address; the real peer is told only by the prefix.
    auto w = co_await c_->WriteTo(std::as_bytes(std::span(enc)), dst_);
    if (!w) co_return Fail(w.error());
    // Reports the caller's payload size without the prefix: 100 bytes in give 100, although more
    // went out.
    co_return buf.size();
  }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::PacketConnPtr c_;
  HostPort dst_;
};

std::optional<HostPort> unmappedIP(const HostPort& a) {
  if (!a.IsIP()) return std::nullopt;
  return HostPort(a.Addr().Unmap(), a.Port());
}

}  // namespace

// The value is stored without its type, so getAdditions must cast it back to exactly
// inbound::Additions. The same bond ties the other two keys to HostPort and std::string.
ContextPtr WithAdditions(const ContextPtr& ctx, inbound::Additions additions) {
  return Context::WithValue(ctx, &additionsKey, std::make_shared<const inbound::Additions>(std::move(additions)));
}
ContextPtr WithInAddr(const ContextPtr& ctx, HostPort inAddr) {
  return Context::WithValue(ctx, &inAddrKey, std::make_shared<const HostPort>(std::move(inAddr)));
}
ContextPtr WithUser(const ContextPtr& ctx, std::string user) {
  return Context::WithValue(ctx, &userKey, std::make_shared<const std::string>(std::move(user)));
}
std::string UserFromContext(const ContextPtr& ctx) {
  if (!ctx) return {};
  auto v = ctx->Value(&userKey);
  return v ? *static_cast<const std::string*>(v.get()) : std::string();
}

const Error& ErrNotSpecialFqdn() {
  static const Error e("not special fqdn");
  return e;
}

ListenerHandler::ListenerHandler(Private, ListenerConfig c) : cfg_(std::move(c)) {
  // A random id per handler, put into the source names NewPacket makes so that those of two
  // handlers cannot collide.
  handlerId_ = utils::NewUUIDV4().String();
  muxOptions_.Padding = cfg_.MuxOption.Padding;
  muxOptions_.Brutal = {cfg_.MuxOption.Brutal.Enabled, utils::StringToBps(cfg_.MuxOption.Brutal.Up),
                        utils::StringToBps(cfg_.MuxOption.Brutal.Down)};
}

ListenerHandlerPtr NewListenerHandler(ListenerConfig c) {
  return std::make_shared<ListenerHandler>(ListenerHandler::Private{}, std::move(c));
}

bool ListenerHandler::IsSpecialFqdn(std::string_view host) { return constant::IsSpecialFqdn(host); }

void ListenerHandler::NewError(ContextPtr, const Error& err) const {
  log::Warnln("%s listener get error: %s", constant::String(cfg_.Type), err.Text());
}

// Additions are applied from general to particular: the addresses first, then the listener's own,
// then those of the context. Where two set the same field, the later one can replace the earlier,
// so the order matters.
constant::MetadataPtr ListenerHandler::record(constant::NetWork nw, const ContextPtr& ctx, const HostPort& source,
                                              const HostPort& destination, const HostPort& inAddr) const {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = nw;
  m->Type = cfg_.Type;
  m->RawSrcAddr = unmappedIP(source);
  m->RawDstAddr = unmappedIP(destination);
  inbound::ApplyAdditions(*m, {inbound::WithDstAddr(destination), inbound::WithSrcAddr(source),
                               inbound::WithInAddr(inAddr)});
  inbound::ApplyAdditions(*m, cfg_.Additions);
  inbound::ApplyAdditions(*m, getAdditions(ctx));
  return m;
}

net::Task<Error> ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn, ConnMetadata md) {
  // Special names are caught before a record is made, as they would otherwise reach the tunnel as
  // hosts to connect to. On the ordinary path below, the result is an empty error whatever became
  // of the connection.
  if (md.Destination.IsFqdn() && IsSpecialFqdn(md.Destination.Fqdn()))
    co_return co_await ParseSpecialFqdn(ctx, std::move(conn), std::move(md));
  auto m = record(constant::NetWork::TCP, ctx, md.Source, md.Destination, conn->LocalAddr());
  co_await cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Error();
}

namespace {

// Arguments are taken by value because the coroutine can outlive the handler function that started
// it; references would dangle after the first suspension.
net::Task<void> muxCoolStream(ListenerHandlerPtr self, ContextPtr ctx, HostPort source, net::ConnPtr c, HostPort dst) {
  ConnMetadata inner{std::string(constant::String(self->Config().Type)), std::move(source), std::move(dst)};
  if (auto e = co_await self->NewConnection(ctx, c, std::move(inner))) {
    // The stream was passed on as a copy of the pointer, so it is still at hand here to be closed
    // when the handler refuses it.
    c->Close();
    self->NewError(ctx, e);
  }
}

net::Task<void> muxCoolPacket(ListenerHandlerPtr self, ContextPtr ctx, HostPort source, net::PacketConnPtr pc,
                              HostPort dst) {
  ConnMetadata inner{std::string(constant::String(self->Config().Type)), std::move(source), std::move(dst)};
  if (auto e = co_await self->NewPacketConnection(ctx, std::move(pc), std::move(inner))) self->NewError(ctx, e);
}

}  // namespace

net::Task<Error> ListenerHandler::ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn, ConnMetadata md) {
  const std::string& host = md.Destination.Fqdn();
  if (host == constant::MuxFqdn) {
    auto self = shared_from_this();
    mux::ServerHandler h;
    // Inner streams have no client address of their own, so they all report the source of the
    // connection that carries them.
    HostPort source = md.Source;
    h.NewConnection = [self, ctx, source](net::ConnPtr c, HostPort dst) -> net::Task<void> {
      ConnMetadata inner{std::string(constant::String(self->cfg_.Type)), source, std::move(dst)};
      if (auto e = co_await self->NewConnection(ctx, std::move(c), std::move(inner))) self->NewError(ctx, e);
    };
    h.NewPacketConnection = [self, ctx, source](net::PacketConnPtr pc, HostPort dst, bool) -> net::Task<void> {
      ConnMetadata inner{std::string(constant::String(self->cfg_.Type)), source, std::move(dst)};
      if (auto e = co_await self->NewPacketConnection(ctx, std::move(pc), std::move(inner))) self->NewError(ctx, e);
    };
    h.Info = [](const std::string& line) { log::Infoln("%s", line); };
    co_return co_await mux::ServeConn(std::move(conn), muxOptions_, std::move(h));
  }
  if (host == constant::MuxCoolFqdn) co_return co_await ServeMuxCool(ctx, std::move(conn), md.Source);
  if (host == constant::UOTFqdn) {
    // The marker name must not stay as the destination, because NewPacketConnection falls back to
    // that field for datagrams without an address. The all-zero address takes its place.
    md.Destination = HostPort(IP::V4(0, 0, 0, 0), 0);
    co_return co_await NewPacketConnection(ctx, uot::NewV1Conn(std::move(conn)), std::move(md));
  }
  if (host == constant::UOTV2Fqdn) {
    // The version 2 request comes ahead of the datagrams on the same stream, so it has to be read
    // before the connection is wrapped, and it supplies the destination that replaces the marker
    // name.
    auto req = co_await uot::ReadRequest(*conn);
    if (!req) {
      conn->Close();
      co_return Error::Wrap("read UoT request: " + req.error().Text(), {req.error()});
    }
    md.Destination = req->Destination;
    co_return co_await NewPacketConnection(ctx, uot::NewV2Conn(std::move(conn), *req), std::move(md));
  }
  co_return ErrNotSpecialFqdn();
}

net::Task<Error> ListenerHandler::ServeMuxCool(ContextPtr ctx, net::ConnPtr conn, HostPort source) {
  muxcool::ServerHandler h;
  // Plain wrappers: the coroutines keep their arguments, never a capture of a function object.
  h.NewConnection = [self = shared_from_this(), ctx, source](net::ConnPtr c, HostPort dst) {
    return muxCoolStream(self, ctx, source, std::move(c), std::move(dst));
  };
  h.NewPacketConnection = [self = shared_from_this(), ctx, source](net::PacketConnPtr pc, HostPort dst) {
    return muxCoolPacket(self, ctx, source, std::move(pc), std::move(dst));
  };
  co_return co_await muxcool::ServeConn(std::move(conn), std::move(h));
}

net::Task<void> ListenerHandler::handlePacket(ContextPtr ctx, constant::UDPPacketPtr p, const HostPort& source,
                                              const HostPort& destination) {
  HostPort lAddr;
  // The inbound address is an optional interface of a packet; one without it leaves lAddr empty.
  if (auto* ia = dynamic_cast<constant::UDPPacketInAddr*>(p.get())) lAddr = ia->InAddr();
  auto m = record(constant::NetWork::UDP, ctx, source, destination, lAddr);
  cfg_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
  co_return;
}

// Reads until the first error, making one packet per datagram. The record keeps the client's real
// source, while the packet itself reports the generated id as its address.
net::Task<Error> ListenerHandler::NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, ConnMetadata md) {
  if (md.Destination.IsFqdn() && md.Destination.Fqdn() == PacketAddrFqdn) {
    // The name only announces that each datagram carries its own address, so the destination is
    // cleared once the wrapper has it. The wrapper keeps the name as the address it sends replies
    // to.
    conn = std::make_shared<packetAddrConn>(conn, md.Destination);
    md.Destination = HostPort();
  }
  // The id keys the connection's one NAT entry: two connections from one source get two.
  std::string connId = utils::NewUUIDV4().String();
  HostPort rAddr(connId, md.Source.Port());
  HostPort lAddr = conn->LocalAddr();
  if (ctx) {
    // An inbound address set through WithInAddr takes precedence over the connection's local one.
    if (auto v = ctx->Value(&inAddrKey)) lAddr = *static_cast<const HostPort*>(v.get());
  }
  auto w = std::make_shared<replyWriter>();
  w->writer = conn;
  Error readErr;
  for (;;) {
    // A new buffer each round, as the packet takes this one over and may hold it long after the
    // next read begins.
    std::vector<std::byte> b(16384);
    auto r = co_await conn->ReadFrom(b);
    if (!r) {
      readErr = r.error();
      break;
    }
    b.resize(r->first);
    // A datagram without a valid address goes to the destination the connection was opened for.
    HostPort dst = r->second.IsValid() ? r->second : md.Destination;
    auto p = std::make_shared<packet>(w, rAddr, lAddr, std::move(b));
    co_await handlePacket(ctx, std::move(p), md.Source, dst);
  }
  {
    // Cleared before the close, so a packet still held by the tunnel that replies from now on gets
    // the error for a closed connection and does not start a write on it.
    std::lock_guard lk(w->mu);
    w->writer = nullptr;
  }
  conn->Close();
  if (ShouldIgnorePacketError(readErr)) co_return Error();
  co_return readErr;
}

// Handles a single datagram with no read loop, so there is no point at which the writer is
// cleared; each packet gets a reply writer of its own. Without a factory, or with one that returns
// null, the datagram still goes out but its replies fail.
void ListenerHandler::NewPacket(ContextPtr ctx, const HostPort& key, std::vector<std::byte> buffer, ConnMetadata md,
                                const WriterFactory& writer) {
  auto w = std::make_shared<replyWriter>();
  w->writer = writer ? writer(nullptr) : nullptr;
  HostPort rAddr = md.Source;
  if (cfg_.Type != constant::Type::TUN) rAddr = HostPort(handlerId_ + ":" + key.String(), md.Source.Port());
  HostPort lAddr = w->writer ? w->writer->LocalAddr() : HostPort();
  auto p = std::make_shared<packet>(w, rAddr, lAddr, std::move(buffer));
  auto m = record(constant::NetWork::UDP, ctx, md.Source, md.Destination, lAddr);
  cfg_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

net::Task<void> ListenerHandler::HandleSocket(std::span<const uint8_t> target, net::ConnPtr conn,
                                              inbound::Additions additions) {
  auto m = inbound::NewSocket(target, *conn, cfg_.Type, cfg_.Additions);
  if (!m->Host.empty() && IsSpecialFqdn(m->Host)) {
    // For a special name the additions go into the context and not into m, because m is dropped
    // and the inner streams get records of their own.
    auto ctx = WithAdditions(Context::Background(), std::move(additions));
    // The connection is passed as a copy, so that it can still be closed below if the special
    // protocol fails.
    auto e = co_await ParseSpecialFqdn(ctx, conn, ConvertMetadata(*m));
    if (e) {
      NewError(ctx, e);
      conn->Close();
    }
    co_return;
  }
  inbound::ApplyAdditions(*m, additions);
  co_await cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

// Tells ordinary ends of a packet connection from errors worth reporting; no error at all counts
// as ordinary.
bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return true;
  if (err.Timeout() || err.Is(ErrEOF()) || err.Is(ErrNetClosing()) || err.Is(ErrClosedPipe()) ||
      err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()))
    return true;
  const std::string& t = err.Text();
  // Errors that carry only text are matched by part of their message: "read udp: connection reset
  // by peer" is ignored because it contains "connection reset".
  for (const char* s : {"EOF", "use of closed network connection", "closed pipe", "file already closed",
                        "broken pipe", "connection reset", "not connected", "context canceled"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

ConnMetadata ConvertMetadata(const constant::Metadata& m) {
  // The host name wins over the address: Host "example.com" with port 443 gives example.com:443
  // even when DstIP is set. With neither, the host is the text "<nil>", so the result still
  // carries the port.
  HostPort dst = !m.Host.empty()    ? HostPort(m.Host, m.DstPort)
                 : m.DstIP.IsValid() ? HostPort(m.DstIP, m.DstPort)
                                     : HostPort("<nil>", m.DstPort);
  return {std::string(constant::String(m.Type)), HostPort(m.SrcIP, m.SrcPort), std::move(dst)};
}

}  // namespace korvel::listener::sing
