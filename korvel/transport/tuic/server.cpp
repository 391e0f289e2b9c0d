#include "korvel/transport/tuic/server.h"

#include "korvel/common/base/first_of.h"

namespace korvel::tuic {

Result<std::shared_ptr<Server>> Server::NewServer(ServerOption opt, net::PacketConnPtr pc) {
  auto s = std::make_shared<Server>();
  opt.Quic.enableDatagrams = true;
  auto l = quic::Listener::Listen(std::move(pc), opt.Tls, opt.Quic);
  if (!l) return Fail(l.error());
  s->listener_ = *l;
  if (!opt.Users.empty()) {
    auto v = std::make_shared<v5::ServerOption>();
    v->HandleTcp = opt.HandleTcp;
    v->HandleUdp = opt.HandleUdp;
    v->Users = opt.Users;
    v->MaxUdpRelayPacketSize = opt.MaxUdpRelayPacketSize;
    s->v5_ = std::move(v);
  }
  s->opt_ = std::move(opt);
  return s;
}

void Server::Close() { listener_->Close(); }

net::Task<Error> Server::Serve() {
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    runtime::Spawn([](std::shared_ptr<Server> self, quic::QuicConnPtr c) -> net::Task<void> {
      co_await self->handle(std::move(c));
    }(shared_from_this(), *c));
  }
}

namespace {

net::Task<Result<v5::Bytes>> readAll(quic::StreamPtr s, size_t limit) {
  v5::Bytes out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
    if (out.size() > limit) co_return Fail("tuic: command too long for a unidirectional stream");
  }
}

}  // namespace

net::Task<void> Server::handle(quic::QuicConnPtr conn) {
  std::shared_ptr<v5::serverHandler> h5;
  if (v5_) h5 = std::make_shared<v5::serverHandler>(v5_, conn, utils::NewUUIDV4());

  runtime::Spawn([](quic::QuicConnPtr conn, std::shared_ptr<v5::serverHandler> h5) -> net::Task<void> {
    for (;;) {
      auto s = co_await conn->AcceptUniStream();
      if (!s) co_return;
      runtime::Spawn([](quic::StreamPtr s, std::shared_ptr<v5::serverHandler> h5) -> net::Task<void> {
        // One command per unidirectional stream: a Packet is the longest.
        auto data = co_await readAll(s, 65535 + 512);
        s->CancelRead(0);
        if (!data || data->empty()) co_return;
        if ((*data)[0] == v5::VER && h5) co_await h5->HandleUniStream(std::move(*data));
      }(*s, h5));
    }
  }(conn, h5));

  runtime::Spawn([](quic::QuicConnPtr conn, std::shared_ptr<v5::serverHandler> h5) -> net::Task<void> {
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      runtime::Spawn([](quic::QuicConnPtr conn, quic::StreamPtr s,
                        std::shared_ptr<v5::serverHandler> h5) -> net::Task<void> {
        auto sc = NewQuicStreamConn(s, conn->LocalAddr(), conn->RemoteAddr(), nullptr);
        auto bc = net::NewBufferedConn(sc);
        auto peek = co_await bc->Peek(1);
        if (peek.data.empty()) {
          sc->Close();
          co_return;
        }
        // A stream of an unknown version stays as it is until the connection ends.
        if (uint8_t(peek.data[0]) == v5::VER && h5) co_await h5->HandleStream(bc);
      }(conn, *s, h5));
    }
  }(conn, h5));

  runtime::Spawn([](quic::QuicConnPtr conn, std::shared_ptr<v5::serverHandler> h5) -> net::Task<void> {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) co_return;
      if (d->empty()) continue;
      if ((*d)[0] == v5::VER && h5) {
        runtime::Spawn([](std::shared_ptr<v5::serverHandler> h5, v5::Bytes b) -> net::Task<void> {
          co_await h5->HandleMessage(std::move(b));
        }(h5, v5::Bytes(d->begin(), d->end())));
      }
    }
  }(conn, h5));

  // The accept above already waited for the handshake.
  co_await Sleep(opt_.AuthenticationTimeout);
  if (h5 && !h5->AuthOk()) h5->HandleTimeout();
}

}  // namespace korvel::tuic
