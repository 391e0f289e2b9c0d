/*
 * Accepts SOCKS clients over TCP and relays their UDP datagrams, passing both to the tunnel with a
 * metadata record. Each TCP connection goes to serve, which picks a handler; the handler runs the
 * handshake and hands the connection on. A UDP ASSOCIATE instead registers the client in a
 * process-wide table and keeps its connection open. When the store has an authenticator, readLoop
 * consults that table through admitUDP, so the UDP socket must use the same port number as the TCP
 * one.
 */
#include "korvel/listener/socks/socks.h"

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <tuple>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/adapter/inbound/listen.h"
#include "korvel/listener/config/accept.h"
#include "korvel/log/log.h"
#include "korvel/transport/socks4/socks4.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::socks {
using net::Task;
namespace {

inbound::Additions defaultAdditions() { return {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")}; }

// Live UDP ASSOCIATE connections: (port, client IP, local IP) with a count.
struct associations {
  std::mutex mu;
  std::map<std::tuple<uint16_t, IP, IP>, int> live;
};
// The table is allocated once and never freed, so a hold released during process exit still finds
// a live mutex and map.
associations& assoc() {
  static auto* a = new associations();
  return *a;
}

// Holds one association for as long as it lives.
class associationHold {
 public:
  associationHold(const HostPort& local, const HostPort& client)
      : key_(local.Port(), client.Addr().Unmap(), local.Addr().Unmap()) {
    std::lock_guard lk(assoc().mu);
    ++assoc().live[key_];
  }
  // Two connections from one client to one local address share a key with count 2. The first to
  // end leaves 1 and the client stays registered; the second brings it to 0 and removes the entry.
  ~associationHold() {
    std::lock_guard lk(assoc().mu);
    auto it = assoc().live.find(key_);
    if (it != assoc().live.end() && --it->second <= 0) assoc().live.erase(it);
  }
  // A copy would decrement a second time for a single increment and could end another connection's
  // association early.
  associationHold(const associationHold&) = delete;
  associationHold& operator=(const associationHold&) = delete;

 private:
  std::tuple<uint16_t, IP, IP> key_;
};

// Ends the handshake deadline once the connection is handed on.
void clearDeadline(net::Conn& c) { c.SetDeadline(net::Deadline{}); }

Task<void> serve(net::ConnPtr raw, constant::TunnelPtr tunnel, AuthStorePtr store, inbound::Additions additions) {
  auto conn = net::NewBufferedConn(raw);
  // Peeking leaves the version byte in the buffer, so the handshake reads it again. The handlers
  // must therefore get conn and not raw, which has already lost that byte.
  auto p = co_await conn->Peek(1);
  if (p.data.empty()) {
    conn->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(p.data[0])) {
    case 4: co_await HandleSocks4(conn, std::move(tunnel), std::move(store), std::move(additions)); break;
    case 5: co_await HandleSocks5(conn, std::move(tunnel), std::move(store), std::move(additions)); break;
    default: conn->Close(); break;
  }
}

// One received datagram, as the tunnel sees it.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // Keeps only a view of the payload, so the buffer behind it has to stay valid until put is
  // called.
  packet(net::EnhancePacketConnPtr pc, HostPort rAddr, std::span<const std::byte> payload, net::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(payload), put_(std::move(put)) {}
  ~packet() override { Drop(); }

  std::span<const std::byte> Data() const override {
    std::lock_guard lk(mu_);
    return payload_;
  }
  void Drop() override {
    std::lock_guard lk(mu_);
    if (put_) put_();
    payload_ = {};
  }
  // This is the client's address, the source of the datagram; InAddr gives the socket's own.
  HostPort LocalAddr() const override { return rAddr_; }
  HostPort InAddr() const override { return pc_->LocalAddr(); }
  // Wraps a reply in a SOCKS5 UDP header naming addr as its origin and sends it to the client. It
  // doesn't touch payload_, so replies can still go out after Drop.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    auto src = socks5::ParseAddrToSocksAddr(addr);
    if (!src) co_return Fail("address is invalid");
    auto d = socks5::EncodeUDPPacket(*src, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!d) co_return Fail(d.error());
    co_return co_await pc_->WriteTo(std::as_bytes(std::span(*d)), rAddr_);
  }

 private:
  net::EnhancePacketConnPtr pc_;
  HostPort rAddr_;
  mutable std::mutex mu_;
  std::span<const std::byte> payload_;
  net::PutFunc put_;
};

// Whether a datagram from this sender may be relayed.
bool admitUDP(const HostPort& sender, const HostPort& local, const AuthStorePtr& store, bool isDefault) {
  // A missing store was replaced by the default one in ServeUDP, so such a listener counts as
  // default here even when it was given its own additions.
  bool onDefault = isDefault || store == DefaultAuthStore();
  if (onDefault) {
    // True means admitted, whatever the name says.
    bool admitted = inbound::IsRemoteAddrDisAllowed(sender);
    if (!admitted) return false;
    // An address exempt from authentication needs no association. On a listener with its own
    // additions and its own store, neither this exemption nor the admission check above applies.
    if (inbound::SkipAuthRemoteAddr(sender)) return true;
  }
  if (!store->Authenticator()) return true;
  // Only the sender's IP can be matched, since the association doesn't record which UDP port the
  // client will use.
  return HasUDPAssociation(local, sender.Addr());
}

// Holds the socket and the flag but not the UDPListener, so dropping the last reference to that
// object runs its destructor, which closes the socket and lets this loop end.
Task<void> readLoop(net::EnhancePacketConnPtr pc, std::shared_ptr<std::atomic<bool>> closed, constant::TunnelPtr tunnel,
                    inbound::Additions additions, AuthStorePtr store, bool isDefault) {
  auto local = pc->LocalAddr();
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (r.err) {
      if (r.put) r.put();
      // A read error ends the loop only once the listener is closed; any other error costs just
      // that one read.
      if (closed->load()) co_return;
      continue;
    }
    auto d = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size()));
    if (!d || !admitUDP(r.addr, local, store, isDefault)) {
      if (r.put) r.put();
      continue;
    }
    auto payload = std::as_bytes(d->Payload);
    auto target = d->Target;
    // The packet takes over put, because the payload is still a view and the buffer can't be
    // returned when this iteration ends.
    auto p = std::make_shared<packet>(pc, r.addr, payload, std::move(r.put));
    auto m = inbound::NewPacket(target, *p, constant::Type::SOCKS5, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

bool HasUDPAssociation(const HostPort& udpLocal, const IP& client) {
  IP c = client.Unmap();
  IP l = udpLocal.Addr().Unmap();
  std::lock_guard lk(assoc().mu);
  // Keys sort by port, then client, then local IP, so all entries for one port and client lie next
  // to each other and the walk stops at the first that differs.
  auto it = assoc().live.lower_bound({udpLocal.Port(), c, IP()});
  for (; it != assoc().live.end() && std::get<0>(it->first) == udpLocal.Port() && std::get<1>(it->first) == c; ++it) {
    if (l.IsUnspecified() || std::get<2>(it->first) == l) return true;
  }
  return false;
}

Error Listener::Close() {
  closedFlag_->store(true);
  return listener_->Close();
}

Error UDPListener::Close() {
  // The flag is set before the socket closes, so when the pending read fails, readLoop sees it and
  // returns instead of reading again.
  closedFlag_->store(true);
  return packetConn_->Close();
}

Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  // Taken before the defaults are filled in, since additions is no longer empty afterwards.
  bool isDefault = additions.empty();
  if (isDefault) additions = defaultAdditions();
  auto l = ListenAuthServer(cfg);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, cfg.Listen);
  runtime::Spawn(
      AcceptAuthClients(*l, out->closedFlag_, cfg, std::move(tunnel), std::move(additions), isDefault, &serve));
  return out;
}

void setHandshakeTimeout(std::chrono::steady_clock::duration d) { SetHandshakeTimeout(d); }

std::shared_ptr<UDPListener> ServeUDP(net::EnhancePacketConnPtr pc, std::string addr, constant::TunnelPtr tunnel,
                                      inbound::Additions additions, AuthStorePtr store) {
  bool isDefault = additions.empty();
  if (isDefault) additions = defaultAdditions();
  if (!store) store = DefaultAuthStore();
  auto out = std::make_shared<UDPListener>(pc, std::move(addr));
  runtime::Spawn(readLoop(pc, out->closedFlag_, std::move(tunnel), std::move(additions), std::move(store), isDefault));
  return out;
}

Result<std::shared_ptr<UDPListener>> NewUDP(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions,
                                            AuthStorePtr store) {
  auto pc = inbound::ListenPacketContext(Context::Background(), "udp", addr);
  if (!pc) return Fail(pc.error());
  // Failing to set address reuse is only logged; the socket is already open and is used as it is.
  if (auto e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  return ServeUDP(*pc, std::move(addr), std::move(tunnel), std::move(additions), std::move(store));
}

Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                        inbound::Additions additions) {
  auto hs = co_await socks4::ServerHandshake(*conn, store->Authenticator());
  if (!hs) {
    conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(hs->Addr);
  if (!target) {
    conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(hs->User));
  // The record is built while conn is still held here, because the call below moves it away. The
  // user must already be in additions to be part of it.
  auto m = inbound::NewSocket(*target, *conn, constant::Type::SOCKS4, additions);
  clearDeadline(*conn);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                        inbound::Additions additions) {
  // An association is taken before the reply goes out, so a datagram sent right after it is admitted; it lives
  // as long as this connection and goes with it on any failure.
  std::optional<associationHold> hold;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  std::function<void(const socks5::ServerResult&)> beforeReply = [&](const socks5::ServerResult& r) {
    // Only an association fills hold; for other commands it stays empty. The lambda refers to hold
    // and conn by reference, which works because both live in this coroutine's frame throughout
    // the handshake.
    if (r.Command == socks5::CmdUDPAssociate) hold.emplace(conn->LocalAddr(), conn->RemoteAddr());
  };
  auto hs = co_await socks5::ServerHandshake(*conn, store->Authenticator(), std::move(beforeReply));
  if (!hs) {
    hold.reset();
    conn->Close();
    co_return;
  }
  // Without this the handshake limit would also cut off a long transfer or an idle association.
  clearDeadline(*conn);
  if (hs->Command == socks5::CmdUDPAssociate) {
    // Its datagrams go to the UDP listener.
    std::vector<std::byte> sink(512);
    // Whatever the client sends here is discarded. The read serves to notice the end of the
    // connection, which then releases hold and with it the client's right to send datagrams.
    while (co_await conn->Read(sink)) {
    }
    conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(hs->User));
  auto m = inbound::NewSocket(hs->Target, *conn, constant::Type::SOCKS5, additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace korvel::listener::socks
