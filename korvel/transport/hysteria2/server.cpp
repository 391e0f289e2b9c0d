/*
 * Accepts QUIC connections and runs HTTP/3 on each, with proxy streams and UDP messages beside it.
 * Serve gives each connection to handleConn, which makes one connState that the HTTP handler, the
 * claimed-stream callback and the datagram callback share. handleRequest marks that state as
 * authenticated; until then the callbacks refuse streams and drop datagrams. An admitted stream
 * goes through handleStream to HandleTCP, while a datagram goes through onDatagram into the queue
 * of its serverUDPSession, which HandleUDP reads. MultiPacketConn sits below QUIC and merges
 * several sockets into one when the server has a set of ports.
 */
#include "korvel/transport/hysteria2/server.h"

#include <openssl/crypto.h>

#include <charconv>
#include <random>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/hysteria/congestion/brutal.h"

namespace korvel::hysteria2 {

namespace {


// Declared ahead because connState and its sessions refer to each other.
class serverUDPSession;

// What one QUIC connection has shown: whether and as whom it authenticated, its UDP sessions.
struct connState {
  quic::QuicConnPtr q;
  std::shared_ptr<const ServerConfig> cfg;
  // Guards authed, user and udp. q and cfg need no lock: handleConn sets them before anything else
  // sees the state.
  std::mutex mu;
  bool authed = false;
  std::string user;
  // Each session holds a shared_ptr back to this state, so an entry is a reference cycle until the
  // session's Close erases it or handleConn swaps the map out.
  std::map<uint32_t, std::shared_ptr<serverUDPSession>> udp;
};

class serverUDPSession final : public net::PacketConn {
 public:
  serverUDPSession(std::shared_ptr<connState> c, uint32_t id) : c_(std::move(c)), id_(id) {}
  // Feed returns a message only when it is whole, so ReadFrom never sees a lone fragment. The
  // result of TrySend is ignored: a message the queue does not take is lost, as UDP allows, and
  // the connection's datagram callback is not held up.
  void deliver(UDPMessage m) {
    std::lock_guard lk(mu_);
    if (auto whole = defrag_.Feed(std::move(m))) queue_.TrySend(std::move(*whole));
  }
  // Ends with a time-out once the session has been idle for the configured time.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto dl = readDeadline_.load();
      // The idle limit is counted anew on each pass, so a received message restarts it, even one
      // that is skipped below. A default-constructed deadline means none is set, and then the idle
      // limit alone counts.
      auto idle = net::Clock::now() + c_->cfg->UDPIdleTimeout;
      auto until = dl == net::Deadline() ? idle : std::min(dl, idle);
      auto now = net::Clock::now();
      if (until <= now) co_return Fail(ErrTimeout());
      auto r = co_await FirstOf(queue_.Recv(), Sleep(until - now));
      if (r.index() == 1) co_return Fail(ErrTimeout());
      auto m = std::move(std::get<0>(r));
      if (!m) co_return Fail(ErrNetClosing());
      auto to = HostPort::Parse(m->Addr);
      // A message with an unreadable address or too much data for buf is skipped; it is neither
      // cut short nor allowed to end the session.
      if (!to || m->Data.size() > buf.size()) continue;
      std::memcpy(buf.data(), m->Data.data(), m->Data.size());
      co_return std::make_pair(m->Data.size(), *to);
    }
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& from) override {
    if (closed_.load()) co_return Fail(ErrNetClosing());
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = from.String();
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    m.Data.assign(p, p + buf.size());
    // The whole message, header included, must fit the smaller of the connection's datagram size
    // and the configured MTU. With a limit of 1197, a 20-byte header and 1000 bytes of data go out
    // as one datagram, while 1300 bytes of data are split.
    size_t limit = std::min(c_->q->MaxDatagramPayload(), c_->cfg->UdpMTU);
    if (m.HeaderSize() + m.Data.size() <= limit) {
      auto b = m.Pack();
      if (auto e = c_->q->SendDatagram(b)) co_return Fail(e);
      co_return buf.size();
    }
    // The result lies in 1..65535, never 0. It is set before splitting so that the fragments carry
    // a common ID by which the receiver joins them.
    m.PacketID = uint16_t(1 + Rng()() % 65535);
    auto frags = FragUDPMessage(m, limit);
    if (frags.empty()) co_return Fail("hysteria2: message too large");
    for (auto& f : frags) {
      auto b = f.Pack();
      // An error here leaves the earlier fragments already sent; the write as a whole still
      // reports failure.
      if (auto e = c_->q->SendDatagram(b)) co_return Fail(e);
    }
    co_return buf.size();
  }
  // Takes the connection's mutex, so the caller must not hold it. Only the first call does the
  // work.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    queue_.Close();
    std::lock_guard lk(c_->mu);
    auto it = c_->udp.find(id_);
    // The pointer is compared because the map may by now hold another session under the same ID,
    // which must stay.
    if (it != c_->udp.end() && it->second.get() == this) c_->udp.erase(it);
    return {};
  }
  HostPort LocalAddr() const override { return c_->q->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<connState> c_;
  uint32_t id_;
  // Guards defrag_.
  std::mutex mu_;
  Defragger defrag_;
  Chan<UDPMessage> queue_{1024};
  std::atomic<bool> closed_{false};
  std::atomic<net::Deadline> readDeadline_{};
};

// The user of a password, compared in constant time against every entry.
std::optional<std::string> lookupUser(const ServerConfig& cfg, const std::string& password) {
  std::optional<std::string> found;
  // The loop goes on after a match, so the number of entries visited does not depend on where the
  // match is. The lengths are compared first because CRYPTO_memcmp reads the same count of bytes
  // from both sides.
  for (const auto& [pw, name] : cfg.Users) {
    bool same = pw.size() == password.size() && CRYPTO_memcmp(pw.data(), password.data(), pw.size()) == 0;
    if (same && !found) found = name;
  }
  return found;
}

net::Task<void> handleStream(std::shared_ptr<connState> st, quic::StreamPtr s) {
  auto addr = co_await ReadTCPRequest(*s);
  if (!addr) {
    s->CancelRead(0);
    s->CancelWrite(0);
    co_return;
  }
  // Success is reported before HandleTCP is even called, so this answer tells the client nothing
  // about whether the target could be reached.
  auto resp = TCPResponse(true, "", RandomPadding(128, 1024));
  auto w = co_await s->Write(std::as_bytes(std::span(resp)));
  if (!w) co_return;
  std::string user;
  {
    // Copied under the lock, since a later authentication on the same connection may replace the
    // name.
    std::lock_guard lk(st->mu);
    user = st->user;
  }
  if (st->cfg->HandleTCP) co_await st->cfg->HandleTCP(s, std::move(*addr), std::move(user), st->q->RemoteAddr());
  else s->Close();
}

void onDatagram(const std::shared_ptr<connState>& st, Bytes d) {
  auto m = UDPMessage::Parse(d);
  if (!m) return;
  std::shared_ptr<serverUDPSession> s;
  bool fresh = false;
  std::string user;
  {
    std::lock_guard lk(st->mu);
    if (!st->authed || st->cfg->DisableUDP) return;
    // An unknown ID gives an empty slot, which is filled under the same lock, so one ID cannot
    // start two sessions at once.
    auto& slot = st->udp[m->SessionID];
    if (!slot) {
      slot = std::make_shared<serverUDPSession>(st, m->SessionID);
      fresh = true;
    }
    s = slot;
    user = st->user;
  }
  // Delivered before the handler starts, so its first read can find the message that opened the
  // session.
  s->deliver(std::move(*m));
  if (fresh) {
    // The state is passed as arguments, not captured: the coroutine frame keeps its parameters,
    // whereas the temporary lambda is gone when this statement ends.
    runtime::Spawn([](std::shared_ptr<connState> st, std::shared_ptr<serverUDPSession> s,
                      std::string user) -> net::Task<void> {
      if (st->cfg->HandleUDP) co_await st->cfg->HandleUDP(s, std::move(user), st->q->RemoteAddr());
      // Removes the ID from the map, so a later datagram with it opens a new session.
      s->Close();
    }(st, s, std::move(user)));
  }
}

net::Task<void> handleRequest(std::shared_ptr<connState> st, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto& cfg = *st->cfg;
  if (auto grant = Authenticate(cfg, r)) {
    bool first = false;
    {
      // A repeated authentication updates the user, but only the first one picks the congestion
      // control and calls OnAuthenticated.
      std::lock_guard lk(st->mu);
      first = !st->authed;
      st->authed = true;
      st->user = grant->user;
    }
    if (first) {
      std::string chosen = "bbr";
      // InstallBrutal returns an error, so the negation means success. If it fails, or no rate was
      // granted, chosen stays "bbr" and SetBBR is called when present.
      if (grant->brutalBPS > 0 && !hysteria::congestion::InstallBrutal(st->q, grant->brutalBPS)) chosen = "brutal";
      else if (cfg.SetBBR) cfg.SetBBR(st->q);
      if (cfg.OnAuthenticated) cfg.OnAuthenticated(grant->user, chosen, chosen == "brutal" ? grant->brutalBPS : 0);
    }
    // authed is already set at this point, so streams the client opens on seeing the answer are
    // not refused.
    AuthResponseHeaders(cfg, w.Headers());
    w.WriteHeader(StatusAuthOK);
    co_await w.Flush();
    co_return;
  }
  if (cfg.Masquerade) co_await cfg.Masquerade(w, r);
  else co_await http::NotFound(w);
}

}  // namespace

std::optional<AuthGrant> Authenticate(const ServerConfig& cfg, const http::ServerRequest& r) {
  if (r.Method != "POST" || r.Host != "hysteria" || r.Path != "/auth") return std::nullopt;
  auto user = lookupUser(cfg, r.Headers.Get("Hysteria-Auth"));
  if (!user) return std::nullopt;
  // A rate the client receives at paces us by Brutal, capped by our own; else our own controller.
  const uint64_t clientRx = ParseRate(r.Headers.Get("Hysteria-CC-RX")).value_or(0);
  uint64_t bps = 0;
  // If the client states 50 and SendBPS is 20, the rate is 20; with SendBPS 0 (no cap) it is 50. A
  // missing or unreadable header counts as 0 and leaves the rate at 0.
  if (!cfg.IgnoreClientBandwidth && clientRx > 0) bps = cfg.SendBPS ? std::min(clientRx, cfg.SendBPS) : clientRx;
  return AuthGrant{*user, bps};
}

void AuthResponseHeaders(const ServerConfig& cfg, http::Header& h) {
  h.Set("Hysteria-UDP", cfg.DisableUDP ? "false" : "true");
  h.Set("Hysteria-CC-RX", cfg.IgnoreClientBandwidth ? "auto" : std::to_string(cfg.RecvBPS));
  h.Set("Hysteria-Padding", RandomPadding(256, 2048));
}

MultiPacketConn::MultiPacketConn(std::vector<net::PacketConnPtr> sockets) : sockets_(std::move(sockets)) { start(); }

MultiPacketConn::~MultiPacketConn() { Close(); }

void MultiPacketConn::start() {
  for (size_t i = 0; i < sockets_.size(); ++i) {
    // One reader runs per socket. It gets the socket, its index and the queue as arguments and
    // does not touch this object, so it may still be finishing after the object is gone.
    runtime::Spawn([](net::PacketConnPtr pc, size_t i, Chan<datagram> q) -> net::Task<void> {
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) {
          // One failed socket closes the common queue, which ends reading for the whole set.
          q.Close();
          co_return;
        }
        auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        q.TrySend(datagram{Bytes(p, p + r->first), r->second, i});
      }
    }(sockets_[i], i, queue_));
  }
}

net::Task<Result<std::pair<size_t, HostPort>>> MultiPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto d = co_await queue_.Recv();
  if (!d) co_return Fail(ErrNetClosing());
  {
    std::lock_guard lk(mu_);
    // A client first heard on socket 0 and then on socket 2 is answered through socket 2 from here
    // on.
    lastSeen_[d->from.String()] = d->socket;
  }
  size_t n = std::min(buf.size(), d->data.size());
  std::memcpy(buf.data(), d->data.data(), n);
  co_return std::make_pair(n, d->from);
}

net::Task<Result<size_t>> MultiPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  // An address not heard from yet is written to through the first socket.
  size_t i = 0;
  {
    std::lock_guard lk(mu_);
    auto it = lastSeen_.find(to.String());
    if (it != lastSeen_.end()) i = it->second;
  }
  co_return co_await sockets_[i]->WriteTo(buf, to);
}

Error MultiPacketConn::Close() {
  if (closed_.exchange(true)) return {};
  Error last;
  // An already closed socket is not counted as a failure; of the other errors the last is
  // returned.
  for (auto& s : sockets_)
    if (auto e = s->Close(); e && !e.Is(ErrNetClosing())) last = e;
  queue_.Close();
  return last;
}

Result<std::shared_ptr<Server>> Server::New(ServerConfig cfg, std::vector<net::PacketConnPtr> sockets) {
  if (sockets.empty()) return Fail("hysteria2: no socket");
  if (sockets.size() == 1) return New(std::move(cfg), std::move(sockets.front()));
  return New(std::move(cfg), net::PacketConnPtr(std::make_shared<MultiPacketConn>(std::move(sockets))));
}

Result<std::shared_ptr<Server>> Server::New(ServerConfig cfg, net::PacketConnPtr socket) {
  if (cfg.UdpMTU == 0) cfg.UdpMTU = 1197;
  // Forced on whatever the caller set, because UDP sessions travel in QUIC datagrams.
  cfg.Quic.enableDatagrams = true;
  auto s = std::make_shared<Server>();
  auto pc = WrapObfs(std::move(socket), cfg.Obfs);
  auto l = quic::Listener::Listen(std::move(pc), cfg.TLS, cfg.Quic);
  if (!l) return Fail(l.error());
  s->listener_ = *l;
  // Moved only now, after Obfs, TLS and Quic have been read from it. From here on the settings are
  // const and shared by the connections.
  s->cfg_ = std::make_shared<const ServerConfig>(std::move(cfg));
  return s;
}

void Server::Close() { listener_->Close(); }

net::Task<Error> Server::Serve() {
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    // The task holds a reference to the server, so the server outlives its running connections,
    // and Accept goes on without waiting for them.
    runtime::Spawn([](std::shared_ptr<Server> self, quic::QuicConnPtr c) -> net::Task<void> {
      co_await self->handleConn(std::move(c));
    }(shared_from_this(), *c));
  }
}

net::Task<void> Server::handleConn(quic::QuicConnPtr conn) {
  auto st = std::make_shared<connState>();
  st->q = conn;
  st->cfg = cfg_;
  // The callbacks hold the state weakly, so one that fires after the state is gone does nothing.
  std::weak_ptr<connState> weak = st;
  http3::Options o;
  o.claimedStreamTypes = {FrameTypeTCPRequest};
  o.onClaimedStream = [weak](uint64_t, quic::StreamPtr s) {
    auto st = weak.lock();
    bool authed = false;
    if (st) {
      std::lock_guard lk(st->mu);
      authed = st->authed;
    }
    // Proxy streams of a connection that has not authenticated are refused.
    if (!authed) {
      s->CancelRead(0x10c);
      s->CancelWrite(0x10c);
      return;
    }
    runtime::Spawn(handleStream(st, std::move(s)));
  };
  o.onRawDatagram = [weak](Bytes d) {
    if (auto st = weak.lock()) onDatagram(st, std::move(d));
  };
  http::Handler h = [st](http::ResponseWriter& w, http::ServerRequest& r) { return handleRequest(st, w, r); };
  co_await http3::ServeConn(conn, std::move(h), std::move(o));
  // The connection is over: its sessions end.
  std::map<uint32_t, std::shared_ptr<serverUDPSession>> udp;
  {
    std::lock_guard lk(st->mu);
    udp.swap(st->udp);
  }
  for (auto& [id, s] : udp) s->Close();
}

}  // namespace korvel::hysteria2
