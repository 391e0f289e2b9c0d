/*
 * Opens a TLS client connection whose session id hides an authenticator, and tells from the
 * server's certificate whether the peer holds the matching key. GetRealityConn builds the hello,
 * derives a key from one of its key shares and the configured public key, seals the session id and
 * runs the handshake. The verifier, shared with the TLS config's callback, receives that key
 * before the handshake and reports through its verified flag. A handshake that succeeds without
 * the flag means an ordinary site answered: the connection passes to a detached HTTP/2 visit and
 * the caller gets an error.
 */
#include "korvel/component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <mutex>
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/http/h2.h"
#include "korvel/component/tls/common.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"

namespace korvel::tls {
namespace {

std::mutex waitMu;
RealityFallbackWait& fallbackWait() {
  static RealityFallbackWait w;
  return w;
}

net::Task<bool> pause(std::chrono::nanoseconds d) {
  // The hook is copied under the lock and awaited after its release, so the mutex is not held
  // while the coroutine is suspended.
  RealityFallbackWait w;
  {
    std::lock_guard lk(waitMu);
    w = fallbackWait();
  }
  if (w) co_return co_await w(d);
  co_return co_await Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// Both ends are included: uniform(0, 9) can return 0 and 9.
int uniform(int lo, int hi) {
  auto& rng = ThreadEngine<std::mt19937>();
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

struct realityVerifier {
  // Not owned, and null until UClient has returned, which is why VerifyConnection tests it.
  UConn* uconn = nullptr;
  std::string serverName;
  std::string authKey;
  bool verified = false;

  // Success has two meanings here. A matching MAC sets verified, while a certificate that passes
  // the normal chain check returns no error and leaves the flag false. The caller must therefore
  // read the flag as well as the handshake's result.
  Error VerifyConnection(const ca::ConnectionState& st) {
    bool hybrid = uconn && uconn->Negotiation().group == kX25519MLKEM768;
    log::Debugln("REALITY localAddr: %v is using X25519MLKEM768 for TLS' communication: %v",
                 uconn ? uconn->RemoteAddr().String() : std::string(), hybrid);
    if (st.PeerCertificates.empty()) return Error("tls: server sent no certificate");
    std::vector<ca::X509Ptr> chain;
    for (const auto& der : st.PeerCertificates) {
      auto x = ca::ParseDER(der);
      if (!x) return Error("tls: failed to parse certificate from server");
      chain.push_back(std::move(x));
    }
    // Borrowed from the certificate, so it must not be freed and lives only as long as chain[0].
    EVP_PKEY* pub = X509_get0_pubkey(chain[0].get());
    if (pub && EVP_PKEY_id(pub) == EVP_PKEY_ED25519) {
      std::string raw(32, '\0');
      size_t n = raw.size();
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, chain[0].get());
      if (EVP_PKEY_get_raw_public_key(pub, reinterpret_cast<unsigned char*>(raw.data()), &n) == 1 && n == 32 && sig) {
        unsigned len = 0;
        unsigned char out[64];
        ::HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()),
               reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), out, &len);
        // The certificate's signature field is expected to hold HMAC-SHA512 of its raw public key
        // under authKey. An Ed25519 signature is also 64 bytes, so the MAC fits the field exactly.
        // Both lengths are checked first because the comparison reads 64 bytes from each side.
        if (len == 64 && ASN1_STRING_length(sig) == 64 && CRYPTO_memcmp(ASN1_STRING_get0_data(sig), out, 64) == 0) {
          verified = true;
          return {};
        }
      }
    }
    // The kernel's roots: the system's and the configured custom ones.
    return VerifyPeerChain(chain, ca::GetCertPool(), serverName, true, [] { return ntp::Now(); });
  }
};

// Gives 30 to 61 characters, so the request's size varies between visits.
std::string padding() { return std::string(static_cast<size_t>(30 + uniform(0, 31)), '0'); }

// Makes the refused connection look like a browser's visit to the real site: one HTTP/2 GET inside the
// handshaken session, a pause after the reply, then the close. Bounded: a silent site cannot hold it.
net::Task<void> realityClientFallback(UConnPtr conn, std::string serverName, ClientHelloID id) {
  auto limit = RealityFallbackLimit();
  // Set before the HTTP/2 setup so that the limit covers it too; the context below bounds only the
  // round trip.
  conn->SetDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(limit));
  auto h2 = http::newH2Conn(conn);
  if (!h2) {
    conn->Close();
    co_return;
  }
  http::Request req;
  auto url = http::URL::Parse("https://" + serverName);
  if (!url) {
    (*h2)->Close();
    conn->Close();
    co_return;
  }
  req.Url = *url;
  req.Headers.Set("User-Agent", id.Client);
  req.Headers.Set("Cookie", "padding=" + padding());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::duration_cast<Context::Clock::duration>(limit));
  auto resp = co_await (*h2)->RoundTrip(ctx, std::move(req));
  cancel();
  if (!resp) {
    (*h2)->Close();
    conn->Close();
    co_return;
  }
  // Waits 5 to 14 seconds. The result is ignored because the connection is closed either way.
  co_await pause(std::chrono::seconds(5 + uniform(0, 9)));
  resp->Body->Close();
  (*h2)->Close();
  conn->Close();
}

}  // namespace

namespace {
// Held as a plain count so that it can be atomic; getter and setter need no lock.
std::atomic<int64_t> fallbackLimitNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
}  // namespace

std::chrono::nanoseconds RealityFallbackLimit() { return std::chrono::nanoseconds(fallbackLimitNs.load()); }
void SetRealityFallbackLimit(std::chrono::nanoseconds d) { fallbackLimitNs.store(d.count()); }

void SetRealityFallbackWait(RealityFallbackWait w) {
  std::lock_guard lk(waitMu);
  fallbackWait() = std::move(w);
}

std::string RealitySessionPlain(std::chrono::system_clock::time_point now, const std::array<uint8_t, 8>& shortID) {
  std::string p(16, '\0');
  auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Writes the seconds as eight big-endian bytes. The version then overwrites the first three,
  // which are zero for present-day times, so the order matters. Bytes 4 to 7 keep the low 32 bits:
  // 0x65000000 seconds leaves 65 00 00 00 there.
  for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<char>(secs >> (56 - 8 * i));
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  for (size_t i = 0; i < 8; ++i) p[8 + i] = static_cast<char>(shortID[i]);
  return p;
}

net::Task<Result<UConnPtr>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, ClientHelloID id, std::string serverName,
                                           RealityConfig cfg) {
  (void)ctx;  // the handshake is bounded by the caller's deadline on conn
  constexpr int kAttempts = 4;
  std::string pub(reinterpret_cast<const char*>(cfg.PublicKey.data()), cfg.PublicKey.size());
  // Each attempt starts with a new verifier, config and hello. Only a missing key share leads to
  // another try, and that is found before the handshake starts; other errors return at once.
  for (int attempt = 1;; ++attempt) {
    auto verifier = std::make_shared<realityVerifier>();
    verifier->serverName = serverName;
    auto tcfg = std::make_shared<ca::TLSConfig>();
    tcfg->Time = [] { return ntp::Now(); };
    tcfg->ServerName = serverName;
    // The verifier replaces the ordinary checks.
    tcfg->InsecureSkipVerify = true;
    // The lambda holds its own reference, so the verifier lives as long as the config's callback
    // does.
    tcfg->VerifyConnection = [verifier](const ca::ConnectionState& st) { return verifier->VerifyConnection(st); };
    auto u = UClient(conn, tcfg, id, serverName);
    if (!u) co_return Fail(u.error());
    verifier->uconn = u->get();
    (*u)->AcceptSignatureScheme(0x0807);  // Ed25519
    if (!cfg.SupportX25519MLKEM768)
      if (auto e = (*u)->BuildRemovedX25519MLKEM768HandshakeState()) co_return Fail(e);
    ClientHello& hello = (*u)->Hello();
    // What the handshake drops before it encodes the hello is dropped here, so that the bytes sealed over are the
    // bytes sent: no tickets, no early data.
    std::erase_if(hello.extensions,
                  [](const Extension& e) { return e.type == ext::kEarlyData || e.type == ext::kPreSharedKey; });
    // The sealed bytes cannot cover themselves, so the hello is authenticated with 32 zeros in
    // this field. The receiver has to put the same zeros back before opening it.
    hello.sessionId.assign(32, '\0');

    bool retry = attempt < kAttempts;
    if (hello.keyShares.empty()) {
      if (retry) continue;
      co_return Fail(Error("nil keyShareKeys"));
    }
    // The classical share: X25519 first, then any other curve's (refused below), then the hybrid's X25519 half.
    const KeyShare* classical = nullptr;
    if (auto x = hello.keyShares.find(kX25519); x != hello.keyShares.end()) classical = x->second.get();
    for (const auto& [g, k] : hello.keyShares)
      if (g != kX25519MLKEM768 && !classical) classical = k.get();
    if (!classical) {
      auto h = hello.keyShares.find(kX25519MLKEM768);
      if (h != hello.keyShares.end()) classical = h->second.get();
    }
    if (!classical) {
      if (retry) continue;
      co_return Fail(Error("nil ecdheKey"));
    }
    // The hybrid share is accepted because its X25519 half can do this exchange; a share of
    // another curve cannot be combined with the server's key.
    if (classical->Group() != kX25519 && classical->Group() != kX25519MLKEM768)
      co_return Fail(Errorf("crypto/ecdh: private key of group 0x%04x is not an X25519 key", classical->Group()));
    auto shared = hpke::X25519(classical->Private(), pub);
    if (!shared) co_return Fail(shared.error());
    if (shared->empty()) co_return Fail(Error("nil auth_key"));
    // The random serves twice: its first 20 bytes salt the key derivation and its last 12 are the
    // nonce. It must not change between here and the seal, as this is only a view of it.
    std::string_view random = hello.random;
    verifier->authKey = HKDFExpand(Hash::SHA256, HKDFExtract(Hash::SHA256, random.substr(0, 20), *shared), "REALITY",
                                   shared->size());

    // Taken after the last edit of the hello. Any later change other than the session id would
    // make the bytes sent differ from those authenticated.
    std::string aad = hello.Marshal();
    auto aead = AEAD::New(kAES256GCM, verifier->authKey);
    if (!aead) co_return Fail(aead.error());
    std::string plain = RealitySessionPlain(ntp::Now(), cfg.ShortID);
    // 16 bytes of plaintext and a 16-byte tag make 32, the length of the zeros they replace, so
    // length fields and padding stay as they were.
    hello.sessionId = (*aead)->Seal(random.substr(20, 12), aad, plain);

    if (auto e = co_await (*u)->Handshake()) co_return Fail(e);
    log::Debugln("REALITY Authentication: %v, AEAD: %v", verifier->verified, "AES-256-GCM");
    verifier->uconn = u->get();
    if (verifier->verified) co_return *u;
    // The visit gets its own reference to the connection and closes it when done, while the caller
    // gets the error below without waiting for it.
    boost::asio::co_spawn(runtime::Executor(), realityClientFallback(*u, serverName, id), boost::asio::detached);
    co_return Fail(Error("REALITY authentication failed"));
  }
}

}  // namespace korvel::tls
