/*
 * Agrees the keys of a VLESS connection and hands back a CommonConn ready to carry records. The
 * settings are parsed into an instance, whose Init must succeed before Handshake will run. A hello
 * passes through the chain of configured keys to reach one relay secret; a full exchange then adds
 * fresh ML-KEM and X25519 secrets and yields a ticket, while a 0-RTT hello presents an earlier
 * ticket and reuses its secrets. Both ends must derive keys from the same contexts and open
 * messages in the order they were sealed. Tickets and sessions are shared between handshakes under
 * mu_.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/crypto/blake3/blake3.h"
#include "korvel/component/tls/mlkem.h"
#include "korvel/transport/vless/encryption/encryption.h"

namespace korvel::vless::encryption {
namespace {

namespace mlkem = tls::mlkem768;
namespace asio = boost::asio;

Bytes fromString(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}
Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
std::array<uint8_t, 2> be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
size_t readBE16(std::span<const uint8_t> b) { return static_cast<size_t>(b[0] << 8 | b[1]); }

struct X25519Key {
  Bytes priv, pub;
};
Result<X25519Key> x25519FromPrivate(std::span<const uint8_t> priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) return Fail("x25519: bad private key");
  X25519Key out{Bytes(priv.begin(), priv.end()), Bytes(32)};
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, out.pub.data(), &n);
  EVP_PKEY_free(k);
  return out;
}
X25519Key x25519Generate() { return *x25519FromPrivate(random(32)); }
Result<Bytes> x25519Shared(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  Bytes out(32);
  size_t n = 32;
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  bool ok = ctx && p && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  // OpenSSL refuses the all-zero result of a low-order point.
  if (!ok) return Fail("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  return out;
}

Bytes hash32(std::span<const uint8_t> key) {
  Bytes h = blake3::Sum(key, 64);
  h.resize(32);
  return h;
}

// A cancelled wait also ends as success, so a cut pause does not fail the handshake.
net::Task<Error> sleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return Error();
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Error();
}

// Sends the message whose padding starts at padStart in pieces: everything before the padding with the first
// piece, then the others, each followed by its pause; empty pieces are not written.
net::Task<Error> writePieces(net::Conn& c, std::span<const uint8_t> msg, size_t padStart, const DrawnPadding& d) {
  size_t at = 0;
  for (size_t i = 0; i < d.lens.size(); ++i) {
    // With padStart 1298 and lens 200, 0, 300 the writes end at 1498 and 1798; the middle length
    // writes nothing, but its pause still runs.
    size_t end = (i == 0 ? padStart : at) + d.lens[i];
    end = std::min(end, msg.size());
    if (end > at) {
      if (auto e = co_await net::WriteFull(c, msg.subspan(at, end - at))) co_return e;
      at = end;
    }
    if (i < d.gaps.size()) co_await sleepFor(d.gaps[i]);
  }
  if (at < msg.size()) {
    if (auto e = co_await net::WriteFull(c, msg.subspan(at))) co_return e;
  }
  co_return Error();
}

// The sealed padding of a hello: its 2-byte length, then its zeros.
void sealPadding(AEAD& a, size_t p, Bytes& out) {
  // p covers the 18-byte length block and the sealed zeros. For p = 135 the block says 117, which
  // is 101 zeros and a 16-byte tag. p must be at least 34; ParsePadding's floor of 35 and the
  // built-in 111 keep to that.
  auto lenBlock = a.Seal(be16(p - 18), {});
  out.insert(out.end(), lenBlock.begin(), lenBlock.end());
  Bytes zeros(p - 34);
  auto pad = a.Seal(zeros, {});
  out.insert(out.end(), pad.begin(), pad.end());
}

bool aesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace

bool ClientInstance::DefaultUseAES() {
  static const bool v = aesHardware();
  return v;
}

Error ClientInstance::Init(const std::vector<Bytes>& keys, uint32_t xorMode, uint32_t seconds, std::string_view padding) {
  if (initialized_) return Error("already initialized");
  if (keys.empty()) return Error("empty nfsPKeysBytes");
  // Each relay block is a public part and the next key's 32-byte hash: 32 + 32 for X25519, 1088 +
  // 32 for ML-KEM. The last block has no hash, hence the 32 taken off afterwards: an X25519 key
  // followed by an ML-KEM key makes 64 + 1120 - 32 = 1152.
  for (const auto& k : keys) {
    nfsKey key;
    key.pub = k;
    if (k.size() == 32) {
      key.x25519 = true;
      RelaysLength += 64;
    } else {
      std::string ct, ss;
      // Parsing the encapsulation key is checking it.
      if (k.size() != mlkem::kEncapsulationKeySize || !mlkem::Encapsulate(asView(k), ct, ss))
        return Error("mlkem768: invalid encapsulation key");
      RelaysLength += 1120;
    }
    NfsPKeys.push_back(std::move(key));
    Hash32s.push_back(hash32(k));
  }
  RelaysLength -= 32;
  XorMode = xorMode;
  Seconds = seconds;
  if (auto e = ParsePadding(padding, PaddingDesc)) return e;
  initialized_ = true;
  return {};
}

void ClientInstance::retireTicket(const Bytes& unitedKey) {
  std::unique_lock lk(mu_);
  // UnitedKey starts with the ticket's pfsKey, so the prefix tells whether the stored ticket is
  // still the one that connection used. A newer ticket, saved meanwhile by another handshake, is
  // kept.
  if (!pfsKey_.empty() && unitedKey.size() >= pfsKey_.size() &&
      std::equal(pfsKey_.begin(), pfsKey_.end(), unitedKey.begin()))
    expire_ = std::chrono::system_clock::now();
}

bool ClientInstance::HasTicket() {
  std::shared_lock lk(mu_);
  return std::chrono::system_clock::now() < expire_;
}

std::chrono::system_clock::time_point ClientInstance::Expire() {
  std::shared_lock lk(mu_);
  return expire_;
}

net::Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (!initialized_) co_return Fail("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, UseAES);
  auto pad = CreatPadding(PaddingDesc);
  size_t r = RelaysLength;
  // The hello is a 16-byte iv, the relay blocks, an 18-byte length block, 1232 bytes of sealed
  // keys (1184 + 32 + 16) and the padding.
  Bytes hello(16 + r + 1250 + pad.total);
  RAND_bytes(hello.data(), 16);
  std::span<const uint8_t> iv(hello.data(), 16);

  // The relay blocks: one public part per key, each but the last followed by the next key's masked hash.
  Bytes nfsSecret;
  size_t off = 16;
  std::unique_ptr<CTR> last;
  for (size_t k = 0; k < NfsPKeys.size(); ++k) {
    const auto& key = NfsPKeys[k];
    Bytes pub, shared;
    if (key.x25519) {
      auto eph = x25519Generate();
      auto s = x25519Shared(eph.priv, key.pub);
      if (!s) co_return Fail(s.error());
      pub = eph.pub;
      shared = std::move(*s);
    } else {
      std::string ct, ss;
      if (!mlkem::Encapsulate(asView(key.pub), ct, ss)) co_return Fail("mlkem768: invalid encapsulation key");
      pub = fromString(ct);
      shared = fromString(ss);
    }
    std::memcpy(hello.data() + off, pub.data(), pub.size());
    std::span<uint8_t> part(hello.data() + off, pub.size());
    if (XorMode > 0) NewCTR(key.pub, iv)->XOR(part);
    // last has already spent 32 keystream bytes on the hash before this part and goes on with the
    // next 32, so the server must unmask hash and part in that order.
    if (last) last->XOR(part.first(32));
    off += pub.size();
    if (k + 1 < NfsPKeys.size()) {
      last = NewCTR(shared, iv);
      std::memcpy(hello.data() + off, Hash32s[k + 1].data(), 32);
      last->XOR({hello.data() + off, 32});
      off += 32;
    }
    // Only the last key's secret goes into the record keys; the earlier ones serve to mask the
    // block after them.
    nfsSecret = std::move(shared);
  }
  auto helloAEAD = NewAEAD(iv, nfsSecret, UseAES);

  if (Seconds > 0) {
    std::shared_lock lk(mu_);
    // With a live ticket nothing is sent here: the hello waits in PreWrite and leaves with the
    // first record. The lock is held until the ticket and its key have both been used, so they
    // belong together.
    if (std::chrono::system_clock::now() < expire_) {
      c->Client = shared_from_this();
      c->UnitedKey = concat(pfsKey_, nfsSecret);
      Bytes zero(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(16 + r));
      // 32 is the sealed size of a 16-byte ticket, and the server tells the 0-RTT form by this
      // length.
      auto l = helloAEAD->Seal(be16(32), {});
      auto t = helloAEAD->Seal(ticket_, {});
      lk.unlock();
      zero.insert(zero.end(), l.begin(), l.end());
      zero.insert(zero.end(), t.begin(), t.end());
      c->Aead = NewAEAD(t, c->UnitedKey, UseAES);
      if (XorMode == XorRandom) {
        // The stored hello passes through this XorConn too, so its whole length is skipped on the
        // way out; the 16 bytes skipped on the way in are the server's opening bytes. Read sets
        // the peer's mask once it has them.
        c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), nullptr, zero.size(), 16);
      }
      c->PreWrite = std::move(zero);
      co_return c;
    }
  }

  // The forward-secret keys of this handshake.
  auto kem = mlkem::KeyGen();
  auto x = x25519Generate();
  Bytes pfsPublic = concat(fromString(kem.ek), x.pub);
  Bytes tail;
  auto l = helloAEAD->Seal(be16(1232), {});
  tail.insert(tail.end(), l.begin(), l.end());
  auto sealedKeys = helloAEAD->Seal(pfsPublic, {});
  tail.insert(tail.end(), sealedKeys.begin(), sealedKeys.end());
  sealPadding(*helloAEAD, pad.total, tail);
  std::memcpy(hello.data() + 16 + r, tail.data(), tail.size());
  if (auto e = co_await writePieces(*conn, hello, 16 + r + 1250, pad)) co_return Fail(e);

  // 1136 is the 1088-byte ML-KEM ciphertext, a 32-byte X25519 key and a 16-byte tag. It is sealed
  // under the same key as the client's hello, so it takes the maximum nonce, out of the way of the
  // counter, which begins at 1.
  Bytes reply(1136);
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(reply))) co_return Fail(e);
  auto opened = helloAEAD->Open(reply, {}, kMaxNonce.data());
  if (!opened) co_return Fail(opened.error());
  std::string kemShared;
  if (!mlkem::Decapsulate(kem.dk, asView(std::span(*opened).first(1088)), kemShared))
    co_return Fail("mlkem768: invalid ciphertext");
  auto xShared = x25519Shared(x.priv, std::span(*opened).subspan(1088, 32));
  if (!xShared) co_return Fail(xShared.error());
  Bytes pfsKey = concat(fromString(kemShared), *xShared);
  c->UnitedKey = concat(pfsKey, nfsSecret);
  // Each side's sending key takes its own public message as context, so the two directions differ
  // though they share UnitedKey.
  c->Aead = NewAEAD(pfsPublic, c->UnitedKey, UseAES);
  c->PeerAEAD = NewAEAD(*opened, c->UnitedKey, UseAES);

  // PeerAEAD's counter fixes the order from here: ticket, padding length, padding, then records.
  uint8_t sealedTicket[32];
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(sealedTicket))) co_return Fail(e);
  auto ticket = c->PeerAEAD->Open(sealedTicket, {});
  if (!ticket) co_return Fail(ticket.error());
  // The first two ticket bytes carry the lifetime in seconds: 0e 10 is 3600. Seconds only switches
  // ticket use on; the server decides how long a ticket lasts.
  size_t lifetime = readBE16(*ticket);
  if (Seconds > 0 && lifetime > 0) {
    std::unique_lock lk(mu_);
    expire_ = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    pfsKey_ = pfsKey;
    ticket_ = *ticket;
  }
  uint8_t sealedLen[18];
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(sealedLen))) co_return Fail(e);
  auto padLen = c->PeerAEAD->Open(sealedLen, {});
  if (!padLen) co_return Fail(padLen.error());
  size_t peerPad = readBE16(*padLen);
  // The padding itself is left for the first Read, so the handshake does not wait for pieces the
  // server sends with pauses between them.
  c->PeerPadding = peerPad;
  if (XorMode == XorRandom) {
    // The unread padding has no record header, so the XorConn passes that many incoming bytes
    // unmasked. The incoming iv is the opened ticket, not its sealed form.
    c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, *ticket), 0, peerPad);
  }
  co_return c;
}

ServerInstance::~ServerInstance() { Close(); }

Error ServerInstance::Init(const std::vector<Bytes>& keys, uint32_t xorMode, int64_t secondsFrom, int64_t secondsTo,
                           std::string_view padding) {
  if (initialized_) return Error("already initialized");
  if (keys.empty()) return Error("empty nfsSKeysBytes");
  for (const auto& k : keys) {
    nfsKey key;
    if (k.size() == 32) {
      auto x = x25519FromPrivate(k);
      if (!x) return x.error();
      key.x25519 = true;
      key.priv = x->priv;
      key.pub = x->pub;
      RelaysLength += 64;
    } else {
      if (k.size() != 64) return Error("mlkem768: invalid seed length");
      auto kp = mlkem::KeyGenFromSeed(asView(std::span(k).first(32)), asView(std::span(k).subspan(32)));
      key.priv = fromString(kp.dk);
      key.pub = fromString(kp.ek);
      RelaysLength += 1120;
    }
    Hash32s.push_back(hash32(key.pub));
    NfsSKeys.push_back(std::move(key));
  }
  RelaysLength -= 32;
  XorMode = xorMode;
  SecondsFrom = secondsFrom;
  SecondsTo = secondsTo;
  if (auto e = ParsePadding(padding, PaddingDesc)) return e;
  initialized_ = true;
  // startCleanup takes a weak pointer to this instance, so a shared_ptr must already own it, or
  // the cleanup task ends at its first tick.
  if (SecondsFrom > 0 || SecondsTo > 0) {
    tickets_.reserve(1024);
    startCleanup();
  }
  return {};
}

void ServerInstance::Close() {
  std::shared_ptr<void> t;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    t = std::exchange(timer_, nullptr);
  }
  if (t) {
    auto* timer = static_cast<asio::steady_timer*>(t.get());
    // An asio timer must not be used from two threads at once, so the cancel is posted to the
    // strand the cleanup task runs on. The captured t keeps the timer alive until then.
    asio::post(timer->get_executor(), [t] { static_cast<asio::steady_timer*>(t.get())->cancel(); });
  }
}

void ServerInstance::startCleanup() {
  auto strand = runtime::Strand();
  auto timer = std::make_shared<asio::steady_timer>(strand);
  timer_ = timer;
  // The task holds the instance only while it works, not while it sleeps, so a dropped instance
  // can be destroyed and the task then ends.
  std::weak_ptr<ServerInstance> self = weak_from_this();
  runtime::Spawn(strand, [](std::weak_ptr<ServerInstance> self, std::shared_ptr<asio::steady_timer> timer) -> net::Task<void> {
    for (;;) {
      timer->expires_after(std::chrono::seconds(60));
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto s = self.lock();
      if (!s || ec) co_return;
      {
        std::shared_lock lk(s->mu_);
        // A cancel that comes while no wait is pending has no effect, so the flag ends the task on
        // a later round.
        if (s->closed_) co_return;
      }
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      s->cleanup(now.count() / 60);
    }
  }(self, timer));
}

// lasts_ names the last ticket stored for an end minute, and tickets_ keeps the order of storing,
// so the tickets up to that one go. With A and B ending at 100 and C at 101, cleanup(100) removes
// A and B. A minute without an entry removes no session.
void ServerInstance::cleanup(int64_t minute) {
  std::unique_lock lk(mu_);
  Bytes last;
  if (auto it = lasts_.find(minute); it != lasts_.end()) last = it->second;
  lasts_.erase(minute);
  lasts_.erase(minute - 1);
  if (last.empty()) return;
  size_t n = 0;
  while (n < tickets_.size()) {
    sessions_.erase(tickets_[n]);
    if (tickets_[n++] == last) break;
  }
  tickets_.erase(tickets_.begin(), tickets_.begin() + static_cast<ptrdiff_t>(n));
}

size_t ServerInstance::SessionCount() {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

net::Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(net::ConnPtr conn, Bytes* fallback) {
  if (!initialized_) co_return Fail("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, true);
  size_t r = RelaysLength;
  Bytes head(16 + r);
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(head))) co_return Fail(e);
  // Copied before the loop below unmasks head in place, so fallback gets the bytes as they came
  // in.
  if (fallback) fallback->insert(fallback->end(), head.begin(), head.end());
  std::span<const uint8_t> iv(head.data(), 16);

  Bytes nfsSecret;
  size_t off = 16;
  std::unique_ptr<CTR> last;
  for (size_t k = 0; k < NfsSKeys.size(); ++k) {
    const auto& key = NfsSKeys[k];
    size_t n = key.x25519 ? 32 : mlkem::kCiphertextSize;
    std::span<uint8_t> part(head.data() + off, n);
    if (last) last->XOR(part.first(32));
    if (XorMode > 0) NewCTR(key.pub, iv)->XOR(part);
    Bytes shared;
    if (key.x25519) {
      // X25519 ignores this bit, so without the check two different encodings would give the same
      // secret.
      if (part[31] & 0x80) co_return Fail("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      auto s = x25519Shared(key.priv, part);
      if (!s) co_return Fail(s.error());
      shared = std::move(*s);
    } else {
      std::string ss;
      if (!mlkem::Decapsulate(asView(key.priv), asView(part), ss)) co_return Fail("mlkem768: invalid ciphertext");
      shared = fromString(ss);
    }
    off += n;
    if (k + 1 < NfsSKeys.size()) {
      last = NewCTR(shared, iv);
      std::span<uint8_t> h(head.data() + off, 32);
      last->XOR(h);
      if (!std::equal(h.begin(), h.end(), Hash32s[k + 1].begin())) {
        std::string list = "[";
        for (size_t i = 0; i < 32; ++i) list += (i ? " " : "") + std::to_string(h[i]);
        co_return Fail("unexpected hash32: " + list + "]");
      }
      off += 32;
    }
    nfsSecret = std::move(shared);
  }
  auto helloAEAD = NewAEAD(iv, nfsSecret, c->UseAES);

  uint8_t sealedLen[18];
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(sealedLen))) co_return Fail(e);
  if (fallback) fallback->insert(fallback->end(), sealedLen, sealedLen + 18);
  auto lenOpened = helloAEAD->Open(sealedLen, {});
  if (!lenOpened) {
    // A client without AES hardware sealed with ChaCha20-Poly1305.
    c->UseAES = false;
    // A new AEAD also brings the counter back to zero; the failed Open had moved the old one.
    helloAEAD = NewAEAD(iv, nfsSecret, false);
    lenOpened = helloAEAD->Open(sealedLen, {});
    if (!lenOpened) co_return Fail(lenOpened.error());
  }
  if (fallback) fallback->clear();
  size_t length = readBE16(*lenOpened);

  if (length == 32) {
    if (SecondsFrom == 0 && SecondsTo == 0) co_return Fail("0-RTT is not allowed");
    uint8_t sealedTicket[32];
    if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(sealedTicket))) co_return Fail(e);
    auto ticket = helloAEAD->Open(sealedTicket, {});
    if (!ticket) co_return Fail(ticket.error());
    std::shared_ptr<ServerSession> session;
    {
      std::shared_lock lk(mu_);
      // The copied shared_ptr keeps the session alive if cleanup removes it after the lock is
      // released.
      if (auto it = sessions_.find(*ticket); it != sessions_.end()) session = it->second;
    }
    if (!session) {
      // Looks like the rest of an unknown stream, never like a record.
      Bytes noise;
      do {
        noise = random(static_cast<size_t>(randBetween(1279, 2279)));
      } while (!DecodeHeader(noise).second);
      co_await net::WriteFull(*conn, std::span<const uint8_t>(noise));
      co_return Fail("expired ticket");
    }
    {
      std::lock_guard lk(session->mu);
      // The relay secret depends on the hello's ephemeral parts, so a hello sent twice with one
      // ticket gives the same secret and the second insert fails. One ticket may still serve many
      // connections.
      if (!session->NfsKeys.insert(nfsSecret).second) co_return Fail("replay detected");
    }
    c->UnitedKey = concat(session->PfsKey, nfsSecret);
    // These 16 bytes are the context of the server's sending key and the iv of its header mask.
    // They leave with the first record and the mask skips them, since the client must read them
    // plain.
    Bytes first = random(16);
    c->Aead = NewAEAD(first, c->UnitedKey, c->UseAES);
    c->PeerAEAD = NewAEAD(sealedTicket, c->UnitedKey, c->UseAES);
    if (XorMode == XorRandom) {
      c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, first), NewCTR(c->UnitedKey, iv), 16, 0);
    }
    c->PreWrite = std::move(first);
    co_return c;
  }
  // 1232 is 1184 + 32 + 16; a longer block is accepted, but only its first 1216 opened bytes are
  // used, here and in the key context.
  if (length < 1232) co_return Fail("too short length");

  Bytes sealedKeys(length);
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(sealedKeys))) co_return Fail(e);
  auto keys = helloAEAD->Open(sealedKeys, {});
  if (!keys) co_return Fail(keys.error());
  if (keys->size() < 1216) co_return Fail("too short length");
  std::string ct, kemShared;
  if (!mlkem::Encapsulate(asView(std::span(*keys).first(1184)), ct, kemShared))
    co_return Fail("mlkem768: invalid encapsulation key");
  auto x = x25519Generate();
  auto xShared = x25519Shared(x.priv, std::span(*keys).subspan(1184, 32));
  if (!xShared) co_return Fail(xShared.error());
  Bytes pfsKey = concat(fromString(kemShared), *xShared);
  c->UnitedKey = concat(pfsKey, nfsSecret);
  Bytes reply = concat(fromString(ct), x.pub);
  c->Aead = NewAEAD(reply, c->UnitedKey, c->UseAES);
  c->PeerAEAD = NewAEAD(std::span(*keys).first(1216), c->UnitedKey, c->UseAES);

  Bytes ticket = random(16);
  // With a single number the lifetime is 50 to 99 percent of it, so 600 gives 300 to 594; with a
  // range it is drawn from the range. Both zero give 0 and no session.
  int64_t lifetime =
      SecondsTo > 0 ? randBetween(SecondsFrom, SecondsTo) : randBetween(50, 100) * SecondsFrom / 100;
  ticket[0] = static_cast<uint8_t>(lifetime >> 8);
  ticket[1] = static_cast<uint8_t>(lifetime);
  if (lifetime > 0) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Rounded past the longest lifetime so that a session outlives its ticket: at second 6000 with
    // 600 the minute is 6600 / 60 + 2 = 112, while the ticket ends by minute 110.
    int64_t m = (now.count() + std::max(SecondsFrom, SecondsTo)) / 60 + 2;
    auto s = std::make_shared<ServerSession>();
    s->PfsKey = pfsKey;
    std::unique_lock lk(mu_);
    lasts_[m] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = std::move(s);
  }

  auto pad = CreatPadding(PaddingDesc);
  // The explicit nonce leaves helloAEAD's counter where it is, as it must still open the client's
  // padding in step.
  Bytes hello = helloAEAD->Seal(reply, {}, kMaxNonce.data());
  auto t = c->Aead->Seal(ticket, {});
  hello.insert(hello.end(), t.begin(), t.end());
  sealPadding(*c->Aead, pad.total, hello);
  // The padding starts at 1168: 1136 bytes of sealed reply and 32 of sealed ticket.
  if (auto e = co_await writePieces(*conn, hello, 1168, pad)) co_return Fail(e);

  // Read only after the reply is out, so the pauses in the client's padding do not delay it. It
  // must be off conn before records begin.
  uint8_t clientPadLen[18];
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(clientPadLen))) co_return Fail(e);
  auto cp = helloAEAD->Open(clientPadLen, {});
  if (!cp) co_return Fail(cp.error());
  Bytes clientPad(readBE16(*cp));
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(clientPad))) co_return Fail(e);
  if (auto o = helloAEAD->Open(clientPad, {}); !o) co_return Fail(o.error());
  if (XorMode == XorRandom) {
    c->Conn = std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, iv), 0, 0);
  }
  co_return c;
}

namespace {

struct parsed {
  uint32_t xorMode = 0;
  std::string third;
  std::vector<Bytes> keys;
  std::string padding;
};

// The shape both settings share; false when it is not kept.
bool parseFields(std::string_view s, bool server, parsed& out) {
  std::vector<std::string_view> f;
  for (std::string_view rest = s;;) {
    size_t dot = rest.find('.');
    f.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // At least one field must follow the mode and the third setting; whether there is a key among
  // them is left to Init, which refuses an empty list.
  if (f.size() < 4 || f[0] != "mlkem768x25519plus") return false;
  if (f[1] == "native") out.xorMode = XorNative;
  else if (f[1] == "xorpub") out.xorMode = XorPub;
  else if (f[1] == "random") out.xorMode = XorRandom;
  else return false;
  out.third = std::string(f[2]);
  for (size_t i = 3; i < f.size(); ++i) {
    // Length tells keys from padding: a 32-byte key takes 43 characters, while an item such as
    // 100-111-1111 has 12. Padding fields are joined again with dots for ParsePadding.
    if (f[i].size() >= 20) {
      auto d = DecodeBase64(f[i], Base64::RawURL, Base64Check::Exact);
      if (!d.ok) return false;
      size_t n = d.bytes.size();
      if (server ? (n != 32 && n != 64) : (n != 32 && n != 1184)) return false;
      out.keys.push_back(fromString(d.bytes));
    } else {
      if (!out.padding.empty()) out.padding += ".";
      out.padding += f[i];
    }
  }
  return true;
}

bool parseSeconds(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The lifetime travels in two bytes.
  return ec == std::errc() && p == s.data() + s.size() && v >= 0 && v <= 65535;
}

}  // namespace

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption) {
  if (encryption.empty() || encryption == "none") return std::shared_ptr<ClientInstance>();
  parsed p;
  auto bad = [&] { return Fail(Sprintf("invaild vless encryption value: %s", std::string(encryption))); };
  if (!parseFields(encryption, false, p)) return bad();
  uint32_t seconds;
  if (p.third == "0rtt") seconds = 1;
  else if (p.third == "1rtt") seconds = 0;
  else return bad();
  auto c = std::make_shared<ClientInstance>();
  if (auto e = c->Init(p.keys, p.xorMode, seconds, p.padding)) return Fail(Errorf("failed to use encryption: %w", e));
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption) {
  if (decryption.empty() || decryption == "none") return std::shared_ptr<ServerInstance>();
  parsed p;
  auto bad = [&] { return Fail(Sprintf("invaild vless decryption value: %s", std::string(decryption))); };
  if (!parseFields(decryption, true, p)) return bad();
  std::string_view t = p.third;
  if (t.ends_with('s')) t.remove_suffix(1);
  int64_t from = 0, to = 0;
  // 600s gives from 600 and to 0, 300-600s gives both, and 0s turns tickets off.
  size_t dash = t.find('-');
  if (!parseSeconds(t.substr(0, dash), from)) return bad();
  if (dash != std::string_view::npos && !parseSeconds(t.substr(dash + 1), to)) return bad();
  auto s = std::make_shared<ServerInstance>();
  if (auto e = s->Init(p.keys, p.xorMode, from, to, p.padding)) return Fail(Errorf("failed to use decryption: %w", e));
  return s;
}

}  // namespace korvel::vless::encryption
