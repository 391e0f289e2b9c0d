// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/listener/mieru/mieru.h"

#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::mieru {
namespace {

namespace mr = ::korvel::mieru;

struct unlock {
  net::packet::AsyncMutex& m;
  ~unlock() { m.Unlock(); }
};

// The association's datagrams: the first frame that is no SOCKS5 UDP datagram ends it.
class association final : public net::PacketConn {
 public:
  explicit association(net::ConnPtr s) : s_(std::move(s)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto s = s_;
    auto d = co_await mr::ReadUDPFrame(*s);
    if (!d) co_return Fail(d.error());
    auto pkt = socks5::DecodeUDPPacket(std::span<const uint8_t>(*d));
    if (!pkt) co_return Fail(Errorf("mieru: not a SOCKS5 UDP datagram: %w", pkt.error()));
    auto to = socks5::ToHostPort(pkt->Target);
    if (!to) co_return Fail(Error("mieru: not a SOCKS5 UDP datagram"));
    if (pkt->Payload.size() > b.size()) co_return Fail(Error("short buffer"));
    std::memcpy(b.data(), pkt->Payload.data(), pkt->Payload.size());
    HostPort dst = *to;
    if (dst.IsIP()) dst = HostPort(dst.Addr().Unmap(), dst.Port());
    co_return std::make_pair(pkt->Payload.size(), std::move(dst));
  }
  // A reply addressed from its source.
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& from) override {
    auto a = socks5::ParseAddrToSocksAddr(from.IsIP() ? HostPort(from.Addr().Unmap(), from.Port()) : from);
    if (!a) co_return Fail(Error("mieru UDP response address invalid"));
    auto pkt = socks5::EncodeUDPPacket(*a, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!pkt) co_return Fail(pkt.error());
    auto f = mr::FrameUDPDatagram(*pkt);
    co_await wmu_.Lock();
    unlock g{wmu_};
    auto s = s_;
    auto r = co_await s->Write(std::as_bytes(std::span(f)));
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  net::ConnPtr s_;
  net::packet::AsyncMutex wmu_;
};

}  // namespace

net::Task<void> Handle(net::ConnPtr conn, sing::ListenerHandlerPtr handler, mr::Accepted req,
                       inbound::Additions additions) {
  const socks5::Addr bound = {socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
  auto reply = mr::Socks5Reply(0, bound);
  if (auto w = co_await conn->Write(std::as_bytes(std::span(reply))); !w) {
    conn->Close();
    co_return;
  }
  auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  if (!req.User.empty()) ctx = sing::WithUser(ctx, req.User);
  if (req.Command == mr::Socks5CmdConnect) {
    auto dst = socks5::ToHostPort(req.Target);
    if (!dst) {
      conn->Close();
      co_return;
    }
    HostPort d = *dst;
    if (d.IsIP()) d = HostPort(d.Addr().Unmap(), d.Port());
    sing::ConnMetadata m{"mieru", conn->RemoteAddr(), std::move(d)};
    if (auto e = co_await handler->NewConnection(ctx, conn, std::move(m))) handler->NewError(ctx, e);
    co_return;
  }
  if (req.Command == mr::Socks5CmdUDPAssociate) {
    auto pc = std::make_shared<association>(conn);
    sing::ConnMetadata m{"mieru", conn->RemoteAddr(), HostPort()};
    (void)co_await handler->NewPacketConnection(ctx, std::move(pc), std::move(m));
    conn->Close();
    co_return;
  }
  conn->Close();
}

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(mr::ServerConfig cfg, constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto l = std::make_shared<Listener>(Private{});
  if (auto e = l->server_.Store(std::move(cfg))) return Fail(Errorf("failed to store mieru server config: %w", e));
  l->additions_ = additions;
  sing::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::MIERU;
  hc.Additions = std::move(additions);
  l->handler_ = sing::NewListenerHandler(std::move(hc));
  return l;
}

Error Listener::Listen() {
  std::lock_guard lk(mu_);
  if (server_.IsRunning()) return {};
  if (auto e = server_.Start()) return Errorf("failed to start mieru server: %w", e);
  // The task holds the listener until the server stops: Close ends the pending accept.
  runtime::Spawn([](ListenerPtr me) -> net::Task<void> {
    for (;;) {
      auto a = co_await me->server_.Accept();
      if (!a) {
        if (!me->server_.IsRunning()) co_return;
        continue;
      }
      auto conn = a->Conn;
      runtime::Spawn(Handle(std::move(conn), me->handler_, std::move(*a), me->additions_));
    }
  }(shared_from_this()));
  return {};
}

Error Listener::Close() {
  std::lock_guard lk(mu_);
  if (server_.IsRunning()) return server_.Stop();
  return {};
}

}  // namespace korvel::listener::mieru
