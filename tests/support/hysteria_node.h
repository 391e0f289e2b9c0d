// A Hysteria node for tests, on the own QUIC server: its wire records, datagram fragments, XPlus and the
// WeChat-video header are written here from the protocol's tables, apart from the kernel's client code, so that
// a fault shared by both sides cannot hide. It checks the ALPN "hysteria" and the authentication, grants a rate,
// relays TCP to loopback and UDP sessions in datagrams (fragmenting what does not fit), listens on one socket per
// port of a set, and has fault modes: refused hellos and requests, dropped connections, a grant of 0.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/component/tls/openssl_peer.h"

namespace testsupport::hynode {

namespace k = korvel;
using k::net::Task;

// The function-local static makes the certificate once, on the first call. The listener and
// NodeFingerprint() both come here, so the pin matches what the server presents; a new certificate
// per call would break that.
inline const k::tls::testing::Cert& nodeCert() {
  static auto c = k::tls::testing::SelfSigned("EC");
  return *c;
}
// The pin a client entry names with "fingerprint".
inline std::string NodeFingerprint() { return k::ca::CalculateFingerprint(nodeCert().DER()); }

// Big-endian read without a bounds check, so callers establish the length first. Bytes 01 02 with
// n = 2 give 258.
inline uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
// Appends the low n bytes, highest first: 258 with n = 2 adds 01 02. Bits above those n bytes are
// dropped.
inline void putBE(std::string& s, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// XPlus: 16 bytes of salt, then the payload XORed with SHA-256(key || salt) repeated.
inline std::string xplusOpen(const std::string& key, const uint8_t* d, size_t n, bool& ok) {
  // The length is the sole test here: a packet needs at least one byte after the salt. A wrong key
  // still gives ok = true with garbled bytes, which are left to the QUIC layer to reject.
  ok = n > 16;
  if (!ok) return {};
  uint8_t h[32];
  unsigned hl = 32;
  std::string in = key + std::string(reinterpret_cast<const char*>(d), 16);
  EVP_Digest(in.data(), in.size(), h, &hl, EVP_sha256(), nullptr);
  std::string out(n - 16, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char(d[16 + i] ^ h[i % 32]);
  return out;
}
// The result is 16 bytes longer than p and starts with a fresh random salt, so equal payloads look
// different on the wire and the reader can derive the same hash.
inline std::string xplusSeal(const std::string& key, const std::string& p) {
  uint8_t salt[16];
  RAND_bytes(salt, 16);
  std::string in = key + std::string(reinterpret_cast<const char*>(salt), 16);
  uint8_t h[32];
  unsigned hl = 32;
  EVP_Digest(in.data(), in.size(), h, &hl, EVP_sha256(), nullptr);
  std::string out(reinterpret_cast<const char*>(salt), 16);
  for (size_t i = 0; i < p.size(); ++i) out.push_back(char(uint8_t(p[i]) ^ h[i % 32]));
  return out;
}

struct NodeOptions {
  std::string auth = "secret";
  uint64_t grant = 100 * 125000;  // the RecvBPS the client gets
  std::string obfs;                // XPlus key; empty: none
  bool wechat = false;
  int ports = 1;
  // Plain UDP straight under the server, batched like any server socket, nothing counted: for measurements.
  bool direct = false;
};

// What the node saw.
struct Seen {
  // Guards the containers below, which the socket loops and the connection tasks fill
  // concurrently. The three counters are atomic and are raised without relying on it.
  std::mutex mu;
  std::vector<std::string> hellos;  // the raw client hellos
  std::vector<std::string> wechatHeaders;
  std::set<std::string> clientAddrs;  // every sender address the sockets saw
  std::map<uint16_t, uint64_t> perPort;  // datagrams per listening port
  std::atomic<int> accepted{0}, fragmentedReplies{0}, fragmentedRequests{0};
  // How the client closed the connections it did not keep: "<code> <reason>".
  std::vector<std::string> clientCloses;
};

// The node's sockets as one packet connection under the QUIC server: the layers, and one socket per port whose
// replies leave from the port the client last reached.
class nodeSocket final : public k::net::PacketConn {
 public:
  // Binding to port 0 lets the system choose free ports. Index i ties a socket to its entry in
  // ports_ and travels with each datagram, so a reply can find its way back to the same socket.
  // The read loops all feed the one queue in_.
  nodeSocket(NodeOptions o, std::shared_ptr<Seen> seen) : o_(std::move(o)), seen_(std::move(seen)) {
    for (int i = 0; i < o_.ports; ++i) {
      auto pc = k::net::ListenUDP(k::HostPort(k::IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(pc);
      socks_.push_back(*pc);
      ports_.push_back(socks_.back()->LocalAddr().Port());
      k::runtime::Spawn(readLoop(socks_.back(), i, ports_.back(), seen_, in_));
    }
  }
  const std::vector<uint16_t>& Ports() const { return ports_; }

  // Takes the layers off in the opposite order to WriteTo: the 13-byte header first, then XPlus. A
  // packet that fails a layer is skipped and the loop waits for the next, so stray input does not
  // surface as a read error.
  Task<k::Result<std::pair<size_t, k::HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto d = co_await in_.Recv();
      if (!d) co_return k::Fail(k::ErrNetClosing());
      std::string p = d->data;
      const auto* u = reinterpret_cast<const uint8_t*>(p.data());
      if (o_.wechat) {
        if (p.size() <= 13) continue;
        {
          std::lock_guard lk(seen_->mu);
          // The cap of 64 samples keeps a long transfer from growing the record without end.
          if (seen_->wechatHeaders.size() < 64) seen_->wechatHeaders.push_back(p.substr(0, 13));
        }
        p = p.substr(13);
        // The assignment above replaced the contents of p, so the pointer is taken again before
        // XPlus reads through it.
        u = reinterpret_cast<const uint8_t*>(p.data());
      }
      if (!o_.obfs.empty()) {
        bool ok = false;
        p = xplusOpen(o_.obfs, u, p.size(), ok);
        if (!ok) continue;
      }
      // An oversized packet is dropped whole, since a truncated one could not be decrypted.
      if (p.size() > buf.size()) continue;
      std::memcpy(buf.data(), p.data(), p.size());
      {
        // Noted after the layers came off, so a packet that fails them does not change the reply
        // route. When a client hops to another port, its next good packet moves the replies there.
        std::lock_guard lk(mu_);
        last_[d->from.String()] = d->sock;
      }
      co_return std::make_pair(p.size(), d->from);
    }
  }
  Task<k::Result<size_t>> WriteTo(std::span<const std::byte> b, const k::HostPort& to) override {
    std::string p(reinterpret_cast<const char*>(b.data()), b.size());
    if (!o_.obfs.empty()) p = xplusSeal(o_.obfs, p);
    if (o_.wechat) {
      // The header is 2 + 4 + 7 = 13 bytes, the size ReadFrom strips. The explicit length 7 is
      // needed because the literal starts with a zero byte, which would otherwise end the string
      // at once.
      std::string h = "\xA1\x08";
      putBE(h, sn_++, 4);
      h += std::string("\x00\x10\x11\x18\x30\x22\x30", 7);
      p = h + p;
    }
    // An address that has not been heard from falls back to the first socket.
    size_t i = 0;
    {
      std::lock_guard lk(mu_);
      auto it = last_.find(to.String());
      if (it != last_.end()) i = it->second;
    }
    auto w = co_await socks_[i]->WriteTo(std::as_bytes(std::span(p)), to);
    if (!w) co_return k::Fail(w.error());
    // Reports the caller's own byte count, not the longer wrapped size, so the layers stay
    // invisible to the QUIC server.
    co_return b.size();
  }
  // Closing the sockets ends the read loops; closing the queue then makes a waiting ReadFrom
  // return the net-closing error.
  k::Error Close() override {
    for (auto& s : socks_) s->Close();
    in_.Close();
    return {};
  }
  k::HostPort LocalAddr() const override { return socks_[0]->LocalAddr(); }
  // Deadlines are accepted but have no effect: a pending ReadFrom ends with a packet or with
  // Close().
  k::Error SetReadDeadline(k::net::Deadline) override { return {}; }
  k::Error SetWriteDeadline(k::net::Deadline) override { return {}; }
  // Not a plain socket: the server endpoint writes one datagram at a time through it.
  Wrapper* Upstream() const override { return socks_[0].get(); }

 private:
  struct dgram {
    std::string data;
    k::HostPort from;
    size_t sock;
  };
  // Static: a read that completes as the node closes resumes after the node is gone, so it holds what it
  // touches itself.
  static Task<void> readLoop(k::net::PacketConnPtr s, size_t i, uint16_t port, std::shared_ptr<Seen> seen,
                             k::Chan<dgram> in) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return;
      {
        // Counted before any layer is opened, so packets that ReadFrom later discards are
        // included.
        std::lock_guard lk(seen->mu);
        seen->clientAddrs.insert(r->second.String());
        ++seen->perPort[port];
      }
      // The loop does not wait for room in the queue. A datagram it cannot take is lost, as may
      // happen to UDP anyway.
      in.TrySend(dgram{std::string(reinterpret_cast<const char*>(buf.data()), r->first), r->second, i});
    }
  }
  NodeOptions o_;
  std::shared_ptr<Seen> seen_;
  std::vector<k::net::PacketConnPtr> socks_;
  std::vector<uint16_t> ports_;
  k::Chan<dgram> in_{4096};
  std::mutex mu_;
  std::map<std::string, size_t> last_;
  uint32_t sn_ = 7;
};

// One UDP datagram record of the protocol, the node's own reading of it.
struct nodeMsg {
  uint32_t session = 0;
  std::string host;
  uint16_t port = 0, msgID = 0;
  uint8_t fragID = 0, fragCount = 1;
  std::string data;
  std::string pack() const {
    std::string s;
    putBE(s, session, 4);
    putBE(s, host.size(), 2);
    s += host;
    putBE(s, port, 2);
    putBE(s, msgID, 2);
    s.push_back(char(fragID));
    s.push_back(char(fragCount));
    putBE(s, data.size(), 2);
    return s + data;
  }
  // Checks in two steps: 6 bytes are needed to learn the host length, and then the host plus 8
  // more bytes must be there before the remaining fields are read.
  static std::optional<nodeMsg> unpack(const uint8_t* p, size_t n) {
    if (n < 6) return std::nullopt;
    nodeMsg m;
    m.session = uint32_t(be(p, 4));
    size_t h = be(p + 4, 2);
    if (n < 6 + h + 8) return std::nullopt;
    m.host.assign(reinterpret_cast<const char*>(p + 6), h);
    const uint8_t* q = p + 6 + h;
    m.port = uint16_t(be(q, 2));
    m.msgID = uint16_t(be(q + 2, 2));
    m.fragID = q[4];
    m.fragCount = q[5];
    size_t d = be(q + 6, 2);
    // The data must fill the record exactly. In a 30-byte record with a 9-byte host the length
    // field has to say 7; a shorter or longer claim rejects the record.
    if (d != n - (6 + h + 8)) return std::nullopt;
    m.data.assign(reinterpret_cast<const char*>(q + 8), d);
    return m;
  }
};

// The constructor opens the listener and spawns acceptLoop, which gives each connection a
// serveConn task. That task authenticates on the first stream, then starts one datagramLoop and a
// serveStream per further stream. The tasks are static and hold shared pointers, so they do not
// reach into the Node itself.
class Node {
 public:
  explicit Node(NodeOptions o) : o_(o) {
    auto sock = std::make_shared<nodeSocket>(o, seen);
    sock_ = sock;
    k::tls::ServerOptions t;
    auto kp = k::ca::X509KeyPair(nodeCert().CertPEM(), nodeCert().KeyPEM());
    EXPECT_TRUE(kp);
    t.certificate = *kp;
    t.alpn = {"hysteria"};
    k::quic::Config cfg;
    cfg.enableDatagrams = true;
    cfg.initialStreamReceiveWindow = 4 << 20;
    cfg.maxStreamReceiveWindow = 16 << 20;
    cfg.initialConnectionReceiveWindow = 8 << 20;
    cfg.maxConnectionReceiveWindow = 64 << 20;
    k::net::PacketConnPtr under = sock;
    // Direct mode puts a bare UDP socket under the server, so neither layers nor per-port counts
    // apply. Port() then answers with directPort_, because the sockets behind Ports() are closed.
    if (o.direct) {
      sock->Close();
      auto raw = k::net::ListenUDP(k::HostPort(k::IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(raw);
      under = *raw;
      directPort_ = under->LocalAddr().Port();
    }
    auto l = k::quic::Listener::Listen(under, t, cfg);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    listener_ = *l;
    k::runtime::Spawn(acceptLoop(listener_, state_));
  }
  // Connections are closed before the listener, then the wait polls up to 400 times at 10 ms,
  // about 4 seconds. After that destruction goes on even if a connection is still live.
  ~Node() {
    state_->stopped = true;
    DropConnections();
    listener_->Close();
    // The connections' tasks end before the node's state goes.
    for (int i = 0; i < 400 && listener_->Live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<uint16_t>& Ports() const { return sock_->Ports(); }
  uint16_t Port() const { return directPort_ ? directPort_ : Ports()[0]; }
  // "a,b,c" of the ports.
  std::string PortSet() const {
    std::string s;
    for (auto p : Ports()) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s;
  }
  // Fault modes, switched while running.
  void SetGrant(uint64_t g) { state_->grant = g; }
  // Takes effect for hellos checked afterwards; connections already authenticated stay up.
  void SetAuth(std::string a) {
    std::lock_guard lk(state_->mu);
    state_->auth = std::move(a);
  }
  // Closes every live connection with application code 0x101 (the client sees it at its next stream).
  void DropConnections() {
    // The list is swapped out under the lock and closed outside it, so closing cannot block on, or
    // re-enter, a lock held here. It contains connections that passed authentication with a
    // non-zero grant.
    std::vector<k::quic::QuicConnPtr> cs;
    {
      std::lock_guard lk(state_->mu);
      cs.swap(state_->conns);
    }
    for (auto& c : cs) c->CloseWithError(0x101, "dropped by the node");
  }
  size_t Live() const { return listener_->Live(); }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  // Shared with the running tasks. The mutex covers auth and conns, while grant can be changed at
  // any moment without it.
  struct state {
    std::mutex mu;
    std::string auth;
    std::atomic<uint64_t> grant{0};
    std::atomic<bool> stopped{false};
    std::vector<k::quic::QuicConnPtr> conns;
    std::shared_ptr<Seen> seen;
  };

  // Ends when Accept fails, as it does once the destructor closes the listener.
  static Task<void> acceptLoop(std::shared_ptr<k::quic::Listener> l, std::shared_ptr<state> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++st->seen->accepted;
      k::runtime::Spawn(serveConn(*c, st));
    }
  }

  // The returned Error tests true on failure, hence the callers' "if (...) co_return". A length of
  // zero succeeds without touching the stream, which lets an empty password or host through.
  static Task<k::Error> readN(k::net::Conn& c, std::string& out, size_t n) {
    out.resize(n);
    if (n == 0) co_return k::Error();
    co_return co_await k::net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  }

  static Task<void> serveConn(k::quic::QuicConnPtr c, std::shared_ptr<state> st) {
    auto ctl = co_await c->AcceptStream();
    if (!ctl) co_return;
    std::string h;
    // The fixed part is 19 bytes: byte 0 must be 3, and bytes 17 and 18 give the length of the
    // authentication that follows. The 16 bytes between are not interpreted, just kept in the
    // recorded hello.
    if (co_await readN(**ctl, h, 19)) co_return;
    const auto* u = reinterpret_cast<const uint8_t*>(h.data());
    std::string auth;
    if (co_await readN(**ctl, auth, be(u + 17, 2))) co_return;
    {
      std::lock_guard lk(st->seen->mu);
      st->seen->hellos.push_back(h + auth);
    }
    std::string want;
    {
      std::lock_guard lk(st->mu);
      want = st->auth;
    }
    const bool ok = u[0] == 3 && auth == want;
    std::string msg = ok ? "welcome" : "wrong password";
    // The reply is a status byte, two 8-byte rates, a 2-byte length and the message: 19 + 7 = 26
    // bytes for "welcome". A refusal has the same shape, so the client can read its reason.
    std::string sh(1, ok ? '\x01' : '\x00');
    putBE(sh, 50 * 125000, 8);
    putBE(sh, st->grant.load(), 8);
    putBE(sh, msg.size(), 2);
    sh += msg;
    co_await (*ctl)->Write(std::as_bytes(std::span(sh)));
    if (!ok || st->grant.load() == 0) {
      // The client is to close: refused, or granted a rate it cannot send at.
      co_await c->Done();
      // Read after Done(), when the connection has ended and the client's close code and reason
      // are known.
      auto info = c->Info();
      std::lock_guard lk(st->seen->mu);
      st->seen->clientCloses.push_back(std::to_string(info.code) + " " + info.reason);
      co_return;
    }
    {
      std::lock_guard lk(st->mu);
      st->conns.push_back(c);
    }
    // One table per connection, shared by its datagram loop and its streams, so session ids and
    // half-built messages of different clients cannot mix.
    auto sessions = std::make_shared<sessionTable>();
    sessions->seen = st->seen;
    k::runtime::Spawn(datagramLoop(c, sessions));
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) break;
      k::runtime::Spawn(serveStream(c, *s, sessions));
    }
    (*ctl)->Close();
  }

  struct session {
    k::net::PacketConnPtr sock;
  };
  struct sessionTable {
    std::mutex mu;
    std::map<uint32_t, session> byID;
    uint32_t next = 100;
    std::shared_ptr<Seen> seen;
    // Reassembly of one message at a time, as the protocol says.
    uint16_t msgID = 0;
    // One slot per fragment. An empty optional means not yet arrived, which differs from a
    // fragment that arrived with no data.
    std::vector<std::optional<std::string>> frags;
  };

  // A request is a type byte, a 2-byte host length, the host and a 2-byte port. Type 1 opens a UDP
  // session; other values are handled as TCP.
  static Task<void> serveStream(k::quic::QuicConnPtr c, k::quic::StreamPtr s, std::shared_ptr<sessionTable> tab) {
    std::string h;
    if (co_await readN(*s, h, 3)) co_return;
    const bool udp = h[0] == 1;
    std::string host, port;
    if (co_await readN(*s, host, be(reinterpret_cast<const uint8_t*>(h.data()) + 1, 2))) co_return;
    if (co_await readN(*s, port, 2)) co_return;
    // Captures by reference, which holds because each call is awaited before serveStream goes on.
    // The layout is status, 4-byte session id, 2-byte length and message; TCP answers carry id 0.
    auto respond = [&](bool ok, uint32_t id, const std::string& m) -> Task<void> {
      std::string r(1, ok ? '\x01' : '\x00');
      putBE(r, id, 4);
      putBE(r, m.size(), 2);
      r += m;
      co_await s->Write(std::as_bytes(std::span(r)));
    };
    if (udp) {
      // The host and port of a UDP request are not used: each datagram names its own destination.
      auto pc = k::net::ListenUDP(k::HostPort(k::IP::V4(127, 0, 0, 1), 0));
      if (!pc) co_return;
      uint32_t id;
      {
        // The session is registered before its id is sent, so a datagram that follows the answer
        // at once already finds its socket.
        std::lock_guard lk(tab->mu);
        id = tab->next++;
        tab->byID[id] = session{*pc};
      }
      co_await respond(true, id, "");
      k::runtime::Spawn(udpReplies(c, *pc, id, tab->seen));
      // The stream now serves as the session's lifetime: its bytes are discarded, and when reading
      // fails the socket is closed, which ends udpReplies, and the id is removed.
      std::vector<std::byte> buf(1024);
      for (;;) {
        auto r = co_await s->Read(buf);
        if (!r) break;
      }
      (*pc)->Close();
      {
        std::lock_guard lk(tab->mu);
        tab->byID.erase(id);
      }
      s->Close();
      co_return;
    }
    const uint16_t p = uint16_t(be(reinterpret_cast<const uint8_t*>(port.data()), 2));
    // A fixed name that lets a test provoke a refusal without needing a closed port.
    if (host == "refuse.test") {
      co_await respond(false, 0, "blocked by the node");
      s->Close();
      co_return;
    }
    // "localhost" is mapped by hand and no other name is resolved, so tests cannot reach beyond
    // this machine.
    auto ip = k::IP::Parse(host == "localhost" ? "127.0.0.1" : host);
    if (!ip || !ip->IsLoopback()) {
      co_await respond(false, 0, "loopback only");
      s->Close();
      co_return;
    }
    // Dialled before answering, so the client's status reflects the real outcome and a failure
    // carries the dial error's text.
    auto t = co_await k::net::DialTCP(k::HostPort(*ip, p));
    if (!t) {
      co_await respond(false, 0, t.error().Text());
      s->Close();
      co_return;
    }
    co_await respond(true, 0, "");
    k::net::ConnPtr tc = *t, sc = s;
    // One pump per direction: the first runs as its own task, the second in this one. Both hold
    // the connections through shared pointers.
    k::runtime::Spawn(pump(sc, tc));
    co_await pump(tc, sc);
  }

  // Copies until a read or write fails, then closes just the sending half, so the opposite
  // direction can finish. A full close is the fallback when the half-close returns an error.
  static Task<void> pump(k::net::ConnPtr from, k::net::ConnPtr to) {
    std::vector<std::byte> buf(32768);
    for (;;) {
      auto r = co_await from->Read(buf);
      if (!r) break;
      if (!co_await to->Write(std::span(buf).first(*r))) break;
    }
    if (to->CloseWrite()) to->Close();
  }

  static Task<void> udpReplies(k::quic::QuicConnPtr c, k::net::PacketConnPtr pc, uint32_t id,
                               std::shared_ptr<Seen> seen) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      nodeMsg m;
      m.session = id;
      m.host = r->second.AddrString();
      m.port = r->second.Port();
      m.data.assign(reinterpret_cast<const char*>(buf.data()), r->first);
      std::string whole = m.pack();
      // Asked anew for every reply, so the split follows the connection's current limit.
      const size_t max = c->MaxDatagramPayload();
      if (whole.size() <= max) {
        c->SendDatagram(std::span(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()));
        continue;
      }
      const size_t hdr = 14 + m.host.size(), f = max - hdr, n = (m.data.size() + f - 1) / f;
      static std::atomic<uint16_t> nextID{1};
      m.msgID = nextID++;
      // After 65535 the counter wraps to 0, which is skipped because datagramLoop uses 0 for "no
      // message in progress".
      if (m.msgID == 0) m.msgID = nextID++;
      ++seen->fragmentedReplies;
      std::string data = m.data;
      for (size_t i = 0; i < n; ++i) {
        nodeMsg x = m;
        x.fragID = uint8_t(i);
        x.fragCount = uint8_t(n);
        x.data = data.substr(i * f, f);
        std::string b = x.pack();
        c->SendDatagram(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      }
    }
  }

  // Handles the client-to-target direction of all the connection's UDP sessions. Malformed records
  // and unknown session ids are dropped without an answer.
  static Task<void> datagramLoop(k::quic::QuicConnPtr c, std::shared_ptr<sessionTable> tab) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      auto m = nodeMsg::unpack(d->data(), d->size());
      if (!m) continue;
      k::net::PacketConnPtr sock;
      std::optional<std::string> whole;
      {
        std::lock_guard lk(tab->mu);
        auto it = tab->byID.find(m->session);
        if (it == tab->byID.end()) continue;
        // Copied so that the send below runs without the lock, which must not be held across a
        // suspension.
        sock = it->second.sock;
        if (m->fragCount <= 1) {
          whole = m->data;
        } else if (m->fragID < m->fragCount) {
          ++tab->seen->fragmentedRequests;
          // A different message id abandons whatever was incomplete. If fragment 0 of message 5 is
          // followed by one of message 6, message 5 is lost.
          if (m->msgID != tab->msgID) {
            tab->msgID = m->msgID;
            tab->frags.assign(m->fragCount, std::nullopt);
          }
          // Bounded by the slots the first fragment created, since a later one may claim another
          // count. A duplicate overwrites its own slot.
          if (m->fragID < tab->frags.size()) tab->frags[m->fragID] = m->data;
          bool all = true;
          for (auto& f : tab->frags) all = all && f.has_value();
          if (all) {
            whole = std::string();
            // Joined in slot order, so fragments may arrive in any order.
            for (auto& f : tab->frags) *whole += *f;
            tab->frags.clear();
            tab->msgID = 0;
          }
        }
      }
      if (!whole) continue;
      auto ip = k::IP::Parse(m->host);
      if (!ip || !ip->IsLoopback()) continue;
      co_await sock->WriteTo(std::as_bytes(std::span(*whole)), k::HostPort(*ip, m->port));
    }
  }

  NodeOptions o_;
  std::shared_ptr<nodeSocket> sock_;
  std::shared_ptr<k::quic::Listener> listener_;
  uint16_t directPort_ = 0;
  // This initializer reads o_ and seen, so both must stay declared before state_.
  std::shared_ptr<state> state_ = [this] {
    auto s = std::make_shared<state>();
    s->auth = o_.auth;
    s->grant = o_.grant;
    s->seen = seen;
    return s;
  }();
};

}  // namespace testsupport::hynode
