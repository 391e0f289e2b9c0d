/*
 * Accepts Sudoku connections on a TCP port and turns each into tunnel traffic. A connection first
 * passes the HTTP mask server, then the Sudoku handshake, and then the session header decides
 * whether it carries one TCP stream, many multiplexed streams or UDP datagrams. With a fallback
 * address configured, a connection with a rejected mask or a suspicious handshake is relayed there
 * instead. New sets up the configuration, handler and mask server before it starts the accept
 * loop, and the connection coroutines afterwards only read them.
 */
#include "korvel/listener/sudoku/sudoku.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/listener/tunnel/tunnel.h"
#include "korvel/log/log.h"
#include "korvel/transport/socks5/socks5.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/session.h"

namespace korvel::listener::sudoku {
namespace {

namespace sd = ::korvel::sudoku;
namespace asio = boost::asio;

constexpr std::string_view kDefaultName = "DEFAULT-SUDOKU";

// Strips blanks at both ends and keeps those inside: " /a b\r\n" becomes "/a b". Text made only of
// blanks becomes empty, so a blank fallback counts as none.
std::string sudokuTrim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One datagram of a UDP-over-TCP session. Its source text is the session's own id, so the tunnel keeps every
// session apart, also several from one client address.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(sd::Bytes payload, sd::UoTPacketConnPtr writer, HostPort rAddr)
      : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(rAddr)) {}

  // constant::UDPPacket
  std::span<const std::byte> Data() const override {
    std::lock_guard lk(mu_);
    return std::as_bytes(std::span(payload_));
  }
  // Empties the payload that Data points into, so a caller must be done with that view first. The
  // writer stays, so WriteBack works after a drop.
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
  }
  HostPort LocalAddr() const override { return rAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    auto w = writer_;
    co_return co_await w->WriteTo(b, addr);
  }

 private:
  mutable std::mutex mu_;
  sd::Bytes payload_;
  sd::UoTPacketConnPtr writer_;
  HostPort rAddr_;
};

// The kernel interrupts a connection's first read with a read deadline (its early peek). The record and Sudoku
// layers would lose their place in the stream if a read stopped inside them, and streams of a multiplex session
// ignore deadlines: the wrapper gives both deadlines that stop the caller's wait without cutting a read short.
net::ConnPtr withDeadlines(net::ConnPtr c) { return net::NewDeadlineConn(std::move(c)); }

// Waits out a failure streak so that a lasting fault (out of descriptors) does not spin the loop.
net::Task<void> pause(int failures) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(tunnel::RetryPause(failures));
  // as_tuple returns a timer error as a value instead of throwing it, so an interrupted wait can't
  // end the accept loop with an exception.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Listener::~Listener() { Close(); }

std::string Listener::Address() const { return listener_ ? listener_->Addr().String() : std::string(); }

Error Listener::Close() {
  // Set before the listener closes, so that the accept loop, woken by the failing Accept, finds
  // the flag and stops. Connections already accepted are left running. The destructor calls this
  // again, so it has to bear a second call.
  closed_.store(true);
  return listener_ ? listener_->Close() : Error();
}

Result<ListenerPtr> New(const config::SudokuServer& cfg, constant::TunnelPtr tunnel, inbound::Additions additions) {
  // The defaults apply only as a pair: a caller that passes any addition gets neither of them.
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SUDOKU;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));

  // The port is opened before the tables are built, so each later failure has to close it before
  // returning.
  auto ln = inbound::Listen("tcp", cfg.Listen);
  if (!ln) return Fail(ln.error());
  auto tableType = sd::NormalizeTableType(cfg.TableType);
  if (!tableType) {
    (*ln)->Close();
    return Fail(tableType.error());
  }
  auto [padMin, padMax] = sd::ResolvePadding(cfg.PaddingMin, cfg.PaddingMax, 10, 30);
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(cfg.Key), *tableType, cfg.CustomTable,
                                                      cfg.CustomTables);
  if (!tables) {
    (*ln)->Close();
    return Fail(tables.error());
  }
  // One configuration object serves every connection. It must not change once the loop runs, as
  // handleConn passes it on without a lock; the mask server can supply a different one for a
  // single connection.
  auto pc = std::make_shared<sd::ProtocolConfig>();
  pc->Key = cfg.Key;
  pc->AEADMethod = cfg.AEADMethod.empty() ? "chacha20-poly1305" : cfg.AEADMethod;
  pc->PaddingMin = padMin;
  pc->PaddingMax = padMax;
  pc->EnablePureDownlink = sd::DerefBool(cfg.EnablePureDownlink, true);
  pc->HandshakeTimeoutSeconds = sd::DerefInt(cfg.HandshakeTimeoutSecond, 5);
  pc->DisableHTTPMask = cfg.DisableHTTPMask;
  pc->HTTPMaskMode = cfg.HTTPMaskMode;
  pc->HTTPMaskPathRoot = sudokuTrim(cfg.PathRoot);
  // A single table goes into Table, and any other number goes into Tables as a list, so only one
  // of the two is filled here.
  if (tables->size() == 1) pc->Table = tables->front();
  else pc->Tables = std::move(*tables);

  auto l = std::make_shared<Listener>(Listener::Private{});
  l->listener_ = std::move(*ln);
  l->addr_ = cfg.Listen;
  l->protoConf_ = pc;
  l->fallback_ = sudokuTrim(cfg.Fallback);
  l->tunnelSrv_ = l->fallback_.empty() ? sd::NewHTTPMaskTunnelServer(pc) : sd::NewHTTPMaskTunnelServerWithFallback(pc);
  l->handler_ = std::move(handler);
  l->tunnel_ = std::move(tunnel);
  // Started last, because a connection may arrive at once and its coroutine uses the fields set
  // above.
  runtime::Spawn(l->acceptLoop(std::move(additions)));
  return l;
}

net::Task<void> Listener::acceptLoop(inbound::Additions additions) {
  // A weak reference, so that waiting in Accept doesn't keep the listener alive. Running
  // connections do hold it, so while any remain, only an explicit Close stops the accepting.
  std::weak_ptr<Listener> weak = shared_from_this();
  // A copy of its own, since the Listener and its member may be gone while Accept is waiting.
  auto ln = listener_;
  int failures = 0;
  for (;;) {
    auto c = co_await ln->Accept();
    auto self = weak.lock();
    // self is tested first: without it the object is destroyed and closed_ must not be read. A
    // connection that arrived in the meantime is closed, not served.
    if (!self || closed_.load()) {
      if (c) (*c)->Close();
      co_return;
    }
    if (!c) {
      co_await pause(++failures);
      continue;
    }
    // Only consecutive failures lengthen the streak: after three failures and one success, the
    // next failure calls pause with 1 again.
    failures = 0;
    runtime::Spawn(self->handleConn(std::move(*c), additions));
  }
}

// Replays to the fallback what the handshake already consumed, then relays both directions. If 120
// bytes were recorded, the fallback gets those 120 first and then whatever raw still delivers.
// Without a recording it relays straight away.
net::Task<void> relayToFallback(std::shared_ptr<sd::recordingSource> rec, net::ConnPtr raw, net::ConnPtr fallback) {
  if (rec) {
    auto recorded = rec->GetBufferedAndRecorded();
    if (!recorded.empty()) {
      // The limit covers only the replay, so a fallback that doesn't read can't hold the
      // connection forever. It is lifted below, or it would break the relay after three seconds.
      fallback->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(3));
      if (co_await net::WriteFull(*fallback, std::span<const uint8_t>(recorded))) {
        fallback->Close();
        raw->Close();
        co_return;
      }
      fallback->SetWriteDeadline(net::Deadline());
    }
  }
  co_await net::Relay(std::move(raw), std::move(fallback));
}

net::Task<void> Listener::handleConn(net::ConnPtr conn, inbound::Additions additions) {
  auto self = shared_from_this();
  const HostPort remote = conn->RemoteAddr();
  log::Debugln("[Sudoku] accepted %s", remote.String());
  // work is the stream the protocol runs on, conn the accepted socket. They are the same until the
  // mask server supplies a wrapper, and from then on reads must go through work.
  net::ConnPtr work = conn;
  sd::ProtocolConfigPtr cfg = protoConf_;
  if (tunnelSrv_) {
    auto srv = tunnelSrv_;
    auto w = co_await srv->WrapConn(conn);
    if (w.err) {
      conn->Close();
      co_return;
    }
    // The mask server has dealt with the connection itself, so it must not be closed or read here.
    if (w.handled) co_return;
    if (w.conn) work = std::move(w.conn);
    if (w.cfg) cfg = std::move(w.cfg);
  }
  // Closes the socket a second time only if work is a different object.
  auto closeBoth = [&] {
    work->Close();
    if (work != conn) conn->Close();
  };

  if (!fallback_.empty()) {
    // The cast gives null when work is another kind of connection, and the handshake then goes
    // ahead. Without a fallback this check is skipped, and a rejected mask reaches the handshake
    // too.
    auto* pb = dynamic_cast<sd::httpmask::preBufferedConn*>(work.get());
    if (pb && pb->IsHTTPMaskRejected()) {
      auto fb = inner::HandleTcp(tunnel_, fallback_);
      if (!fb) {
        closeBoth();
        co_return;
      }
      co_await net::Relay(work, std::move(*fb));
      co_return;
    }
  }

  auto hs = co_await sd::ServerHandshake(work, cfg.get());
  if (!hs) {
    const auto& se = hs.error();
    if (se.Suspicious() && se.Conn) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %v", remote.String(), se.Err);
      if (!fallback_.empty()) {
        // If the fallback can't be reached, control falls through to closeBoth, the same end as
        // for a suspicious connection with no fallback.
        if (auto fb = inner::HandleTcp(tunnel_, fallback_)) {
          // The connection worked on, not the accepted one: a tunnel server's replaying wrapper may still hold
          // bytes the handshake never read, which the fallback must get after the recorded ones.
          co_await relayToFallback(se.Conn, work, std::move(*fb));
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %v", remote.String(), se.Err);
    }
    closeBoth();
    co_return;
  }

  auto sess = co_await sd::ReadServerSession(hs->Conn, &hs->Meta);
  if (!sess) {
    log::Warnln("[Sudoku] read session failed from %s: %v", remote.String(), sess.error());
    hs->Conn->Close();
    // hs->Conn takes the place of work here, and the accepted socket is closed separately only
    // when a wrapper was in use.
    if (work != conn) conn->Close();
    co_return;
  }
  switch (sess->Type) {
    case sd::SessionTypeUoT:
      co_await handleUoTSession(sess->Conn, std::move(additions));
      co_return;
    case sd::SessionTypeMultiplex:
      co_await handleMultiplex(sess->Conn, std::move(additions));
      co_return;
    // A session type that isn't known is treated as a TCP stream, so its target must still parse
    // or the session is closed.
    case sd::SessionTypeTCP:
    default: {
      auto target = socks5::ParseAddr(sess->Target);
      if (!target || target->empty()) {
        log::Warnln("[Sudoku] invalid target from %s: %q", remote.String(), sess->Target);
        sess->Conn->Close();
        co_return;
      }
      auto h = handler_;
      co_await h->HandleSocket(*target, withDeadlines(sess->Conn), std::move(additions));
      co_return;
    }
  }
}

net::Task<void> Listener::handleMultiplex(net::ConnPtr conn, inbound::Additions additions) {
  auto srv = sd::AcceptMultiplexServer(conn);
  if (!srv) {
    conn->Close();
    co_return;
  }
  auto server = *srv;
  auto h = handler_;
  // Each stream runs in its own coroutine, so a slow one doesn't hold up the next accept. A bad
  // target costs only its stream, while a failed accept ends the loop and closes the session.
  for (;;) {
    auto st = co_await server->AcceptTCP();
    if (!st) break;
    auto target = socks5::ParseAddr(st->target);
    if (!target || target->empty()) {
      st->conn->Close();
      continue;
    }
    // The lambda captures nothing and takes everything as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary closure and be gone once this
    // statement ends.
    runtime::Spawn([](sing::ListenerHandlerPtr h, socks5::Addr t, net::ConnPtr c,
                      inbound::Additions a) -> net::Task<void> {
      co_await h->HandleSocket(t, std::move(c), std::move(a));
    }(h, std::move(*target), withDeadlines(std::move(st->conn)), additions));
  }
  server->Close();
}

net::Task<void> Listener::handleUoTSession(net::ConnPtr conn, inbound::Additions additions) {
  auto pc = sd::NewUoTPacketConn(conn);
  const HostPort remote = conn->RemoteAddr();
  // A fresh random id takes the place of the client's IP, combined with its real port. Two
  // sessions from one client therefore never share a source, and replies go back through the right
  // one.
  const HostPort rAddr(utils::NewUUIDV4().String(), remote.Port());
  auto tunnel = tunnel_;
  Error err;
  for (;;) {
    auto d = co_await sd::ReadDatagram(*conn);
    if (!d) {
      err = d.error();
      break;
    }
    auto target = socks5::ParseAddr(d->addr);
    if (!target || target->empty()) {
      log::Debugln("[Sudoku][UoT] drop invalid target: %s", d->addr);
      // Only this datagram is lost. Each one carries its own target, so the session can go on with
      // the next.
      continue;
    }
    // All packets of the session share the one writer pc, so their replies return over the same
    // connection.
    auto p = std::make_shared<uotPacket>(std::move(d->payload), pc, rAddr);
    auto m = inbound::NewPacket(*target, *p, constant::Type::SUDOKU, additions);
    // The record shows the client; the source text stays the session's id.
    inbound::WithSrcAddr(remote)(*m);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  // End of stream is the normal way for a session to finish, so only other errors are logged.
  if (!err.Is(ErrEOF())) log::Debugln("[Sudoku][UoT] session closed: %v", err);
  conn->Close();
}

}  // namespace korvel::listener::sudoku
