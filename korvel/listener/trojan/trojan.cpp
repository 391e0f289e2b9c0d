/*
 * Turns incoming streams into tunnel traffic after checking a password key. New prepares the key
 * table, the optional Shadowsocks layer and the front, which hands its streams to HandleConn.
 * HandleConn authenticates a stream and passes it to handleConn, which reads one request and
 * relays TCP, runs a UDP association or accepts sub-streams. Sub-streams re-enter handleConn
 * without a key, since their outer connection has already given one. The key table, cipher,
 * handler and tunnel are filled before the front starts and are only read afterwards.
 */
#include "korvel/listener/trojan/trojan.h"

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/config/config.h"
#include "korvel/listener/v2front/front.h"
#include "korvel/transport/mux/session.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/socks5/socks5.h"
#include "korvel/transport/trojan/trojan.h"

namespace korvel::listener::trojan {
namespace {

namespace tj = ::korvel::trojan;

constexpr std::string_view kDefaultName = "DEFAULT-TROJAN";
constexpr std::string_view kDefaultSSMethod = "AES-128-GCM";

// One datagram of an association as the tunnel sees it. Its source text is the association's own id, so the
// tunnel keeps every association apart, also several from one client address.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<tj::PacketConn> pc, HostPort rAddr, HostPort inAddr, std::span<std::byte> payload,
         net::PutFunc put)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)), payload_(payload),
        put_(std::move(put)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // Data() is empty from here on, because the span points into a buffer that put_ has just given
  // up.
  void Drop() override {
    put_();
    payload_ = {};
  }
  // Yields the association's id as host, not the client's address; replies still reach the client
  // because WriteBack goes through pc_.
  HostPort LocalAddr() const override { return rAddr_; }
  HostPort InAddr() const override { return inAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    if (!addr.IsValid()) co_return Fail("address is invalid");
    // The local copy lives in the coroutine frame and keeps the connection alive if this packet is
    // destroyed while the write is suspended.
    auto pc = pc_;
    co_return co_await pc->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<tj::PacketConn> pc_;
  HostPort rAddr_;
  HostPort inAddr_;
  std::span<std::byte> payload_;
  net::PutFunc put_;
};

}  // namespace

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TROJAN;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));

  auto l = std::make_shared<Listener>(Private{});
  // A user whose password is empty would let in anyone who knows the key of the empty text.
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    if (cfg.Users[i].Password.empty()) return Fail(Errorf("trojan: user %d has an empty password", int64_t(i)));
    // Users with equal passwords share one key, so the later name wins: "a" and "b" with the same
    // password leave a single entry naming "b".
    l->keys_[tj::Key(cfg.Users[i].Password)] = cfg.Users[i].Username;
  }
  const auto& ss = cfg.TrojanSSOption;
  if (ss.Enabled) {
    if (ss.Password.empty()) return Fail(Error("empty password"));
    // An empty method selects AES-128-GCM; an empty password has already been refused.
    auto c = shadowsocks::core::PickCipher(ss.Method.empty() ? kDefaultSSMethod : std::string_view(ss.Method), {},
                                           ss.Password);
    if (!c) return Fail(c.error());
    l->pickCipher_ = std::move(*c);
  }
  l->config_ = cfg;
  l->handler_ = std::move(handler);
  l->tunnel_ = std::move(tunnel);
  l->additions_ = additions;

  auto fc = v2front::ConfigOf(cfg);
  // An enabled Shadowsocks layer permits plain sockets just as AllowInsecure does, since it
  // encrypts the stream itself.
  fc.PlainAllowed = ss.Enabled || cfg.AllowInsecure;
  fc.PlainRefused = "disallow using Trojan without both certificates/reality/ss/allow-insecure config";
  auto front = v2front::Front::New(fc, v2front::HandOverTo(l, additions));
  if (!front) return Fail(front.error());
  l->front_ = std::move(*front);
  // Started last, because streams may arrive at once and read keys_, pickCipher_, handler_ and
  // tunnel_ without a lock.
  l->front_->Start();
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions additions) {
  // Holds the listener across the suspensions below; the iterator into keys_ depends on it.
  auto self = shared_from_this();
  // The TLS handshake (run by the first read) and the request share one deadline; the hand-off clears it.
  conn->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  net::ConnPtr c = conn;
  // The cipher layer lies under the Trojan request, so the key is already read through it, and
  // from here on c is used in place of conn.
  if (pickCipher_) c = pickCipher_->StreamConn(c);
  std::array<char, tj::KeyLength> key;
  if (co_await net::ReadFull(*c, std::as_writable_bytes(std::span(key)))) {
    c->Close();
    co_return;
  }
  auto user = keys_.find(std::string_view(key.data(), key.size()));
  std::array<std::byte, 2> crlf;
  // The test order matters: an unknown key ends the stream without waiting for the line break that
  // follows it.
  if (user == keys_.end() || co_await net::ReadFull(*c, crlf)) {
    c->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(user->second));
  // With false, handleConn leaves closing to this caller, so the stream is closed once the relay,
  // association or multiplex session has ended.
  co_await handleConn(false, c, std::move(additions));
  c->Close();
}

net::Task<void> Listener::handleConn(bool inSubStream, net::ConnPtr conn, inbound::Additions additions) {
  auto self = shared_from_this();
  // Closes a sub-stream on every way out, early returns included. For an outer stream it does
  // nothing, as HandleConn closes that one.
  struct closer {
    bool on;
    net::ConnPtr c;
    ~closer() {
      if (on) c->Close();
    }
  } closeSub{inSubStream, conn};
  std::array<uint8_t, 1> command;
  if (co_await net::ReadFull(*conn, command)) co_return;
  if (command[0] != tj::CommandTCP && command[0] != tj::CommandUDP && command[0] != tj::CommandMux) co_return;
  auto dest = co_await socks5::ReadAddr0(*conn);
  if (!dest) co_return;
  // Only the outer request ends its address with a line break; reading one from a sub-stream would
  // swallow the first two payload bytes.
  if (!inSubStream) {
    std::array<std::byte, 2> crlf;
    if (co_await net::ReadFull(*conn, crlf)) co_return;
  }
  conn->SetReadDeadline(net::Deadline{});
  switch (command[0]) {
    case tj::CommandTCP: {
      auto h = handler_;
      co_await h->HandleSocket(*dest, conn, std::move(additions));
      co_return;
    }
    case tj::CommandUDP:
      co_await associate(conn, std::move(additions));
      co_return;
    default:
      break;
  }
  // A multiplexed connection; its sub-streams cannot open another.
  if (inSubStream) co_return;
  auto session = mux::NewSmuxSession(conn, false);
  for (;;) {
    auto st = co_await session->AcceptStream();
    if (!st) break;
    // Sub-streams run as separate tasks with their own copy of the additions, so a long relay does
    // not hold up the next accept.
    runtime::Spawn(handleConn(true, std::move(*st), additions));
  }
  session->Close();
}

net::Task<void> Listener::associate(net::ConnPtr conn, inbound::Additions additions) {
  auto pc = tj::NewPacketConn(conn);
  const HostPort remote = conn->RemoteAddr();
  // The host part is a fresh UUID and the port is the client's: two associations from port 5000
  // get different hosts, both with port 5000.
  const HostPort rAddr(utils::NewUUIDV4().String(), remote.Port());
  const HostPort inAddr = conn->LocalAddr();
  auto tunnel = tunnel_;
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (r.err) break;
    auto dest = socks5::ParseAddrToSocksAddr(r.addr);
    if (!dest) continue;
    auto p = std::make_shared<packet>(pc, rAddr, inAddr, r.data, std::move(r.put));
    // Must come before the move of p below, as it reads the packet.
    auto m = inbound::NewPacket(*dest, *p, constant::Type::TROJAN, additions);
    // The record shows the client; the source text stays the association's id.
    inbound::WithSrcAddr(remote)(*m);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

Error Listener::Close() {
  closed_.store(true);
  // front_ is still null when New failed early and the destructor calls this.
  return front_ ? front_->Close() : Error();
}

std::vector<HostPort> Listener::AddrList() const { return front_ ? front_->AddrList() : std::vector<HostPort>{}; }

}  // namespace korvel::listener::trojan
