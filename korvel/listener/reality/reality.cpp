/*
 * Accepts REALITY clients over TLS and relays connections whose hello fails the check to the
 * configured destination. Config::Build checks the settings and creates a Builder, whose
 * NewListener runs handshake on accepted connections. handshake collects the ClientHello and has
 * RealityCheck open it: success leads to a TLS server with a certificate made for the resulting
 * key, failure to splice, which relays both ways with optional rate limits. The bytes read are
 * kept in both cases, because the next reader needs the stream from its start.
 */
#include "korvel/listener/reality/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <set>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/listener/reality/hello_check.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"

namespace korvel::listener::reality {

struct Config::Builder::Impl {
  std::string privateKey;
  RealityCheck check;
  std::string dest, proxy;
  constant::TunnelPtr tunnel;
  LimitFallback upload, download;
  ca::PKeyPtr certKey;  // the Ed25519 key of every temporary certificate
};

namespace {

// Reports an odd length before any bad digit. Build runs it ahead of std::stoi, which would stop
// quietly at a bad second digit and read "1g" as 1.
Error hexError(std::string_view s) {
  if (s.size() % 2) return Error("encoding/hex: odd length hex string");
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Errorf("encoding/hex: invalid byte: U+%04X '%s'", static_cast<unsigned>(static_cast<unsigned char>(c)),
                    std::string(1, c));
  return {};
}

// A certificate for the key whose signature field is the HMAC of its public key under authKey: what a
// REALITY client checks instead of a chain.
Result<ca::KeyPairPtr> temporaryCertificate(EVP_PKEY* key, std::string_view authKey) {
  ca::X509Ptr x(X509_new());
  if (!x) return Fail(Error("reality: certificate allocation failed"));
  X509_set_version(x.get(), X509_VERSION_3);
  std::string serial = tls::RandomBytes(8);
  // Keeps the serial below 2^63, so its DER integer takes no extra leading zero byte.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from an hour ago, which leaves room for a client clock that runs behind.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400);
  X509_set_pubkey(x.get(), key);
  // Signing fills in the algorithm fields and a 64-byte Ed25519 signature; the HMAC-SHA512 written
  // over it below has the same length.
  if (X509_sign(x.get(), key, nullptr) <= 0) return Fail(Error("reality: certificate signing failed"));
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32) return Fail(Error("reality: invalid certificate key"));
  unsigned char mac[64];
  unsigned len = 0;
  ::HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), pub, n, mac, &len);
  const ASN1_BIT_STRING* csig = nullptr;
  X509_get0_signature(&csig, nullptr, x.get());
  // The pointer leads into x itself, so setting the bits changes the certificate.
  auto* sig = const_cast<ASN1_BIT_STRING*>(csig);
  if (!sig || ASN1_BIT_STRING_set(sig, mac, static_cast<int>(len)) != 1)
    return Fail(Error("reality: certificate signing failed"));
  auto impl = std::make_unique<ca::KeyPair::Impl>();
  // Encoded only now, so that the DER carries the HMAC, and before x is moved away.
  impl->der.push_back(ca::DER(x.get()));
  impl->chain.push_back(std::move(x));
  // impl->key will release its reference, while the caller keeps its own to the same key.
  EVP_PKEY_up_ref(key);
  impl->key.reset(key);
  return std::make_shared<const ca::KeyPair>(std::move(impl));
}

// The forwarded stream held to a rate once AfterBytes have passed (a token bucket of the burst's size).
class limitedConn final : public net::ForwardConn {
 public:
  limitedConn(net::ConnPtr c, LimitFallback l) : ForwardConn(std::move(c)), l_(l) {
    // Without a burst setting the bucket holds one second's worth: at 1000 bytes per second, 1000
    // tokens.
    burst_ = static_cast<double>(l.BurstBytesPerSec ? l.BurstBytesPerSec : l.BytesPerSec);
    tokens_ = burst_;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t done = 0;
    while (done < b.size()) {
      // With AfterBytes 1000 and 900 passed, this write is cut to 100 bytes and the rest goes
      // through the bucket.
      size_t free = passed_ < l_.AfterBytes ? static_cast<size_t>(l_.AfterBytes - passed_) : 0;
      size_t n = b.size() - done;
      if (free == 0) n = co_await take(n);
      else n = std::min(n, free);
      auto w = co_await inner_->Write(b.subspan(done, n));
      if (!w) co_return Fail(w.error());
      done += *w;
      passed_ += *w;
    }
    co_return done;
  }
  net::Task<Error> WriteBuffer(buf::Buffer b) override {
    auto r = co_await Write(std::span<const std::byte>(b.Bytes()));
    co_return r ? Error() : r.error();
  }

 private:
  // Waits until some bytes may go and returns how many (at most n).
  net::Task<size_t> take(size_t n) {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      // A zero last_ marks the first call, when the bucket is still full and there is no interval
      // to refill for.
      if (last_.time_since_epoch().count())
        tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() *
                                                 static_cast<double>(l_.BytesPerSec));
      last_ = now;
      if (tokens_ >= 1) {
        size_t k = std::min(n, static_cast<size_t>(tokens_));
        tokens_ -= static_cast<double>(k);
        co_return k;
      }
      // The time until one whole token exists: 0.25 tokens at 100 per second means 0.75 / 100 =
      // 7.5 ms.
      double wait = (1 - tokens_) / static_cast<double>(l_.BytesPerSec);
      co_await Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)));
    }
  }

  LimitFallback l_;
  uint64_t passed_ = 0;
  double burst_ = 0, tokens_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

net::ConnPtr limited(net::ConnPtr c, const LimitFallback& l) {
  // A rate of 0 means no limit; returning here also keeps take from dividing by zero.
  if (l.BytesPerSec == 0) return c;
  return std::make_shared<limitedConn>(std::move(c), l);
}

// An accepted REALITY connection: no half-close, and the relay may use the TLS connection itself.
class realityConnWrapper final : public net::ForwardConn {
 public:
  explicit realityConnWrapper(tls::ServerConnPtr c) : ForwardConn(c), tls_(std::move(c)) {}
  Error CloseWrite() override { return Close(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  tls::ServerConnPtr tls_;
};

// Forwards the connection, the bytes already read first, to the real site.
net::Task<void> splice(const Builder::Impl& b, net::ConnPtr raw, std::string sent) {
  // Lifts the hello deadline, which would otherwise cut the relay off.
  raw->SetReadDeadline({});
  // The kernel's tunnel of the moment when none was given at build time.
  auto dest = inner::HandleTcp(b.tunnel ? b.tunnel : inner::Tunnel(), b.dest, b.proxy);
  if (!dest) {
    raw->Close();
    co_return;
  }
  // Written before the relay starts, so the site sees the client's bytes in order; they bypass the
  // upload limit and its count.
  if (!sent.empty())
    if (auto e = co_await net::WriteFull(**dest, std::as_bytes(std::span(sent.data(), sent.size())))) {
      raw->Close();
      (*dest)->Close();
      co_return;
    }
  // Only writes are limited, so the download limit wraps the client's side and the upload limit
  // the destination's.
  co_await net::Relay(limited(raw, b.download), limited(*dest, b.upload));
}

net::Task<Result<net::ConnPtr>> handshake(std::shared_ptr<const Builder::Impl> b, net::ConnPtr raw) {
  // One deadline covers the whole hello and the TLS handshake; reads do not renew it, so a client
  // sending single bytes slowly gains no time.
  raw->SetReadDeadline(net::Clock::now() + HelloTimeout());
  std::string sent, msg;
  std::byte buf[4096];
  for (;;) {
    auto st = ReadClientHello(sent, msg);
    if (st == HelloStatus::Complete || st == HelloStatus::NotTLS) break;
    auto r = co_await raw->Read(buf);
    if (!r) {
      // Silent or gone before its hello ended: nothing to forward.
      raw->Close();
      co_return Fail(r.error());
    }
    sent.append(reinterpret_cast<const char*>(buf), *r);
  }
  // msg is filled only on Complete, so input that is not TLS takes the forwarding path.
  auto authKey = msg.empty() ? std::optional<std::string>() : b->check.Open(msg, ntp::Now());
  if (!authKey) {
    // Waits for the whole relay to end; the error afterwards tells the listener that there is no
    // connection to accept.
    co_await splice(*b, raw, std::move(sent));
    co_return Fail(Error("reality: forwarded to the destination"));
  }
  auto cert = temporaryCertificate(b->certKey.get(), *authKey);
  if (!cert) {
    raw->Close();
    co_return Fail(cert.error());
  }
  tls::ServerOptions opt;
  opt.certificate = *cert;
  opt.time = [] { return ntp::Now(); };
  opt.extraSignatureSchemes = {0x0807};  // browser hellos seldom offer Ed25519
  // The hello was already taken from raw, so it is replayed to the TLS server, which needs it for
  // its handshake.
  auto conn = tls::Server(net::NewCachedConn(raw, std::vector<std::byte>(reinterpret_cast<const std::byte*>(sent.data()),
                                                                          reinterpret_cast<const std::byte*>(sent.data()) + sent.size())),
                          std::move(opt));
  if (auto e = co_await conn->Handshake()) co_return Fail(e);
  raw->SetReadDeadline({});
  co_return net::ConnPtr(std::make_shared<realityConnWrapper>(conn));
}

std::atomic<int64_t> helloTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

}  // namespace

std::chrono::nanoseconds HelloTimeout() { return std::chrono::nanoseconds(helloTimeoutNs.load()); }
// Applies to handshakes begun later; a running one keeps the deadline it computed.
void SetHelloTimeout(std::chrono::nanoseconds d) { helloTimeoutNs.store(d.count()); }

Result<std::shared_ptr<const Builder>> Config::Build(constant::TunnelPtr tunnel) const {
  auto impl = std::make_shared<Builder::Impl>();
  auto key = DecodeBase64(PrivateKey, Base64::RawURL, Base64Check::Exact);
  if (!key.ok) {
    Error cause = Errorf("illegal base64 data at input byte %d", key.faultAt);
    return Fail(Error::Wrap("decode private key: " + cause.Text(), {cause}));
  }
  if (key.bytes.size() != 32) return Fail(Error("invalid private key"));
  impl->check.privateKey = key.bytes;
  impl->check.maxTimeDifference = std::chrono::microseconds(MaxTimeDifference);
  for (size_t i = 0; i < ShortID.size(); ++i) {
    const std::string& s = ShortID[i];
    // The limit is 8 bytes, or 16 digits; 17 digits pass here since 17 / 2 is 8, and hexError
    // refuses the odd length.
    if (s.size() / 2 > 8) return Fail(Errorf("invalid short_id[%d]: %s", i, s));
    if (Error e = hexError(s)) return Fail(Error::Wrap(Errorf("decode short_id[%d] '%s': ", i, s).Text() + e.Text(), {e}));
    std::array<uint8_t, 8> id{};
    // Filled from the left with zeros behind: "ab12" becomes ab 12 and six zero bytes, and Open
    // compares all eight.
    for (size_t j = 0; j + 1 < s.size(); j += 2) id[j / 2] = static_cast<uint8_t>(std::stoi(s.substr(j, 2), nullptr, 16));
    impl->check.shortIds.insert(id);
  }
  impl->check.serverNames.insert(ServerNames.begin(), ServerNames.end());
  impl->dest = Dest;
  impl->proxy = Proxy;
  impl->tunnel = std::move(tunnel);
  impl->upload = LimitFallbackUpload;
  impl->download = LimitFallbackDownload;
  // Created once per Build; handshake makes a new certificate with it for each client that passes
  // the check.
  impl->certKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl->certKey) return Fail(Error("reality: key generation failed"));
  auto b = std::make_shared<Builder>();
  b->impl = impl;
  return std::shared_ptr<const Builder>(b);
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  // The callback holds its own reference to impl, so it does not depend on the Builder staying
  // alive.
  auto b = impl;
  net::HandshakeFn fn = [b](ContextPtr, net::ConnPtr c) { return handshake(b, std::move(c)); };
  return net::NewHandleContextListener(Context::Background(), std::move(l), std::move(fn), [](const std::string& fault) {
    log::Errorln("reality server panic: %s\n%s", fault, "");
  });
}

}  // namespace korvel::listener::reality
