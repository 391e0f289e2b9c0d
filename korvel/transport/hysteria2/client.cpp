/*
 * Runs a Hysteria2 client whose TCP and UDP dials share one authenticated QUIC connection. Both go
 * through session(), which returns the live clientSession or has connect() dial, authenticate over
 * HTTP/3 and choose the congestion control. A TCP dial then opens its own stream, while a UDP
 * session is an ID in the session's map, by which arriving datagrams find their UDPConn. mu_
 * guards current_ and closed_ and is not held across a co_await; connectMu_ lets one caller
 * connect at a time.
 */
#include "korvel/transport/hysteria2/client.h"

#include <charconv>
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/transport/hysteria/congestion/brutal.h"

namespace korvel::hysteria2 {

namespace {


// The hopping socket's view of the dialer below: literal addresses only, sockets from the outbound's dialer.
class hopDialer final : public hysteria::utils::PacketDialer {
 public:
  hopDialer(ContextPtr ctx, constant::DialerPtr d) : ctx_(std::move(ctx)), d_(std::move(d)) {}
  ContextPtr Context() override { return Context::Background(); }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(AddrPort server) override {
    return d_->ListenPacket(ctx_, "udp", "", server);
  }
  net::Task<Result<AddrPort>> RemoteAddr(std::string hostport) override {
    auto a = AddrPort::Parse(hostport);
    if (!a) co_return Fail("hysteria2: not a literal address: " + hostport);
    co_return *a;
  }

 private:
  ContextPtr ctx_;
  constant::DialerPtr d_;
};

// The outbound's dialer with the obfuscation and hopping layers on every socket it gives QUIC.
class layeredDialer final : public constant::Dialer {
 public:
  layeredDialer(constant::DialerPtr inner, const ClientConfig& c)
      : inner_(std::move(inner)),
        obfs_(c.Obfs),
        ports_(c.ServerPorts),
        hop_{c.MinHopInterval, c.MaxHopInterval},
        ticker_(c.HopTicker) {}
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Fail("hysteria2: the packet dialer makes no streams");
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                     AddrPort raddr) override {
    if (ports_.empty()) {
      auto pc = co_await inner_->ListenPacket(ctx, network, address, raddr);
      if (!pc) co_return Fail(pc.error());
      co_return WrapObfs(*pc, obfs_);
    }
    std::string text;
    for (auto p : ports_) text += (text.empty() ? "" : ",") + std::to_string(p);
    hysteria::udp::ObfsUDPHopClientPacketConn::Options o;
    o.serverAddr = raddr.String();
    o.ports = std::move(text);
    o.hopInterval = hop_;
    o.obfs = NewSalamander(obfs_);
    o.dialer = std::make_shared<hopDialer>(ctx, inner_);
    o.ticker = ticker_;
    auto c = co_await hysteria::udp::ObfsUDPHopClientPacketConn::New(std::move(o));
    if (!c) co_return Fail(c.error());
    net::PacketConnPtr pc = *c;
    // Gecko goes around the finished hopping socket, not into its options. A size of 0 selects 512
    // for the minimum and 1200 for the maximum.
    if (obfs_.Type == "gecko")
      pc = std::make_shared<GeckoPacketConn>(pc, obfs_.MinPacketSize ? obfs_.MinPacketSize : 512,
                                             obfs_.MaxPacketSize ? obfs_.MaxPacketSize : 1200);
    co_return pc;
  }

 private:
  constant::DialerPtr inner_;
  ObfsConfig obfs_;
  std::vector<uint16_t> ports_;
  hysteria::udp::HopInterval hop_;
  hysteria::udp::Ticker ticker_;
};

// Gives QUIC the one socket the realm meeting prepared.
class fixedDialer final : public constant::Dialer {
 public:
  explicit fixedDialer(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Fail("hysteria2: the packet dialer makes no streams");
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    std::lock_guard lk(mu_);
    if (!pc_) co_return Fail("hysteria2 realm: the socket was used already");
    // The exchange leaves pc_ null, so a second call meets the error above instead of putting two
    // connections on one socket.
    co_return std::exchange(pc_, nullptr);
  }

 private:
  std::mutex mu_;
  net::PacketConnPtr pc_;
};

}  // namespace

// State of one connection, shared by the Client and the UDPConns opened on it, so a replaced
// session lives on until its last UDPConn goes. mu guards udp and nextID; the other fields are set
// in connect() before session() hands the object out.
struct clientSession {
  quic::QuicConnPtr q;
  http3::ClientPtr h3;
  Client::ServerInfo info;
  std::mutex mu;
  // Weak, because each UDPConn owns its session: strong entries would form a cycle, and ~UDPConn,
  // which removes the entry, would not run.
  std::map<uint32_t, std::weak_ptr<UDPConn>> udp;
  uint32_t nextID = 1;
  size_t udpMTU = 1197;
  bool broken() const { return bool(q->Err()); }
};

// One UDP session of a connection.
class UDPConn final : public net::PacketConn {
 public:
  UDPConn(std::shared_ptr<clientSession> s, uint32_t id) : s_(std::move(s)), id_(id) {}
  ~UDPConn() override { Close(); }

  // Called from the connection's datagram callback. mu_ keeps concurrent calls apart in defrag_.
  // TrySend's result is ignored, so a message the queue refuses is lost, as UDP allows.
  void deliver(UDPMessage m) {
    std::lock_guard lk(mu_);
    if (auto whole = defrag_.Feed(std::move(m))) queue_.TrySend(std::move(*whole));
  }
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    // Read once: a deadline set while this call waits counts from the next read. The default value
    // means no deadline.
    const auto dl = readDeadline_.load();
    std::optional<UDPMessage> m;
    if (dl == net::Deadline()) {
      m = co_await queue_.Recv();
    } else {
      auto now = net::Clock::now();
      if (dl <= now) co_return Fail(ErrTimeout());
      auto r = co_await FirstOf(queue_.Recv(), Sleep(dl - now));
      if (r.index() == 1) co_return Fail(ErrTimeout());
      m = std::move(std::get<0>(r));
    }
    if (!m) co_return Fail(ErrNetClosing());
    // The message has already left the queue, so it is lost rather than cut to fit, and another
    // call gets the next one.
    if (m->Data.size() > buf.size()) co_return Fail("hysteria2: datagram larger than the buffer");
    std::memcpy(buf.data(), m->Data.data(), m->Data.size());
    auto from = HostPort::Parse(m->Addr);
    co_return std::make_pair(m->Data.size(), from ? *from : HostPort());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    if (closed_.load()) co_return Fail(ErrNetClosing());
    UDPMessage m;
    m.SessionID = id_;
    m.Addr = to.String();
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    m.Data.assign(p, p + buf.size());
    if (auto e = send(s_->q, std::move(m), s_->udpMTU)) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override {
    // The destructor calls Close() again, so only the first call acts. Closing the queue ends a
    // waiting ReadFrom; the server is sent nothing.
    if (closed_.exchange(true)) return {};
    queue_.Close();
    std::lock_guard lk(s_->mu);
    s_->udp.erase(id_);
    return {};
  }
  HostPort LocalAddr() const override { return s_->q->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    return {};
  }
  // Accepted without effect: WriteTo contains no wait that a deadline could cut short.
  Error SetWriteDeadline(net::Deadline) override { return {}; }

  // Whole when it fits, else in fragments under a random packet ID.
  static Error send(const quic::QuicConnPtr& q, UDPMessage m, size_t mtu) {
    // The smaller limit counts: with a QUIC payload limit of 1150 and an mtu of 1197, a message of
    // 1160 bytes is fragmented.
    size_t limit = std::min(q->MaxDatagramPayload(), mtu);
    if (m.HeaderSize() + m.Data.size() <= limit) {
      auto b = m.Pack();
      return q->SendDatagram(b);
    }
    // The remainder is 0 to 65534, so the ID is 1 to 65535 and never 0.
    m.PacketID = uint16_t(1 + Rng()() % 65535);
    auto frags = FragUDPMessage(m, limit);
    if (frags.empty()) return Error("hysteria2: message too large");
    for (auto& f : frags) {
      auto b = f.Pack();
      if (auto e = q->SendDatagram(b)) return e;
    }
    return {};
  }

 private:
  std::shared_ptr<clientSession> s_;
  uint32_t id_;
  std::mutex mu_;
  Defragger defrag_;
  Chan<UDPMessage> queue_{1024};
  std::atomic<bool> closed_{false};
  std::atomic<net::Deadline> readDeadline_{};
};

Result<Client::ServerInfo> ReadAuthResponse(int status, const ::korvel::http::Header& h, uint64_t sendBPS) {
  // A refused password is refused again on any retry.
  if (status != StatusAuthOK)
    return Fail(dialer::NoEntryRetry(Errorf("hysteria2: authentication failed, status code: %d", int64_t(status))));
  Client::ServerInfo info;
  info.udp = h.Get("Hysteria-UDP") == "true";
  const std::string rx = h.Get("Hysteria-CC-RX");
  auto parsed = ParseRate(rx);
  // A rate that does not parse shows as 0 in info.rx, but unlike a real 0 it leaves parsed empty
  // and so leads to bbr below.
  const uint64_t serverRx = parsed.value_or(0);
  info.rx = rx == "auto" ? -1 : int64_t(serverRx);
  // "auto" asks for a congestion controller; 0 leaves the rate ours; a rate caps ours.
  uint64_t brutal = 0;
  // With sendBPS 100, a server rate of 0 gives 100, 40 gives 40 and 300 gives 100. With sendBPS 0,
  // 40 gives 40 and 0 gives 0, hence bbr.
  if (rx != "auto" && parsed) brutal = serverRx == 0 ? sendBPS : (sendBPS ? std::min(serverRx, sendBPS) : serverRx);
  info.congestion = brutal > 0 ? "brutal" : "bbr";
  info.brutalBPS = brutal;
  return info;
}

Result<ClientPtr> Client::New(ClientConfig cfg) {
  if (!cfg.QuicDial) return Fail("hysteria2: no QUIC dial");
  if (!cfg.PacketDialer) return Fail("hysteria2: no packet dialer");
  if (cfg.UdpMTU == 0) cfg.UdpMTU = 1197;
  cfg.Quic.enableDatagrams = true;
  auto c = ClientPtr(new Client(std::move(cfg)));
  // cfg has been moved from by now, so the settings are read from c->cfg_.
  c->layered_ = std::make_shared<layeredDialer>(c->cfg_.PacketDialer, c->cfg_);
  if (c->cfg_.Realm) {
    if (!c->cfg_.Realm->HTTP) return Fail("hysteria2 realm: no HTTP client");
    c->realm_ = std::make_shared<RealmAPI>(*c->cfg_.Realm);
  }
  return c;
}

Client::~Client() { Close(Error("client closed")); }

quic::QuicConnPtr Client::Connection() const {
  std::lock_guard lk(mu_);
  return current_ ? current_->q : nullptr;
}

std::optional<Client::ServerInfo> Client::Info() const {
  std::lock_guard lk(mu_);
  if (!current_) return std::nullopt;
  return current_->info;
}

Error Client::Close(const Error& err) {
  // The session is taken out under the lock and closed after it. A connect still running is caught
  // by session(), which checks closed_ again before storing its result.
  std::shared_ptr<clientSession> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    s = std::move(current_);
  }
  if (s) s->q->CloseWithError(CloseErrorCodeOK, err.Text());
  return {};
}

net::Task<Result<std::shared_ptr<clientSession>>> Client::connect(ContextPtr ctx) {
  Result<quic::QuicConnPtr> q = Fail("hysteria2: not dialled");
  if (realm_) {
    auto raw = co_await cfg_.PacketDialer->ListenPacket(ctx, "udp", "", AddrPort(IP::V4(0, 0, 0, 0), 0));
    if (!raw) co_return Fail(raw.error());
    auto met = co_await RealmConnect(ctx, *realm_, *raw);
    if (!met) co_return Fail(met.error());
    auto fixed = std::make_shared<fixedDialer>(WrapObfs(met->socket, cfg_.Obfs));
    q = co_await cfg_.QuicDial(ctx, met->server.String(), fixed, cfg_.Quic, false);
    if (!q) met->socket->Close();
  } else {
    q = co_await cfg_.QuicDial(ctx, cfg_.ServerAddr, layered_, cfg_.Quic, false);
  }
  if (!q) co_return Fail(q.error());
  auto s = std::make_shared<clientSession>();
  s->q = *q;
  s->udpMTU = cfg_.UdpMTU;
  // The callback goes to the HTTP/3 client that the session owns; a strong capture could keep the
  // session alive through itself.
  std::weak_ptr<clientSession> weak = s;
  http3::Options ho;
  ho.onRawDatagram = [weak](Bytes d) {
    auto s = weak.lock();
    if (!s) return;
    auto m = UDPMessage::Parse(d);
    if (!m) return;
    // Declared outside the locked block: if this becomes the last reference, ~UDPConn runs at the
    // end of the callback and takes s->mu in Close(), which would deadlock while the lock is held.
    std::shared_ptr<UDPConn> c;
    {
      std::lock_guard lk(s->mu);
      auto it = s->udp.find(m->SessionID);
      if (it != s->udp.end()) c = it->second.lock();
    }
    if (c) c->deliver(std::move(*m));
  };
  auto h3 = http3::Client::New(s->q, std::move(ho));
  if (!h3) {
    s->q->CloseWithError(CloseErrorCodeProtocolError, "");
    co_return Fail(h3.error());
  }
  s->h3 = *h3;

  http::Request req;
  req.Method = "POST";
  auto u = http::URL::Parse("https://hysteria/auth");
  req.Url = *u;
  req.Headers.Set("Hysteria-Auth", cfg_.Password);
  req.Headers.Set("Hysteria-CC-RX", std::to_string(cfg_.RecvBPS));
  req.Headers.Set("Hysteria-Padding", RandomPadding(256, 2048));
  auto resp = co_await s->h3->RoundTrip(ctx, std::move(req));
  if (!resp) {
    s->q->CloseWithError(CloseErrorCodeProtocolError, "");
    co_return Fail(Error::Wrap("hysteria2: authentication: " + resp.error().Text(), {resp.error()}));
  }
  if (resp->Body) resp->Body->Close();
  auto info = ReadAuthResponse(resp->StatusCode, resp->Headers, cfg_.SendBPS);
  // The session is not published yet, so a failure here has to close the connection itself.
  if (!info) {
    s->q->CloseWithError(CloseErrorCodeProtocolError, "");
    co_return Fail(info.error());
  }
  s->info = *info;
  // A zero rate short-circuits, so InstallBrutal runs only with a rate to install. When it returns
  // an error, info is rewritten so that Info() does not claim brutal.
  if (s->info.brutalBPS == 0 || hysteria::congestion::InstallBrutal(s->q, s->info.brutalBPS)) {
    s->info.congestion = "bbr";
    s->info.brutalBPS = 0;
    if (cfg_.SetBBR) cfg_.SetBBR(s->q);
  }
  co_return s;
}

net::Task<Result<std::shared_ptr<clientSession>>> Client::session(ContextPtr ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail("hysteria2: client closed");
    if (current_ && !current_->broken()) co_return current_;
  }
  // Callers that waited here find the connection of the one before them in the second check, so
  // simultaneous dials share it. No guard releases connectMu_: each return before the last Unlock
  // needs its own.
  if (!connectMu_.TryLock()) co_await connectMu_.Lock();
  std::shared_ptr<clientSession> s;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (current_ && !current_->broken()) s = current_;
  }
  if (closed) {
    connectMu_.Unlock();
    co_return Fail("hysteria2: client closed");
  }
  if (s) {
    connectMu_.Unlock();
    co_return s;
  }
  auto made = co_await connect(ctx);
  if (!made) {
    connectMu_.Unlock();
    co_return Fail(made.error());
  }
  std::shared_ptr<clientSession> old;
  {
    std::lock_guard lk(mu_);
    // Close() may have run during connect() and could not see the new connection, which is
    // therefore closed below instead of being stored.
    if (closed_) {
      closed = true;
    } else {
      // old is null or broken here. UDPConns opened on it keep it and do not move to the new
      // connection.
      old = std::move(current_);
      current_ = *made;
    }
  }
  connectMu_.Unlock();
  if (old) old->q->CloseWithError(CloseErrorCodeOK, "");
  if (closed) {
    (*made)->q->CloseWithError(CloseErrorCodeOK, "");
    co_return Fail("hysteria2: client closed");
  }
  co_return *made;
}

net::Task<Result<net::ConnPtr>> Client::DialTCP(ContextPtr ctx, std::string addr) {
  auto s = co_await session(ctx);
  if (!s) co_return Fail(s.error());
  auto st = co_await WithContext((*s)->q->OpenStreamSync(), ctx);
  if (!st) co_return Fail(st.error());
  auto req = TCPRequest(addr, RandomPadding(64, 512));
  auto w = co_await (*st)->Write(std::as_bytes(std::span(req)));
  if (!w) {
    (*st)->CancelRead(0);
    (*st)->CancelWrite(0);
    co_return Fail(w.error());
  }
  // The stream is handed out only after the server's answer, so a refused target is an error of
  // the dial and not of a later read.
  auto resp = co_await WithContext(ReadTCPResponse(**st), ctx);
  if (!resp) {
    (*st)->CancelRead(0);
    (*st)->CancelWrite(0);
    co_return Fail(resp.error());
  }
  if (!resp->ok) {
    (*st)->Close();
    co_return Fail("hysteria2: connect refused: " + resp->msg);
  }
  co_return net::ConnPtr(*st);
}

net::Task<Result<net::PacketConnPtr>> Client::ListenUDP(ContextPtr ctx) {
  auto s = co_await session(ctx);
  if (!s) co_return Fail(s.error());
  if (!(*s)->info.udp) co_return Fail("hysteria2: UDP not enabled on the server");
  std::shared_ptr<UDPConn> c;
  {
    // The ID is taken and registered under one lock, before the caller can send with it, so a
    // reply finds its UDPConn. Nothing is sent here; the server first sees the ID in a datagram
    // from WriteTo.
    std::lock_guard lk((*s)->mu);
    uint32_t id = (*s)->nextID++;
    c = std::make_shared<UDPConn>(*s, id);
    (*s)->udp[id] = c;
  }
  co_return net::PacketConnPtr(c);
}

}  // namespace korvel::hysteria2
