/*
 * Accepts QUIC connections and runs a version 4 and a version 5 handler side by side on each.
 * NewServer prepares the options per version, Serve accepts connections and starts a task for
 * each, and ServeSession runs three receive loops beside the authentication timer. The loops and
 * the timer share the two handlers, which live until the last task holding them ends.
 */
#include "korvel/transport/tuic/server.h"

#include "korvel/common/base/first_of.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::tuic {

Result<std::shared_ptr<Server>> Server::NewServer(ServerOption opt, net::PacketConnPtr pc) {
  auto s = std::make_shared<Server>();
  // Set before Listen whatever the caller configured, because ServeSession receives datagrams on
  // every connection.
  opt.Quic.enableDatagrams = true;
  auto l = quic::Listener::Listen(std::move(pc), opt.Tls, opt.Quic);
  if (!l) return Fail(l.error());
  s->listener_ = *l;
  // Without users v5_ stays null, and without tokens v4_ does; ServeSession then creates no
  // handler for that version.
  if (!opt.Users.empty()) {
    auto v = std::make_shared<v5::ServerOption>();
    v->HandleTcp = opt.HandleTcp;
    v->HandleUdp = opt.HandleUdp;
    v->Users = opt.Users;
    v->MaxUdpRelayPacketSize = opt.MaxUdpRelayPacketSize;
    s->v5_ = std::move(v);
  }
  if (!opt.Tokens.empty()) {
    auto v = std::make_shared<v4::ServerOption>();
    v->HandleTcp = opt.HandleTcp;
    v->HandleUdp = opt.HandleUdp;
    v->Tokens = opt.Tokens;
    v->MaxUdpRelayPacketSize = opt.MaxUdpRelayPacketSize;
    s->v4_ = std::move(v);
  }
  // Moved last, since the blocks above still copy fields out of opt.
  s->opt_ = std::move(opt);
  return s;
}

void Server::Close() { listener_->Close(); }

net::Task<Error> Server::Serve() {
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    common::SetCongestionController(*c, opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
    // The server and the connection are parameters, not captures: the lambda object is gone after
    // this statement, while parameters are kept in the coroutine's own frame.
    runtime::Spawn([](std::shared_ptr<Server> self, quic::QuicConnPtr c) -> net::Task<void> {
      co_await self->handle(std::move(c));
    }(shared_from_this(), *c));
  }
}

namespace {

net::Task<Result<v5::Bytes>> readAll(net::Conn& s, size_t limit) {
  v5::Bytes out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r) {
      // The end of the stream marks the end of the command, so here it is success.
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
    // Checked after appending, so out can pass the limit by at most one 4096-byte read before the
    // failure.
    if (out.size() > limit) co_return Fail("tuic: command too long for a unidirectional stream");
  }
}

}  // namespace

net::Task<void> Server::handle(quic::QuicConnPtr conn) {
  co_await ServeSession(NewQuicSession(std::move(conn)), v4_, v5_, opt_.AuthenticationTimeout);
}

net::Task<void> ServeSession(QuicSessionPtr conn, std::shared_ptr<const v4::ServerOption> v4opt,
                             std::shared_ptr<const v5::ServerOption> v5opt, std::chrono::milliseconds authTimeout) {
  // One random id names the connection to both version handlers.
  utils::UUID id = utils::NewUUIDV4();
  std::shared_ptr<v4::serverHandler> h4;
  std::shared_ptr<v5::serverHandler> h5;
  if (v4opt) h4 = std::make_shared<v4::serverHandler>(v4opt, conn, id);
  if (v5opt) h5 = std::make_shared<v5::serverHandler>(v5opt, conn, id);
  struct handlers {
    std::shared_ptr<v4::serverHandler> h4;
    std::shared_ptr<v5::serverHandler> h5;
  };
  // Each task takes its own copy, so the handlers outlive this function if a stream is still being
  // served.
  handlers hs{h4, h5};

  runtime::Spawn([](QuicSessionPtr conn, auto hs) -> net::Task<void> {
    for (;;) {
      auto s = co_await conn->AcceptUniStream();
      if (!s) co_return;
      runtime::Spawn([](net::ConnPtr s, auto hs) -> net::Task<void> {
        // One command per unidirectional stream: a Packet is the longest.
        auto data = co_await readAll(*s, 65535 + 512);
        s->Close();
        if (!data || data->empty()) co_return;
        if ((*data)[0] == v5::VER && hs.h5) co_await hs.h5->HandleUniStream(std::move(*data));
        else if ((*data)[0] == v4::VER && hs.h4) co_await hs.h4->HandleUniStream(std::move(*data));
      }(*s, hs));
    }
  }(conn, hs));

  runtime::Spawn([](QuicSessionPtr conn, auto hs) -> net::Task<void> {
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      runtime::Spawn([](net::ConnPtr sc, auto hs) -> net::Task<void> {
        // Peek leaves the version byte in the buffer, so the handler given bc still reads the
        // stream from its first byte.
        auto bc = net::NewBufferedConn(sc);
        auto peek = co_await bc->Peek(1);
        if (peek.data.empty()) {
          sc->Close();
          co_return;
        }
        // A stream of an unknown version stays as it is until the connection ends.
        uint8_t ver = uint8_t(peek.data[0]);
        if (ver == v5::VER && hs.h5) co_await hs.h5->HandleStream(bc);
        else if (ver == v4::VER && hs.h4) co_await hs.h4->HandleStream(bc);
      }(*s, hs));
    }
  }(conn, hs));

  runtime::Spawn([](QuicSessionPtr conn, auto hs) -> net::Task<void> {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) co_return;
      // An empty datagram has no version byte to read; it is skipped and the loop goes on.
      if (d->empty()) continue;
      uint8_t ver = (*d)[0];
      // Datagrams without a matching handler are dropped before a task is spawned. That is why the
      // task below can take anything other than version 5 as version 4.
      if ((ver == v5::VER && hs.h5) || (ver == v4::VER && hs.h4)) {
        runtime::Spawn([](auto hs, v5::Bytes b) -> net::Task<void> {
          if (b[0] == v5::VER) co_await hs.h5->HandleMessage(std::move(b));
          else co_await hs.h4->HandleMessage(std::move(b));
        }(hs, std::move(*d)));
      }
    }
  }(conn, hs));

  // An early connection is accepted before its handshake completes; the time allowed starts after it.
  if (!co_await conn->HandshakeDone()) {
    co_await Sleep(authTimeout);
    // One authenticated version is enough. The check comes once, after the full authTimeout, and
    // if neither has succeeded both handlers are told.
    if (!(h4 && h4->AuthOk()) && !(h5 && h5->AuthOk())) {
      if (h4) h4->HandleTimeout();
      if (h5) h5->HandleTimeout();
    }
  }
  // Streams and packets of a version that never authenticated (early ones of a failed handshake, or the other
  // version's beside an authenticated one) would wait for ever.
  co_await conn->Done();
  if (h4) h4->HandleConnectionEnd();
  if (h5) h5->HandleConnectionEnd();
}

}  // namespace korvel::tuic
