/*
 * Implements the WireGuard handshake and data path as a state machine without sockets: callers
 * pass in packets, datagrams or ticks and get back an Output to deliver. Send picks a peer by
 * inner destination and seals with its current session, or stages the packet and starts a
 * handshake. Receive sorts datagrams by type word and size, and a finished handshake installs a
 * new keypair and releases staged packets. Tick drives retries, keepalives and expiry. Peers,
 * routes and indices are shared under mu_, while transport packets are sealed and opened outside
 * it where possible.
 */
#include "korvel/transport/wireguard/engine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <deque>

namespace korvel::wireguard {
namespace {

using namespace std::chrono_literals;

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A function-local static, so the hash is computed on first use and initialised once even with
// concurrent callers.
const Hash& chainInit() {
  static const Hash h = Blake2s({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  return h;
}
const Hash& hashInit() {
  static const Hash h = Blake2s({chainInit(), text("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  return h;
}

// h is the running transcript, passed as associated data to the next Seal or Open. Both sides must
// mix the same bytes in the same order, or that Open fails.
void mixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }
// Advances the chain and yields no encryption key. Steps that need a key call Kdf directly and
// take a further output.
void mixKey(Hash& c, Bytes data) { Kdf(c, data, &c); }

// Each byte is widened before the shift: a byte of 0x80 or more promoted to int and shifted by 24
// would not fit in a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

template <size_t N>
void wipe(std::array<uint8_t, N>& a) {
  OPENSSL_cleanse(a.data(), N);
}

// The inner packet's own length and source address; false when it is no IP packet.
bool innerPacket(Bytes p, size_t* len, IP* src) {
  if (p.empty()) return false;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    // The IPv4 length includes its header and tells real data from padding. A 60-byte packet
    // arrives padded to 64, and total = 60 lets receiveTransport cut the last four bytes.
    size_t total = size_t(p[2]) << 8 | p[3];
    if (total < 20 || total > p.size()) return false;
    *len = total;
    *src = IP::FromBytes(p.data() + 12, 4);
    return true;
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    // The IPv6 length field leaves out the fixed 40-byte header, so a field of 20 gives a total of
    // 60.
    size_t total = (size_t(p[4]) << 8 | p[5]) + 40;
    if (total > p.size()) return false;
    *len = total;
    *src = IP::FromBytes(p.data() + 8, 16);
    return true;
  }
  return false;
}

// Returns a default IP for anything that is not IPv4 or IPv6, which Send drops. Unmap makes an
// IPv4-mapped destination match IPv4 prefixes, as receiveTransport does for sources.
IP destination(Bytes p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return IP::FromBytes(p.data() + 16, 4);
  if (p.size() >= 40 && (p[0] >> 4) == 6) return IP::FromBytes(p.data() + 24, 16).Unmap();
  return IP();
}

// Limit of packets waiting per peer for a session; at the limit Send discards the oldest to admit
// the newest.
constexpr size_t kMaxStaged = 128;
constexpr auto kInitiationRate = std::chrono::milliseconds(20);

}  // namespace

// One session's keys and counters. sendCounter supplies the nonce, so a value must not be used
// twice with the same send key. The replay window has its own mutex because it is checked while
// mu_ is not held.
struct Engine::keypair {
  Key send{}, recv{};
  uint32_t localIndex = 0, remoteIndex = 0;
  Time created{};
  bool initiator = false;
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayFilter replay;
  ~keypair() {
    wipe(send);
    wipe(recv);
  }
};

// Everything known about one remote key: its configuration, the handshake in flight, up to three
// sessions, timers and waiting packets. Apart from the atomic byte counts it is read and changed
// under the engine's mu_.
struct Engine::peer {
  Key pub{}, psk{}, ss{};
  bool ssOk = false;
  Hash mac1Key{}, cookieKey{};
  AddrPort endpoint;
  int keepalive = 0;
  // Handshake in flight.
  enum class hs { none, initiationCreated } state = hs::none;
  // The transcript and chain as they stood after our initiation; consumeResponse continues from
  // them.
  Hash hash{}, chain{};
  Key ephPriv{};
  // Zero means that no index is reserved, which works because newIndex does not hand out zero.
  uint32_t hsLocal = 0;
  std::array<uint8_t, 12> lastTimestamp{};
  Time lastInitiationConsumed{};
  bool anyInitiationConsumed = false;
  // Outgoing packets use current. A session we made as responder waits in next until the initiator
  // sends on it, and previous still opens packets that were under way during the switch.
  std::shared_ptr<keypair> current, previous, next;
  // The cookie the responder gave us, and the mac1 it answers.
  Mac lastMac1{};
  // Set when a message with a mac1 is built and cleared by the cookie reply that answers it, so
  // one mac1 accepts one cookie.
  bool mac1Sent = false;
  Mac cookie{};
  Time cookieTime{};
  bool haveCookie = false;
  // Timers.
  bool attempting = false;
  Time attemptStart{}, lastInitiationSent{};
  bool sentInitiation = false;
  Duration jitter{};
  bool keepaliveArmed = false;
  Time keepaliveDue{};
  bool newHandshakeArmed = false;
  Time newHandshakeDue{};
  Time lastTraversal{};
  bool traversed = false;
  Time lastHandshake{};
  bool everHandshake = false;
  // Plain packets waiting for a session. An empty entry stands for a keepalive.
  std::deque<std::vector<uint8_t>> staged;
  std::atomic<uint64_t> tx{0}, rx{0};
  ~peer() {
    wipe(psk);
    wipe(ss);
    wipe(ephPriv);
  }
};

// Maps a receiver index from the wire to its peer. The weak pointer keeps a leftover entry from
// holding a removed peer alive.
struct Engine::index_entry {
  std::weak_ptr<peer> p;
  std::shared_ptr<keypair> kp;  // null while the index names a handshake
};

namespace {
// The limits on age and message count both apply. A session past either one is no longer used for
// sending and a new handshake is needed.
bool usable(const std::shared_ptr<Engine::keypair>& kp, Time now) {
  return kp && now - kp->created < kRejectAfterTime && kp->sendCounter.load() < kRejectAfterMessages;
}
}  // namespace

// The wall and monotonic clocks are sampled once as a pair. Handshake timestamps add monotonic
// time to the wall start, so later wall clock changes cannot move them backwards. monoStart_ calls
// now_, which must therefore be declared before it.
Engine::Engine(Options o)
    : now_(o.now ? std::move(o.now) : [] { return Clock::now(); }),
      underLoadHandshakes_(o.underLoadHandshakes),
      wallStart_(std::chrono::system_clock::now()),
      monoStart_(now_()) {}

Engine::~Engine() {
  wipe(priv_);
  wipe(cookieSecret_);
}

// Draws random values until one is nonzero and unused, then reserves it with an empty entry. The
// caller has to fill in the peer, and for a session the keypair too.
uint32_t Engine::newIndex() {
  uint32_t v = 0;
  do {
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), 4));
  } while (v == 0 || index_.contains(v));
  index_[v] = std::make_shared<index_entry>();
  return v;
}

void Engine::dropIndex(uint32_t idx) {
  if (idx) index_.erase(idx);
}

// Indices and prefixes go first, because matching the prefixes needs the peer that the iterator
// still refers to. The caller must hold mu_.
void Engine::removePeer(const Key& pub) {
  auto it = peers_.find(pub);
  if (it == peers_.end()) return;
  auto& p = *it->second;
  dropIndex(p.hsLocal);
  for (auto* kp : {&p.current, &p.previous, &p.next})
    if (*kp) dropIndex((*kp)->localIndex);
  std::erase_if(allowed_, [&](auto& a) { return a.second.lock() == it->second; });
  peers_.erase(it);
}

// Longest prefix wins: if a /8 and a /16 both contain dst, bits goes to 16 whichever comes first.
// Starting at -1 lets a /0 match too. The raw pointer is good only while mu_ is held.
Engine::peer* Engine::route(const IP& dst) {
  peer* best = nullptr;
  int bits = -1;
  for (auto& [prefix, wp] : allowed_) {
    if (prefix.Bits() > bits && prefix.Contains(dst)) {
      if (auto p = wp.lock()) best = p.get(), bits = prefix.Bits();
    }
  }
  return best;
}

Error Engine::IpcSet(std::string_view textIn) {
  // The text is parsed in full before the lock is taken, so a parse error leaves the running
  // configuration untouched.
  auto cfg = ParseIpcSet(textIn);
  if (!cfg) return cfg.error();
  std::lock_guard lk(mu_);
  if (cfg->Amnezia) {
    obf_ = *cfg->Amnezia;
    // The transport type word is copied to an atomic because Send and Receive read it without
    // holding mu_.
    h4_ = obf_.h4;
  }
  if (cfg->PrivateKey) {
    priv_ = *cfg->PrivateKey;
    pub_ = PublicKey(priv_);
    hasKey_ = true;
    mac1Key_ = Blake2s({text("mac1----"), pub_});
    cookieKey_ = Blake2s({text("cookie--"), pub_});
    // Our own public key must not be a peer; the same rule skips it when peers are added below.
    removePeer(pub_);
    // The static shared secret depends on both keys, so a new private key means computing it again
    // for peers that already exist.
    for (auto& [k, p] : peers_) p->ssOk = SharedSecret(priv_, p->pub, &p->ss);
  }
  if (cfg->ReplacePeers) {
    while (!peers_.empty()) removePeer(peers_.begin()->first);
  }
  for (auto& ip : cfg->Peers) {
    if (ip.Remove) {
      removePeer(ip.PublicKey);
      continue;
    }
    auto it = peers_.find(ip.PublicKey);
    if (it == peers_.end()) {
      if (ip.UpdateOnly) continue;
      if (hasKey_ && ip.PublicKey == pub_) continue;
      auto p = std::make_shared<peer>();
      p->pub = ip.PublicKey;
      p->mac1Key = Blake2s({text("mac1----"), p->pub});
      p->cookieKey = Blake2s({text("cookie--"), p->pub});
      if (hasKey_) p->ssOk = SharedSecret(priv_, p->pub, &p->ss);
      it = peers_.emplace(ip.PublicKey, std::move(p)).first;
    }
    auto& sp = it->second;
    // Fields missing from the text keep their old values, so an update can change just one of
    // them.
    if (ip.PresharedKey) sp->psk = *ip.PresharedKey;
    if (ip.Endpoint) sp->endpoint = *ip.Endpoint;
    if (ip.PersistentKeepalive) sp->keepalive = *ip.PersistentKeepalive;
    if (ip.ReplaceAllowedIPs) std::erase_if(allowed_, [&](auto& a) { return a.second.lock() == sp; });
    for (auto& prefix : ip.AllowedIPs) {
      // A prefix belongs to one peer: naming it again moves it.
      std::erase_if(allowed_, [&](auto& a) { return a.first == prefix; });
      allowed_.emplace_back(prefix, sp);
    }
  }
  return {};
}

// Builds the first handshake message, or returns an empty vector when a key exchange is not
// possible. Those exits come before the peer is changed, so a handshake already pending survives
// them. Layout: index at 4, ephemeral key at 8, sealed static key at 40, sealed timestamp at 88,
// MACs at 116 and 132.
std::vector<uint8_t> Engine::makeInitiation(peer& p, Time now) {
  if (!hasKey_ || !p.ssOk) return {};
  std::vector<uint8_t> msg(kInitiationSize, 0);
  Hash chain = chainInit();
  Hash hash = Blake2s({hashInit(), p.pub});
  Key eph = NewPrivateKey();
  Key ephPub = PublicKey(eph);
  Key dh{};
  if (!SharedSecret(eph, p.pub, &dh)) return {};
  // The type word is the message's own: the MACs cover it as sent.
  put32(&msg[0], obf_.h1);
  mixKey(chain, ephPub);
  std::memcpy(&msg[8], ephPub.data(), 32);
  mixHash(hash, ephPub);
  Hash k;
  Kdf(chain, dh, &chain, &k);
  Key key;
  std::memcpy(key.data(), k.data(), 32);
  // Counter 0 is used for each handshake Seal because the KDF step before it gives a new key for
  // that one use.
  Seal(key, 0, pub_, hash, &msg[40]);
  mixHash(hash, Bytes(&msg[40], 48));
  Kdf(chain, p.ss, &chain, &k);
  std::memcpy(key.data(), k.data(), 32);
  // TAI64N, the nanoseconds coarsened so a timestamp tells little about the clock.
  auto wall = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - monoStart_);
  auto since = wall.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  uint32_t ns = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // Rounds down to steps of 16,777,216 ns: 50,000,000 becomes 33,554,432. Two initiations within
  // one step carry equal timestamps, and the receiver refuses the second.
  ns -= ns % 0x1000000;
  uint64_t tai = 0x400000000000000aull + uint64_t(secs.count());
  uint8_t ts[12];
  // Big-endian order lets consumeInitiation compare two timestamps with a plain memcmp.
  for (int i = 0; i < 8; ++i) ts[i] = uint8_t(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = uint8_t(ns >> (24 - 8 * i));
  Seal(key, 0, Bytes(ts, 12), hash, &msg[88]);
  mixHash(hash, Bytes(&msg[88], 28));
  wipe(key);
  wipe(dh);

  // Dropping the old index first means a late response to the superseded initiation finds no
  // handshake.
  dropIndex(p.hsLocal);
  p.hsLocal = newIndex();
  index_[p.hsLocal]->p = peers_[p.pub];
  put32(&msg[4], p.hsLocal);
  // The MAC covers the first 116 bytes, so the index must already be in place. It is kept in the
  // peer because a cookie reply is sealed with it as associated data.
  p.lastMac1 = Blake2sMac(p.mac1Key, Bytes(msg.data(), 116));
  p.mac1Sent = true;
  std::memcpy(&msg[116], p.lastMac1.data(), 16);
  // An old cookie is not used, as the responder may have changed its secret by then. mac2 then
  // stays zero.
  if (p.haveCookie && now - p.cookieTime < kCookieRefreshTime - kRekeyTimeout) {
    auto m2 = Blake2sMac(p.cookie, Bytes(msg.data(), 132));
    std::memcpy(&msg[132], m2.data(), 16);
  }
  p.chain = chain;
  p.hash = hash;
  p.ephPriv = eph;
  p.state = peer::hs::initiationCreated;
  wipe(eph);
  return msg;
}

// Queues an initiation and returns whether it did. Ordinary calls do nothing while an attempt is
// running or within kRekeyTimeout of the last initiation, so callers may ask freely. Only Tick
// passes retry, which keeps attemptStart so that the give-up time counts from the first try.
bool Engine::beginHandshake(peer& p, Time now, Output& out, bool retry) {
  if (!retry && p.attempting) return false;
  if (!retry && p.sentInitiation && now - p.lastInitiationSent < kRekeyTimeout) return false;
  if (!p.endpoint.IsValid()) return false;
  auto msg = makeInitiation(p, now);
  if (msg.empty()) return false;
  if (!retry) p.attemptStart = now;
  p.attempting = true;
  p.lastInitiationSent = now;
  p.sentInitiation = true;
  uint16_t r;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), 2));
  // Adds 0 to 333 ms to the retry delay, so that two peers starting together drift apart.
  p.jitter = std::chrono::milliseconds(r % 334);
  p.lastTraversal = now, p.traversed = true;
  stats_.initiationsSent++;
  for (int i = 0; i < obf_.jc; ++i) {
    uint16_t r16;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r16), 2));
    // The size lies between jmin and jmax inclusive, which needs jmax to be no less than jmin.
    // With 40 and 70, a draw of 100 gives 40 + 100 % 31 = 47 bytes.
    std::vector<uint8_t> junk(size_t(obf_.jmin + r16 % (obf_.jmax - obf_.jmin + 1)));
    RandomBytes(junk);
    out.send.push_back({p.endpoint, std::move(junk)});
  }
  out.send.push_back({p.endpoint, padded(obf_.s1, std::move(msg))});
  return true;
}

// Puts s random bytes in front of a finished message. The MACs were computed without them, and
// Receive skips the same number before parsing.
std::vector<uint8_t> Engine::padded(size_t s, std::vector<uint8_t> msg) {
  if (s == 0) return msg;
  std::vector<uint8_t> d(s + msg.size());
  RandomBytes(std::span(d.data(), s));
  std::memcpy(d.data() + s, msg.data(), msg.size());
  return d;
}

bool Engine::underLoad(Time now) { return now < underLoadUntil_; }

// Derives the cookie from a rotating secret and the sender's address and port. Nothing is stored
// per sender: the same value is computed again to check mac2, until the secret changes.
Mac Engine::cookieFor(const AddrPort& from, Time now) {
  if (!cookieSecretSet_ || now - cookieSecretTime_ >= kCookieRefreshTime) {
    RandomBytes(cookieSecret_);
    cookieSecretTime_ = now;
    cookieSecretSet_ = true;
  }
  std::vector<uint8_t> src(from.Addr().data(), from.Addr().data() + from.Addr().size());
  src.push_back(uint8_t(from.Port() >> 8));
  src.push_back(uint8_t(from.Port()));
  return Blake2sMac(cookieSecret_, src);
}

// Returns whether the handshake may go on to the costly key exchange. mac1 is always required;
// under load the sender must also prove with mac2 that it receives at its address. If it cannot, a
// cookie reply is queued and the message is dropped.
bool Engine::checkMacs(Bytes d, size_t macOff, const AddrPort& from, Time now, Output& out, uint32_t sender) {
  auto m1 = Blake2sMac(mac1Key_, d.first(macOff));
  if (!ConstantTimeEqual(m1, d.subspan(macOff, 16))) return false;
  if (!underLoad(now)) return true;
  auto m2 = Blake2sMac(cookieFor(from, now), d.first(macOff + 16));
  if (ConstantTimeEqual(m2, d.subspan(macOff + 16, 16))) return true;
  std::vector<uint8_t> reply(kCookieReplySize, 0);
  put32(&reply[0], obf_.h3);
  put32(&reply[4], sender);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::memcpy(&reply[8], nonce.data(), 24);
  auto cookie = cookieFor(from, now);
  // The received mac1 is the associated data, so only the sender of that very message can match
  // the cookie to its lastMac1.
  XSeal(cookieKey_, nonce, cookie, d.subspan(macOff, 16), &reply[32]);
  stats_.cookieRepliesSent++;
  out.send.push_back({from, std::move(reply)});
  return false;
}

// Responder side: repeats the initiator's transcript, finds the peer from the decrypted static
// key, then answers and derives a session. Peer state is left alone until the timestamp has been
// opened and found newer than the last one.
void Engine::consumeInitiation(Bytes d, const AddrPort& from, Time now, Output& out) {
  if (!hasKey_ || d.size() != kInitiationSize) return void(stats_.invalidDropped++);
  const uint32_t sender = le32(&d[4]);
  if (!checkMacs(d, 116, from, now, out, sender)) return;
  Hash chain = chainInit();
  Hash hash = Blake2s({hashInit(), pub_});
  Key ephI;
  std::memcpy(ephI.data(), &d[8], 32);
  mixKey(chain, ephI);
  mixHash(hash, ephI);
  Key dh{};
  if (!SharedSecret(priv_, ephI, &dh)) return void(stats_.invalidDropped++);
  Hash k;
  Kdf(chain, dh, &chain, &k);
  Key key;
  std::memcpy(key.data(), k.data(), 32);
  Key staticI;
  if (!Open(key, 0, d.subspan(40, 48), hash, staticI.data())) return void(stats_.invalidDropped++);
  mixHash(hash, d.subspan(40, 48));
  auto it = peers_.find(staticI);
  if (it == peers_.end() || !it->second->ssOk) return void(stats_.invalidDropped++);
  auto sp = it->second;
  peer& p = *sp;
  Kdf(chain, p.ss, &chain, &k);
  std::memcpy(key.data(), k.data(), 32);
  std::array<uint8_t, 12> ts;
  if (!Open(key, 0, d.subspan(88, 28), hash, ts.data())) return void(stats_.invalidDropped++);
  mixHash(hash, d.subspan(88, 28));
  // Replayed or flooding initiations change nothing.
  if (std::memcmp(ts.data(), p.lastTimestamp.data(), 12) <= 0) return void(stats_.replayDropped++);
  if (p.anyInitiationConsumed && now - p.lastInitiationConsumed <= kInitiationRate) return void(stats_.invalidDropped++);
  p.lastTimestamp = ts;
  p.lastInitiationConsumed = now;
  p.anyInitiationConsumed = true;
  // The initiation is authenticated by now, so the peer's endpoint follows it to a new address.
  p.endpoint = from;

  // The response.
  std::vector<uint8_t> msg(kResponseSize, 0);
  put32(&msg[0], obf_.h2);
  Key eph = NewPrivateKey();
  Key ephPub = PublicKey(eph);
  mixKey(chain, ephPub);
  mixHash(hash, ephPub);
  std::memcpy(&msg[12], ephPub.data(), 32);
  // Two exchanges follow, our ephemeral key with the initiator's ephemeral and then with its
  // static key. consumeResponse gets the same secrets from the private halves, in the same order.
  if (!SharedSecret(eph, ephI, &dh)) return void(stats_.invalidDropped++);
  mixKey(chain, dh);
  if (!SharedSecret(eph, p.pub, &dh)) return void(stats_.invalidDropped++);
  mixKey(chain, dh);
  Hash tau;
  Kdf(chain, p.psk, &chain, &tau, &k);
  mixHash(hash, tau);
  std::memcpy(key.data(), k.data(), 32);
  // The payload is empty, so only a 16-byte tag is written. It opens only if the initiator reached
  // the same chain, preshared key and transcript.
  Seal(key, 0, {}, hash, &msg[44]);
  mixHash(hash, Bytes(&msg[44], 16));
  wipe(eph);
  wipe(dh);
  wipe(key);

  auto kp = std::make_shared<keypair>();
  Hash t1, t2;
  Kdf(chain, {}, &t1, &t2);
  // The first output is the initiator's sending key, so here it is recv. consumeResponse assigns
  // the pair the other way round.
  std::memcpy(kp->recv.data(), t1.data(), 32);
  std::memcpy(kp->send.data(), t2.data(), 32);
  wipe(t1), wipe(t2), wipe(chain);
  kp->created = now;
  kp->initiator = false;
  kp->remoteIndex = sender;
  kp->localIndex = newIndex();
  index_[kp->localIndex]->p = sp;
  index_[kp->localIndex]->kp = kp;
  if (p.next) dropIndex(p.next->localIndex);
  // Kept out of current until the initiator's first packet shows that it has the keys. An earlier
  // unconfirmed session is replaced.
  p.next = kp;
  put32(&msg[4], kp->localIndex);
  put32(&msg[8], sender);
  p.lastMac1 = Blake2sMac(p.mac1Key, Bytes(msg.data(), 60));
  p.mac1Sent = true;
  std::memcpy(&msg[60], p.lastMac1.data(), 16);
  if (p.haveCookie && now - p.cookieTime < kCookieRefreshTime - kRekeyTimeout) {
    auto m2 = Blake2sMac(p.cookie, Bytes(msg.data(), 76));
    std::memcpy(&msg[76], m2.data(), 16);
  }
  p.lastHandshake = now, p.everHandshake = true;
  p.lastTraversal = now, p.traversed = true;
  stats_.handshakes++;
  out.send.push_back({from, padded(obf_.s2, std::move(msg))});
}

// Initiator side: finds the pending handshake by index, completes the transcript and turns it into
// the current session. An index that already names a session is refused, so a repeated response
// has no effect.
void Engine::consumeResponse(Bytes d, const AddrPort& from, Time now, Output& out) {
  if (!hasKey_ || d.size() != kResponseSize) return void(stats_.invalidDropped++);
  const uint32_t sender = le32(&d[4]), receiver = le32(&d[8]);
  if (!checkMacs(d, 60, from, now, out, sender)) return;
  auto at = index_.find(receiver);
  if (at == index_.end() || at->second->kp) return void(stats_.invalidDropped++);
  auto sp = at->second->p.lock();
  if (!sp || sp->state != peer::hs::initiationCreated || sp->hsLocal != receiver) return void(stats_.invalidDropped++);
  peer& p = *sp;
  // Working on copies leaves the pending handshake intact if this response proves false, so the
  // genuine one can still complete it.
  Hash chain = p.chain, hash = p.hash;
  Key ephR;
  std::memcpy(ephR.data(), &d[12], 32);
  mixKey(chain, ephR);
  mixHash(hash, ephR);
  Key dh{};
  if (!SharedSecret(p.ephPriv, ephR, &dh)) return void(stats_.invalidDropped++);
  mixKey(chain, dh);
  if (!SharedSecret(priv_, ephR, &dh)) return void(stats_.invalidDropped++);
  mixKey(chain, dh);
  wipe(dh);
  Hash tau, k;
  Kdf(chain, p.psk, &chain, &tau, &k);
  mixHash(hash, tau);
  Key key;
  std::memcpy(key.data(), k.data(), 32);
  uint8_t none[1];
  bool ok = Open(key, 0, d.subspan(44, 16), hash, none);
  wipe(key);
  if (!ok) return void(stats_.invalidDropped++);

  auto kp = std::make_shared<keypair>();
  Hash t1, t2;
  Kdf(chain, {}, &t1, &t2);
  std::memcpy(kp->send.data(), t1.data(), 32);
  std::memcpy(kp->recv.data(), t2.data(), 32);
  wipe(t1), wipe(t2), wipe(chain);
  kp->created = now;
  kp->initiator = true;
  kp->localIndex = receiver;
  kp->remoteIndex = sender;
  at->second->kp = kp;
  // The handshake index now belongs to the session. Without this reset the next makeInitiation
  // would drop it and cut off incoming packets.
  p.hsLocal = 0;
  p.state = peer::hs::none;
  wipe(p.ephPriv);
  // Any unconfirmed session is discarded, the oldest loses its index, and the one in use moves to
  // previous to receive late packets.
  if (p.next) dropIndex(p.next->localIndex), p.next.reset();
  if (p.previous) dropIndex(p.previous->localIndex);
  p.previous = std::move(p.current);
  p.current = kp;
  p.attempting = false;
  p.endpoint = from;
  p.lastHandshake = now, p.everHandshake = true;
  p.lastTraversal = now, p.traversed = true;
  p.newHandshakeArmed = false;
  stats_.handshakes++;
  // The first packet confirms the keys to the responder.
  if (p.staged.empty()) sendKeepalive(p, now, out);
  else sendStaged(p, now, out);
}

void Engine::consumeCookie(Bytes d, Time now) {
  if (d.size() != kCookieReplySize) return void(stats_.invalidDropped++);
  // The index may name a handshake or a session, since initiations and responses both carry a mac1
  // that can draw a cookie reply.
  auto at = index_.find(le32(&d[4]));
  if (at == index_.end()) return void(stats_.invalidDropped++);
  auto sp = at->second->p.lock();
  if (!sp || !sp->mac1Sent) return void(stats_.invalidDropped++);
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), &d[8], 24);
  Mac cookie;
  Key key;
  std::memcpy(key.data(), sp->cookieKey.data(), 32);
  if (!XOpen(key, nonce, d.subspan(32, 32), sp->lastMac1, cookie.data())) return void(stats_.invalidDropped++);
  sp->cookie = cookie;
  sp->cookieTime = now;
  sp->haveCookie = true;
  sp->mac1Sent = false;
  stats_.cookiesReceived++;
}

// Seals one packet while mu_ is held, for staged packets and keepalives; Send has its own path
// that seals after unlocking.
void Engine::sealTo(const std::shared_ptr<keypair>& kp, peer& p, Bytes packet, Time now, Output& out, bool keepalive) {
  const uint64_t counter = kp->sendCounter.fetch_add(1);
  // Rounds up to a multiple of 16: 61 becomes 64, and 0 stays 0. A keepalive is thus header and
  // tag alone, which the receiver recognises by its empty plaintext.
  const size_t padded = (packet.size() + 15) & ~size_t(15);
  std::vector<uint8_t> buf(kTransportHeader + padded + kTagSize, 0);
  put32(&buf[0], h4_.load(std::memory_order_relaxed));
  put32(&buf[4], kp->remoteIndex);
  put64(&buf[8], counter);
  std::vector<uint8_t> plain(packet.begin(), packet.end());
  plain.resize(padded, 0);
  Seal(kp->send, counter, plain, {}, &buf[kTransportHeader]);
  p.tx += buf.size();
  p.lastTraversal = now, p.traversed = true;
  p.keepaliveArmed = false;
  // Data should bring some answer, so it arms a timer that starts a new handshake if nothing
  // authentic arrives in time. Keepalives do not arm it.
  if (keepalive) stats_.keepalivesSent++;
  else if (!p.newHandshakeArmed) p.newHandshakeArmed = true, p.newHandshakeDue = now + kKeepaliveTimeout + kRekeyTimeout;
  out.send.push_back({p.endpoint, std::move(buf)});
}

void Engine::sendStaged(peer& p, Time now, Output& out) {
  auto kp = p.current;
  if (!usable(kp, now)) return;
  while (!p.staged.empty()) {
    auto pkt = std::move(p.staged.front());
    p.staged.pop_front();
    sealTo(kp, p, pkt, now, out, pkt.empty());
  }
}

void Engine::sendKeepalive(peer& p, Time now, Output& out) {
  if (usable(p.current, now)) return sealTo(p.current, p, {}, now, out, true);
  // With no session, an empty entry is staged so that something is sent once the handshake ends. A
  // packet already waiting does that job as well.
  if (p.staged.empty()) p.staged.emplace_back();
  beginHandshake(p, now, out, false);
}

// Chooses the session and reserves a counter under mu_, then seals unlocked so that several
// callers can encrypt at once. The shared pointers keep the session and peer alive if they are
// removed meanwhile.
void Engine::Send(Bytes packet, Output& out) {
  IP dst = destination(packet);
  if (!dst.IsValid()) return void(stats_.invalidDropped++);
  std::shared_ptr<keypair> kp;
  AddrPort ep;
  std::shared_ptr<peer> sp;
  uint64_t counter = 0;
  {
    std::lock_guard lk(mu_);
    const Time now = now_();
    peer* p = route(dst);
    if (!p) return void(stats_.unroutedDropped++);
    sp = peers_[p->pub];
    if (!usable(p->current, now) || !p->endpoint.IsValid()) {
      if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
      p->staged.emplace_back(packet.begin(), packet.end());
      beginHandshake(*p, now, out, false);
      return;
    }
    kp = p->current;
    // Only the initiator renews, which stops both ends from starting handshakes together. The
    // packet still leaves on the old session.
    if (kp->initiator && (now - kp->created >= kRekeyAfterTime || kp->sendCounter.load() >= kRekeyAfterMessages))
      beginHandshake(*p, now, out, false);
    ep = p->endpoint;
    counter = kp->sendCounter.fetch_add(1);
    p->lastTraversal = now, p->traversed = true;
    p->keepaliveArmed = false;
    if (!p->newHandshakeArmed) p->newHandshakeArmed = true, p->newHandshakeDue = now + kKeepaliveTimeout + kRekeyTimeout;
  }
  const size_t padded = (packet.size() + 15) & ~size_t(15);
  std::vector<uint8_t> buf(kTransportHeader + padded + kTagSize, 0);
  put32(&buf[0], h4_.load(std::memory_order_relaxed));
  put32(&buf[4], kp->remoteIndex);
  put64(&buf[8], counter);
  // Sealed in place: the padding is the tail of the same buffer.
  std::memcpy(&buf[kTransportHeader], packet.data(), packet.size());
  Seal(kp->send, counter, Bytes(&buf[kTransportHeader], padded), {}, &buf[kTransportHeader]);
  sp->tx += buf.size();
  out.send.push_back({ep, std::move(buf)});
}

// Looks up the session under mu_, opens the packet unlocked, then locks again to update the peer.
// Nothing about the peer changes before both the tag and the replay check pass.
void Engine::receiveTransport(Bytes d, const AddrPort& from, Output& out) {
  if (d.size() < kTransportHeader + kTagSize) return void(stats_.invalidDropped++);
  const uint32_t receiver = le32(&d[4]);
  const uint64_t counter = le64(&d[8]);
  std::shared_ptr<keypair> kp;
  std::shared_ptr<peer> sp;
  {
    std::lock_guard lk(mu_);
    auto at = index_.find(receiver);
    if (at == index_.end() || !at->second->kp) return void(stats_.invalidDropped++);
    kp = at->second->kp;
    sp = at->second->p.lock();
    if (!sp || now_() - kp->created >= kRejectAfterTime) return void(stats_.invalidDropped++);
  }
  std::vector<uint8_t> plain(d.size() - kTransportHeader - kTagSize);
  if (!Open(kp->recv, counter, d.subspan(kTransportHeader), {}, plain.data())) return void(stats_.invalidDropped++);
  {
    std::lock_guard lk(kp->replayMu);
    // Checked after Open, so a forged packet cannot mark a counter as seen and block the real one.
    if (!kp->replay.Validate(counter, kRejectAfterMessages)) return void(stats_.replayDropped++);
  }
  std::lock_guard lk(mu_);
  const Time now = now_();
  peer& p = *sp;
  // The peer may have been removed while the lock was released.
  if (!peers_.contains(p.pub)) return;
  if (p.next == kp) {
    // The initiator's first packet confirms the keys.
    if (p.previous) dropIndex(p.previous->localIndex);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.next.reset();
  }
  p.endpoint = from;
  p.lastTraversal = now, p.traversed = true;
  p.newHandshakeArmed = false;
  p.rx += d.size();
  // Renews a session close to its rejection age, for an initiator that mostly receives and so
  // would not trigger the check in Send.
  if (p.current == kp && kp->initiator && !p.attempting &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    beginHandshake(p, now, out, false);
  if (!p.staged.empty()) sendStaged(p, now, out);
  // A keepalive ends here: it has refreshed the timers and endpoint but carries nothing for the
  // stack.
  if (plain.empty()) return;
  size_t len = 0;
  IP src;
  if (!innerPacket(plain, &len, &src)) return void(stats_.invalidDropped++);
  // The inner source must route back to the peer that sent it, so one peer cannot use addresses
  // assigned to another.
  if (route(src.Unmap()) != &p) return void(stats_.sourceDropped++);
  // Data received is answered by a keepalive after kKeepaliveTimeout unless something is sent
  // first, which disarms it.
  if (!p.keepaliveArmed) p.keepaliveArmed = true, p.keepaliveDue = now + kKeepaliveTimeout;
  plain.resize(len);
  out.packets.push_back(std::move(plain));
}

void Engine::Receive(Bytes d, const AddrPort& from, Output& out) {
  if (d.size() < 4) return void(stats_.invalidDropped++);
  // The reserved bytes are part of the type word: a datagram with any of them set is not ours.
  if (le32(d.data()) == h4_.load(std::memory_order_relaxed)) return receiveTransport(d, from, out);
  std::lock_guard lk(mu_);
  const Time now = now_();
  // A handshake message is known by its size and the type word after its padding; anything else (junk among it)
  // is dropped.
  auto is = [&](size_t pad, size_t size, uint32_t type) {
    return d.size() == pad + size && le32(&d[pad]) == type;
  };
  const bool initiation = is(obf_.s1, kInitiationSize, obf_.h1), response = is(obf_.s2, kResponseSize, obf_.h2);
  if (initiation || response) {
    // Counts handshake messages in windows of a second, before their MACs are checked. Going over
    // the limit turns on the mac2 demand for one second from the latest excess message.
    if (now - loadWindow_ >= std::chrono::seconds(1)) loadWindow_ = now, loadCount_ = 0;
    if (++loadCount_ > underLoadHandshakes_) underLoadUntil_ = now + std::chrono::seconds(1);
    if (initiation) consumeInitiation(d.subspan(obf_.s1), from, now, out);
    else consumeResponse(d.subspan(obf_.s2), from, now, out);
  } else if (is(0, kCookieReplySize, obf_.h3)) {
    consumeCookie(d, now);
  } else {
    stats_.invalidDropped++;
  }
}

// Expects frequent calls, since timers only fire here. For each peer it retries or abandons a
// handshake, then handles the timers for missing answers and keepalives, and last expires old
// sessions.
void Engine::Tick(Output& out) {
  std::lock_guard lk(mu_);
  const Time now = now_();
  for (auto& [key, sp] : peers_) {
    peer& p = *sp;
    if (p.attempting && now - p.lastInitiationSent >= kRekeyTimeout + p.jitter) {
      // Giving up also discards the staged packets; a later Send can start a fresh attempt.
      if (now - p.attemptStart >= kRekeyAttemptTime) {
        p.attempting = false;
        p.staged.clear();
        p.newHandshakeArmed = false;
      } else {
        beginHandshake(p, now, out, true);
      }
    }
    if (p.newHandshakeArmed && now >= p.newHandshakeDue) {
      p.newHandshakeArmed = false;
      beginHandshake(p, now, out, false);
    }
    if (p.keepaliveArmed && now >= p.keepaliveDue) {
      p.keepaliveArmed = false;
      sendKeepalive(p, now, out);
    }
    // A peer with no traffic yet is due at once, so a persistent keepalive brings up the session
    // without waiting for data.
    if (p.keepalive > 0 && (!p.traversed || now - p.lastTraversal >= std::chrono::seconds(p.keepalive)))
      sendKeepalive(p, now, out);
    // Long after the last handshake the sessions are released. The keypair destructor wipes the
    // keys when the last holder lets go.
    if (p.everHandshake && now - p.lastHandshake >= 3 * kRejectAfterTime && (p.current || p.previous || p.next)) {
      for (auto* kp : {&p.current, &p.previous, &p.next}) {
        if (*kp) dropIndex((*kp)->localIndex), kp->reset();
      }
    }
  }
}

// Returns a snapshot copied under the lock; for an unknown key the info keeps its defaults.
Engine::PeerInfo Engine::Peer(const Key& publicKey) {
  std::lock_guard lk(mu_);
  PeerInfo info;
  auto it = peers_.find(publicKey);
  if (it == peers_.end()) return info;
  info.found = true;
  info.hasSession = usable(it->second->current, now_());
  info.lastHandshake = it->second->lastHandshake;
  info.endpoint = it->second->endpoint;
  info.txBytes = it->second->tx;
  info.rxBytes = it->second->rx;
  return info;
}

}  // namespace korvel::wireguard
