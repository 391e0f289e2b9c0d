/*
 * Carries proxied streams and UDP associations over one shared QUIC connection, dialed on first
 * use and again after it ends. DialContext and ListenPacket both start in getQuicConn, which also
 * spawns the coroutines that authenticate, watch for the connection's end and route incoming
 * packets by association id into the pipes kept in state. An open stream or association holds one
 * count in openStreams until release gives it back. Errors come back through deferQuicConn, which
 * decides whether forceClose drops the connection and its pipes. After Close, teardown waits for
 * the count to reach zero.
 */
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/log/log.h"
#include "korvel/transport/tuic/v5/v5.h"

namespace korvel::tuic::v5 {

// Shared separately from the Client, so that a delayed release or a packet connection's close
// callback can still use it once the Client is gone. mu is not held across any co_await; dialing
// serializes the slow part instead.
struct Client::state {
  std::mutex mu;  // conn, inputs
  quic::QuicConnPtr conn;
  // Write ends by association id; the read end belongs to the packet connection that ListenPacket
  // builds.
  std::map<uint16_t, std::shared_ptr<net::deadline::PipeEnd>> inputs;
  Chan<bool> dialing{1};  // held through a dial: concurrent callers wait for it
  std::atomic<int64_t> openStreams{0};
  std::atomic<bool> closed{false};
};

namespace {

// A timeout alone is enough to drop a connection; after other errors deferQuicConn drops it only
// if it has really ended.
bool networkError(const Error& e) { return e && e.Timeout(); }

}  // namespace

Client::Client(Private, ClientOption opt, bool udp, DialFunc dial)
    : opt_(std::move(opt)), udp_(udp), st_(std::make_shared<state>()) {
  dial_ = std::move(dial);
}

// The client has to be owned by a shared_ptr, because its methods call weak_from_this and
// shared_from_this.
ClientPtr NewClient(ClientOption opt, bool udp, DialFunc dial) {
  auto c = std::make_shared<Client>(Client::Private{}, std::move(opt), udp, std::move(dial));
  log::Debugln("New TuicV5 Client at %p", static_cast<const void*>(c.get()));
  return c;
}

Client::~Client() {
  log::Debugln("Close TuicV5 Client at %p", static_cast<const void*>(this));
  forceClose(nullptr, ErrClientClosed());
}

// A null c stands for the connection in use. The fields are detached under mu and closed after it
// is released, so neither CloseWithError nor a pipe's Close runs with the lock held. A second call
// with null finds no connection and an empty map, and does nothing.
void Client::forceClose(quic::QuicConnPtr c, const Error& err) {
  std::map<uint16_t, std::shared_ptr<net::deadline::PipeEnd>> inputs;
  {
    std::lock_guard lk(st_->mu);
    if (!c) c = st_->conn;
    if (c && c == st_->conn) st_->conn = nullptr;
    inputs.swap(st_->inputs);
  }
  if (c) c->CloseWithError(0xFFFFFFF0, err ? err.Text() : "");
  for (auto& [id, w] : inputs) w->Close();
}

// Also called with an empty error after successful packet writes, which is a chance to notice an
// ended connection. Conn() and forceClose lock mu, so a caller must not hold it.
void Client::deferQuicConn(const quic::QuicConnPtr& c, const Error& err) {
  if (networkError(err)) return forceClose(c, err);
  // An ended connection is dropped while it is still the one in use.
  if (c && c->Err() && Conn() == c) forceClose(c, err);
}

namespace {

// Runs detached from the dial, so conn and opt are taken by value and live in the coroutine frame.
// A failure here only ends the coroutine; requests do not wait for it.
net::Task<void> sendAuthentication(quic::QuicConnPtr conn, ClientOption opt) {
  // On a 0-RTT connection the exporter is known only once the handshake is complete.
  if (co_await conn->HandshakeDone()) co_return;
  auto s = conn->OpenUniStream();
  if (!s) co_return;
  auto tok = GenToken(*conn, opt.Uuid, opt.Password);
  if (!tok) {
    (*s)->Close();
    co_return;
  }
  Authenticate a;
  a.UUID = opt.Uuid.bytes;
  a.TOKEN = *tok;
  Bytes b;
  a.WriteTo(b);
  co_await (*s)->Write(std::as_bytes(std::span(b)));
  (*s)->Close();
}

// Hands a received Packet's bytes to its association's reader; dropped when the association is gone.
net::Task<void> deliver(std::shared_ptr<net::deadline::PipeEnd> w, Bytes b) {
  co_await w->Write(std::as_bytes(std::span(b)));
}

}  // namespace

net::Task<Result<quic::QuicConnPtr>> Client::getQuicConn(ContextPtr ctx) {
  auto st = st_;
  // The channel has one slot, so this Send is the lock and the guard's TryRecv the unlock on every
  // return path. Callers that waited then find the fresh connection in the check below instead of
  // dialing again.
  co_await st->dialing.Send(true);
  struct unlock {
    std::shared_ptr<state> st;
    ~unlock() { st->dialing.TryRecv(); }
  } guard{st};
  quic::QuicConnPtr ended;
  {
    std::lock_guard lk(st->mu);
    if (st->conn && !st->conn->Err()) co_return st->conn;
    ended = st->conn;
  }
  // forceClose locks mu itself, hence the copy taken above and the closed scope.
  if (ended) forceClose(ended, ended->Err());
  auto c = co_await dial_(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  // However the connection ends (the server's close, a reset, an idle time-out), the next request dials anew
  // and the associations on it end.
  runtime::Spawn([](quic::QuicConnPtr conn, std::weak_ptr<Client> self) -> net::Task<void> {
    co_await conn->Done();
    if (auto c = self.lock()) c->deferQuicConn(conn, conn->Err());
  }(conn, weak_from_this()));
  runtime::Spawn(sendAuthentication(conn, opt_));
  std::weak_ptr<state> weak = st;
  bool udp = udp_;
  UdpRelayMode mode = opt_.UdpRelayMode;
  // Looks the pipe up anew for each packet, since associations come and go during the connection's
  // life. The weak pointer keeps the receive loops from holding state alive.
  auto inputFor = [weak](uint16_t id) -> std::shared_ptr<net::deadline::PipeEnd> {
    auto s = weak.lock();
    if (!s) return nullptr;
    std::lock_guard lk(s->mu);
    auto it = s->inputs.find(id);
    return it == s->inputs.end() ? nullptr : it->second;
  };
  if (udp && mode == UdpRelayModeQuic) {
    runtime::Spawn([](quic::QuicConnPtr conn, auto inputFor) -> net::Task<void> {
      for (;;) {
        auto s = co_await conn->AcceptUniStream();
        if (!s) co_return;
        // One coroutine per stream, so a slow stream does not hold up accepting the next one.
        runtime::Spawn([](quic::StreamPtr s, auto inputFor) -> net::Task<void> {
          auto p = co_await ReadPacketFrom(*s);
          s->CancelRead(0);
          if (!p) co_return;
          if (auto w = inputFor(p->ASSOC_ID)) {
            Bytes b;
            p->WriteTo(b);
            co_await deliver(w, std::move(b));
          }
        }(*s, inputFor));
      }
    }(conn, inputFor));
  }
  // Runs in every mode: when native delivery is off, datagrams are still taken from the connection
  // and discarded. The size test must come before b[1] is read.
  runtime::Spawn([](quic::QuicConnPtr conn, auto inputFor, bool deliverNative) -> net::Task<void> {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) co_return;
      Bytes b(d->begin(), d->end());
      if (b.size() < 2 || b[1] != PacketType || !deliverNative) continue;
      BufferedReader r(b);
      auto p = ReadPacket(r);
      if (!p) continue;
      // The parse above serves only to find ASSOC_ID and reject malformed input. The raw bytes go
      // into the pipe and are parsed again by the packet connection's reader.
      if (auto w = inputFor(p->ASSOC_ID)) runtime::Spawn(deliver(w, std::move(b)));
    }
  }(conn, inputFor, udp && mode == UdpRelayModeNative));
  {
    std::lock_guard lk(st->mu);
    st->conn = conn;
  }
  st->openStreams.store(0);
  co_return conn;
}

// Gives the count back five seconds late, so the connection outlives its last stream for that time
// even after Close. fetch_sub returns the old value: an old value of 1 means this was the last
// one.
void Client::release(quic::QuicConnPtr c) {
  std::weak_ptr<Client> self = weak_from_this();
  auto st = st_;
  runtime::Spawn([](std::weak_ptr<Client> self, std::shared_ptr<state> st, quic::QuicConnPtr c) -> net::Task<void> {
    co_await Sleep(std::chrono::seconds(5));
    if (st->openStreams.fetch_sub(1) - 1 == 0 && st->closed.load()) {
      if (auto s = self.lock()) s->forceClose(c, ErrClientClosed());
    }
  }(self, st, std::move(c)));
}

// Wraps the error only if the peer itself closed the connection with the authentication failure
// code; a local close or any other code leaves err as it is.
Error RefusedOr(const quic::QuicConnPtr& conn, Error err) {
  auto info = conn->Info();
  if (info.remote && info.kind == quic::CloseInfo::Kind::Application && info.code == kAuthenticationFailed)
    return dialer::NoEntryRetry(std::move(err));
  return err;
}

net::Task<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  auto c = co_await getQuicConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  // The count is taken first and undone on refusal, so concurrent callers cannot slip past the
  // limit together. With MaxOpenStreams at 100, the call that brings the count to 100 is refused
  // and 99 stay possible.
  if (st_->openStreams.fetch_add(1) + 1 >= opt_.MaxOpenStreams) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(ErrTooManyOpenStreams());
  }
  auto addr = NewAddress(m);
  if (!addr) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(addr.error());
  }
  Bytes b;
  Connect{{VER, ConnectType}, std::move(*addr)}.WriteTo(b);
  auto s = conn->OpenStream();
  if (!s) {
    st_->openStreams.fetch_sub(1);
    deferQuicConn(conn, s.error());
    co_return Fail(RefusedOr(conn, s.error()));
  }
  std::weak_ptr<Client> self = weak_from_this();
  // From here on the count is returned through this callback, so the failed write below closes sc
  // and does not subtract by itself.
  auto sc = NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), [self, conn] {
    if (auto c = self.lock()) c->release(conn);
  });
  auto w = co_await sc->Write(std::as_bytes(std::span(b)));
  if (!w) {
    sc->Close();
    deferQuicConn(conn, w.error());
    co_return Fail(RefusedOr(conn, w.error()));
  }
  co_return net::NewRefConn(sc, shared_from_this());
}

net::Task<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx, const constant::Metadata&) {
  auto c = co_await getQuicConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  if (st_->openStreams.fetch_add(1) + 1 >= opt_.MaxOpenStreams) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(ErrTooManyOpenStreams());
  }
  auto [rd, wr] = net::deadline::Pipe();
  auto& rng = ThreadEngine<std::mt19937>();
  uint16_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    // emplace fails on an id already in use and the loop draws again, so a live association is
    // never overwritten. Ids range from 0 to 65534.
    for (;;) {
      id = uint16_t(std::uniform_int_distribution<int>(0, 65534)(rng));
      if (st_->inputs.emplace(id, wr).second) break;
    }
  }
  std::weak_ptr<Client> self = weak_from_this();
  auto st = st_;
  quicStreamPacketConn::Options o;
  o.connId = id;
  o.quicConn = NewQuicSession(conn);
  o.inputConn = net::NewBufferedConn(rd);
  o.udpRelayMode = opt_.UdpRelayMode;
  o.maxUdpRelayPacketSize = opt_.MaxUdpRelayPacketSize;
  o.deferQuicConnFn = [self, conn](const Error& e) {
    if (auto s = self.lock()) s->deferQuicConn(conn, e);
  };
  // Holds state strongly, so the id is erased even when the client is already gone; only the
  // count's release needs the client.
  o.closeDeferFn = [self, st, id, conn] {
    {
      std::lock_guard lk(st->mu);
      st->inputs.erase(id);
    }
    if (auto s = self.lock()) s->release(conn);
  };
  auto pc = std::make_shared<quicStreamPacketConn>(std::move(o));
  co_return net::packet::NewRefPacketConn(pc, shared_from_this());
}

int64_t Client::OpenStreams() const { return st_->openStreams.load(); }

quic::QuicConnPtr Client::Conn() const {
  std::lock_guard lk(st_->mu);
  return st_->conn;
}

void Client::Close() {
  // The flag is set before the count is read, while release lowers the count before it reads the
  // flag. Whichever runs first, at least one of the two sees both conditions and closes the
  // connection.
  st_->closed.store(true);
  if (st_->openStreams.load() == 0) forceClose(nullptr, ErrClientClosed());
}

}  // namespace korvel::tuic::v5
