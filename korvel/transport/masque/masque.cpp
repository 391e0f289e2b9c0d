/*
 * Brings up a connect-ip tunnel over HTTP/3 or HTTP/2 and moves IP packets through it. The key and
 * certificate functions build the TLS settings a connection needs beforehand. ConnectTunnel waits
 * for the peer's SETTINGS, sends the CONNECT and starts two background tasks that feed one packet
 * queue; ConnectTunnelH2 sends a streamed CONNECT whose bodies carry capsules, parsed as the
 * caller reads. Both hand back the HTTP client with the packet side, and report a refused
 * certificate as the login error.
 */
#include "korvel/transport/masque/masque.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <openssl/err.h>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/log/log.h"

namespace korvel::masque {

namespace {

KeyPtr own(EVP_PKEY* k) { return KeyPtr(k, EVP_PKEY_free); }

// Takes the oldest queued OpenSSL error, then empties the queue so that leftovers of this failure
// do not turn up in a later report.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Copies the text out before BIO_free, because p points into memory the BIO owns. A failed
// allocation or write gives an empty string.
std::string pemOf(const std::function<int(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  if (b && write(b) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    out.assign(p, size_t(n));
  }
  BIO_free(b);
  return out;
}

}  // namespace

Result<KeyPtr> ParsePrivateKey(std::string_view base64) {
  auto d = DecodeBase64(base64, Base64::Std, Base64Check::Exact);
  if (!d.ok) return Fail(Errorf("failed to decode private key: %v", Error("illegal base64 data at input byte " + std::to_string(d.faultAt))));
  const auto* p = reinterpret_cast<const unsigned char*>(d.bytes.data());
  // The type-specific form of an EC key is SEC 1.
  EVP_PKEY* k = d.bytes.empty() ? nullptr : d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(d.bytes.size()));
  if (!k) {
    ERR_clear_error();
    return Fail(Errorf("failed to parse private key: %v", Error("x509: failed to parse EC private key")));
  }
  return own(k);
}

Result<KeyPtr> ParsePublicKey(std::string_view base64) {
  auto d = DecodeBase64(base64, Base64::Std, Base64Check::Exact);
  if (!d.ok) return Fail(Errorf("failed to decode public key: %v", Error("illegal base64 data at input byte " + std::to_string(d.faultAt))));
  const auto* p = reinterpret_cast<const unsigned char*>(d.bytes.data());
  EVP_PKEY* k = d.bytes.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, long(d.bytes.size()));
  if (!k) return Fail(Errorf("failed to parse public key: %v", Error("x509: failed to parse public key")));
  // Ownership is taken before the type check, so the return for a key that is not EC still frees
  // it.
  auto key = own(k);
  if (EVP_PKEY_base_id(k) != EVP_PKEY_EC) return Fail("failed to assert public key as ECDSA");
  return key;
}

// Signs the certificate with its own key and passes both on as PEM. The signature covers the other
// fields, so anything added must be set before X509_sign.
Result<ca::KeyPairPtr> GenerateCert(const KeyPtr& key, std::chrono::system_clock::time_point now) {
  if (!key) return Fail("no private key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Fail(sslError());
  // Version 3 like any certificate made today; nothing else is named.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  const time_t t = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), t) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), t + 24 * 3600))
    return Fail(sslError());
  if (X509_set_pubkey(x.get(), key.get()) != 1) return Fail(sslError());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail(sslError());
  auto certPEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  auto keyPEM = pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return ca::X509KeyPair(certPEM, keyPEM);
}

namespace {

// Every presented certificate must carry the pinned key; the faults of all that do not are joined.
Error checkPinned(const KeyPtr& pinned, const ca::ConnectionState& cs) {
  std::vector<Error> faults;
  std::string text;
  for (const auto& der : cs.PeerCertificates) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
    // The key is lent by x and usable only within this pass of the loop. A certificate that does
    // not parse leaves k null and is reported like one with a non-EC key.
    EVP_PKEY* k = x ? X509_get0_pubkey(x.get()) : nullptr;
    Error e;
    if (!k || EVP_PKEY_base_id(k) != EVP_PKEY_EC) e = Error("x509: cannot verify signature: algorithm unimplemented");
    else if (EVP_PKEY_eq(k, pinned.get()) != 1)
      e = Error("x509: no valid chains built: remote endpoint has a different public key than what we trust");
    if (!e) continue;
    text += (text.empty() ? "" : "\n") + e.Text();
    faults.push_back(e);
  }
  if (faults.empty()) return {};
  return Error::Wrap(text, faults);
}

}  // namespace

Result<ca::TLSConfigPtr> PrepareTlsConfig(const KeyPtr& privateKey, const KeyPtr& publicKey, std::string serverName,
                                          bool insecure, ca::TimeSource clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // This certificate is thrown away: making it once here turns an unusable key into a set-up error
  // instead of a failure during a handshake.
  auto first = GenerateCert(privateKey, clock());
  if (!first) return Fail(Errorf("failed to generate cert: %v", first.error()));
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->GetClientCertificate = [privateKey, clock]() -> Result<ca::KeyPairPtr> {
    auto c = GenerateCert(privateKey, clock());
    if (!c) return Fail(Errorf("failed to generate cert: %v", c.error()));
    return c;
  };
  cfg->ServerName = std::move(serverName);
  cfg->NextProtos = {"h3"};
  // Set in both modes. Without insecure, the server is judged by the callback on the next line,
  // which compares public keys and looks at neither names nor dates.
  cfg->InsecureSkipVerify = true;
  if (!insecure) cfg->VerifyConnection = [publicKey](const ca::ConnectionState& cs) { return checkPinned(publicKey, cs); };
  return cfg;
}

// 0x100 + 49 is 0x131, the number the overload below finds in text. The close must come from the
// peer, so the same code raised locally does not count.
bool IsLoginRefused(const quic::CloseInfo& info) {
  return info.kind == quic::CloseInfo::Kind::Transport && info.remote && info.code == 0x100 + 49;
}

// Depends on the exact wording and hex form of that text; if it changes, a refused login passes
// for an ordinary dial failure.
bool IsLoginRefused(const Error& dialErr) {
  // A dial that failed carries only the close's error, whose text the QUIC layer made from the same fields.
  return dialErr.Is(quic::ErrTransportClose()) &&
         dialErr.Text().find("Transport error 0x131 (remote)") != std::string::npos;
}

const Error& ErrLoginFailed() {
  static const Error e(
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service");
  return e;
}

// --- capsules ---------------------------------------------------------------------------------------------------

Task<Error> CapsuleReader::fill(uint8_t* out, size_t n) {
  // Refills buf_ whenever it runs dry, so n may exceed the buffer: 20000 bytes take at least two
  // reads of up to 16384. A stream end is passed on as plain EOF even after a partial copy;
  // callers already inside a capsule turn it into an unexpected EOF.
  while (n > 0) {
    if (off_ == end_) {
      auto r = co_await r_->Read(buf_);
      if (!r) co_return r.error();
      off_ = 0, end_ = *r;
    }
    size_t k = std::min(n, end_ - off_);
    std::memcpy(out, buf_.data() + off_, k);
    off_ += k, out += k, n -= k;
  }
  co_return Error();
}

// Discards through the same buffer, so a huge announced length costs no memory. A capsule header
// came before, which makes any end of stream here an unexpected one.
Task<Error> CapsuleReader::skip(uint64_t n) {
  while (n > 0) {
    if (off_ == end_) {
      auto r = co_await r_->Read(buf_);
      if (!r) co_return r.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : r.error();
      off_ = 0, end_ = *r;
    }
    uint64_t k = std::min<uint64_t>(n, end_ - off_);
    off_ += size_t(k), n -= k;
  }
  co_return Error();
}

// The first byte tells the length: 0x40 0x25 is a two-byte form holding 37. EOF before that byte
// stays EOF, so Next can tell a finished stream from one cut inside a number.
Task<Result<uint64_t>> CapsuleReader::varint() {
  uint8_t b[8];
  if (auto e = co_await fill(b, 1)) co_return Fail(e);
  const size_t len = http3::VarintLen(b[0]);
  if (len > 1) {
    if (auto e = co_await fill(b + 1, len - 1)) co_return Fail(e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e);
  }
  auto v = http3::ReadVarint(http3::View(b, len));
  co_return v->value;
}

Task<Result<CapsuleReader::Capsule>> CapsuleReader::Next(bool wantOnlyDatagrams) {
  for (;;) {
    auto type = co_await varint();
    if (!type) co_return Fail(type.error());
    auto length = co_await varint();
    if (!length) co_return Fail(length.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : length.error());
    const bool datagram = *type == http3::CapsuleDatagram;
    const bool ours = !wantOnlyDatagrams && (*type == CapsuleAddressAssign || *type == CapsuleAddressRequest ||
                                             *type == CapsuleRouteAdvertisement);
    // Tested before the value is allocated, because the length is the peer's claim. An oversized
    // DATAGRAM is an error, while an oversized capsule of another type is skipped below.
    if (datagram && *length > kMaxDatagramCapsule)
      co_return Fail(Errorf("connect-ip: DATAGRAM capsule of %d bytes is over the limit", int64_t(*length)));
    if (!(datagram || ours) || *length > kMaxDatagramCapsule) {
      if (auto e = co_await skip(*length)) co_return Fail(e);
      continue;
    }
    Capsule c;
    c.type = *type;
    c.value.resize(size_t(*length));
    if (auto e = co_await fill(c.value.data(), c.value.size())) co_return Fail(e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e);
    co_return c;
  }
}

// --- HTTP/3 ---------------------------------------------------------------------------------------------------

namespace {

// A connection's reads as a body.
class connReader final : public http::Reader {
 public:
  explicit connReader(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return c_->Read(buf); }

 private:
  net::ConnPtr c_;
};


// The connect-ip client on one request stream: datagrams with context ID 0 both ways, capsules read on the
// stream until it ends, which ends the tunnel.
class h3IpConn final : public IpConn, public std::enable_shared_from_this<h3IpConn> {
 public:
  h3IpConn(quic::QuicConnPtr q, http3::TunnelPtr t) : q_(std::move(q)), t_(std::move(t)) {}

  // Needs the object to be held by a shared_ptr already, so the constructor cannot do this. Both
  // tasks keep a reference: dropping the caller's pointer does not end the tunnel, Close does.
  void start() {
    runtime::Spawn(datagrams(shared_from_this()));
    runtime::Spawn(capsules(shared_from_this()));
  }

  Task<Result<Bytes>> ReadPacket() override {
    for (;;) {
      auto d = co_await in_.Recv();
      if (!d) co_return Fail(closeErr());
      auto id = http3::ReadVarint(*d);
      if (!id || id->value != 0) continue;  // a context we never opened
      // For 00 45 ... the ID is one byte long and pkt starts at the 45. pkt points into d, so it
      // is checked before the erase shifts the bytes.
      View pkt = View(*d).subspan(id->len);
      if (auto e = handleIncomingProxiedPacket(pkt)) {
        log::Debugln("dropping proxied packet: %s", e.Text());
        continue;
      }
      d->erase(d->begin(), d->begin() + ptrdiff_t(id->len));
      co_return std::move(*d);
    }
  }

  // A packet that composeDatagram refuses is logged and counts as handled, with an empty result,
  // so one bad packet does not look like a broken tunnel.
  Task<Result<Bytes>> WritePacket(std::span<uint8_t> packet) override {
    if (closed_) co_return Fail(closeErr());
    if (auto e = composeDatagram(packet)) {
      log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", int64_t(packet.size()), e.Text());
      co_return Bytes{};
    }
    const size_t limit = maxPayload();
    // One byte goes to the context ID. With a limit of 1200, a packet of 1199 bytes fits; one of
    // 1200 is answered with an ICMP message naming 1199 as the MTU.
    if (1 + packet.size() > limit) co_return icmpTooBig(packet, uint32_t(limit > 1 ? limit - 1 : 0));
    Bytes d;
    d.reserve(1 + packet.size());
    d.push_back(0);
    d.insert(d.end(), packet.begin(), packet.end());
    if (auto e = t_->SendDatagram(d)) {
      // The limit can shrink between the test above and the send, so the MTU is worked out again.
      if (e.Is(quic::ErrDatagramTooLarge())) co_return icmpTooBig(packet, uint32_t(maxPayload() > 1 ? maxPayload() - 1 : 0));
      if (closed_) co_return Fail(closeErr());
      co_return Fail(e);
    }
    co_return Bytes{};
  }

  Error Close() override {
    shut(ErrNetClosing());
    return {};
  }

  const http3::TunnelPtr& tunnel() const { return t_; }
  std::vector<IPRange> routes() const {
    std::lock_guard lk(mu_);
    return routes_;
  }

 private:
  // Measures the HTTP/3 prefix for this stream by packing an empty payload. With 1200 bytes from
  // QUIC and a 1-byte prefix, 1199 remain; a prefix that does not fit gives 0 instead of wrapping
  // around.
  size_t maxPayload() const {
    const size_t q = q_->MaxDatagramPayload();
    const size_t prefix = http3::PackDatagram(t_->StreamID(), {}).size();
    return q > prefix ? q - prefix : 0;
  }

  Error closeErr() const {
    std::lock_guard lk(mu_);
    return err_ ? err_ : ErrNetClosing();
  }

  // The first end wins; reads and writes then fail with the closed-connection error.
  void shut(Error why) {
    {
      // Test and set share one lock, so when both tasks and Close end the tunnel together, one
      // goes on to the closing below.
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      err_ = ErrNetClosing();
      if (why && !why.Is(ErrNetClosing())) log::Debugln("connect-ip: tunnel ended: %s", why.Text());
    }
    // Done outside the lock, since it can resume a waiting ReadPacket, which takes mu_ in
    // closeErr.
    in_.Close();
    t_->Close();
  }

  static Task<void> datagrams(std::shared_ptr<h3IpConn> self) {
    while (!self->closed_) {
      auto d = co_await self->t_->ReceiveDatagram();
      if (!d) {
        self->shut(d.error());
        co_return;
      }
      (void)self->in_.TrySend(std::move(*d));
    }
  }

  static Task<void> capsules(std::shared_ptr<h3IpConn> self) {
    CapsuleReader r(std::make_shared<connReader>(self->t_));
    while (!self->closed_) {
      auto c = co_await r.Next(false);
      if (!c) {
        self->shut(c.error());
        co_return;
      }
      // The value is laid out like a QUIC datagram's payload, context ID first, so ReadPacket
      // treats both alike.
      if (c->type == http3::CapsuleDatagram) {
        (void)self->in_.TrySend(std::move(c->value));
      } else if (c->type == CapsuleRouteAdvertisement) {
        auto routes = parseRouteAdvertisement(c->value);
        if (!routes) {
          self->shut(routes.error());
          co_return;
        }
        std::lock_guard lk(self->mu_);
        self->routes_ = std::move(*routes);
      }
    }
  }

  quic::QuicConnPtr q_;
  http3::TunnelPtr t_;
  // Both tasks offer packets with TrySend and ignore the answer, so once 512 are waiting a new one
  // is lost instead of holding up the task.
  Chan<Bytes> in_{512};
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  Error err_;
  std::vector<IPRange> routes_;
};

struct settingsWait {
  std::mutex mu;
  bool got = false;
  CancelFunc wake;
};

// Asks the connection why it closed, because e may be just the request failure that the refusal
// caused.
Error mapLogin(const quic::QuicConnPtr& q, Error e) {
  if (IsLoginRefused(q->Info())) return ErrLoginFailed();
  return Errorf("failed to dial connect-ip: %v", e);
}

}  // namespace

Task<Result<TunnelH3>> ConnectTunnel(ContextPtr ctx, quic::QuicConnPtr conn, std::string uriTemplate,
                                     http3::TraceFunc trace) {
  auto wait = std::make_shared<settingsWait>();
  http3::Options opt;
  opt.settings = {{http3::SettingH3Datagram, 1}, {0x276, 1}};
  opt.onPeerSettings = [wait](const std::vector<http3::Setting>&) {
    CancelFunc wake;
    {
      std::lock_guard lk(wait->mu);
      wait->got = true;
      // Copied out and called after the lock is released, since it can resume the waiting
      // coroutine, which locks the same mutex.
      wake = wait->wake;
    }
    if (wake) wake();
  };
  opt.trace = std::move(trace);
  auto client = http3::Client::New(conn, opt);
  if (!client) co_return Fail(mapLogin(conn, client.error()));
  auto fail = [&](Error e) -> Result<TunnelH3> {
    (*client)->Close();
    return Fail(mapLogin(conn, e));
  };

  if (auto e = checkTemplate(uriTemplate)) co_return fail(e);
  auto url = http::URL::Parse(uriTemplate);
  if (!url) co_return fail(Errorf("connect-ip: failed to parse URI: %w", url.error()));

  {
    auto [w, wcancel] = Context::WithCancel(ctx);
    bool got;
    {
      // One lock covers reading got and storing wake, so no settings are missed: earlier ones show
      // in got, later ones find wake.
      std::lock_guard lk(wait->mu);
      got = wait->got;
      wait->wake = wcancel;
    }
    if (!got) {
      auto r = co_await FirstOf(w->Wait(), conn->Done());
      std::lock_guard lk(wait->mu);
      // Settings and the caller's cancellation both end w, so the wait's result cannot tell them
      // apart and got decides.
      got = wait->got;
      wait->wake = nullptr;
      if (!got) {
        wcancel();
        if (r.index() == 1) co_return fail(std::get<1>(r) ? std::get<1>(r) : Error("connection closed"));
        co_return fail(ctx->Err() ? ctx->Err() : ErrCanceled());
      }
    }
    wcancel();
  }
  auto settings = (*client)->PeerSettings();
  if (!settings || http3::Lookup(*settings, http3::SettingH3Datagram).value_or(0) != 1)
    co_return fail(Error("connect-ip: server didn't enable datagrams"));

  http3::ConnectRequest req;
  // A colon marks an IPv6 host: ::1 with port 443 becomes [::1]:443. Unlike authorityFromURL, this
  // adds no default port.
  req.authority = url->Host.find(':') != std::string::npos ? "[" + url->Host + "]" : url->Host;
  if (!url->Port.empty()) req.authority += ":" + url->Port;
  req.protocol = "cf-connect-ip";
  req.scheme = url->Scheme;
  req.path = url->Target;
  req.headers.Set("Capsule-Protocol", "?1");
  req.headers.Set("User-Agent", "");
  auto res = co_await (*client)->Connect(ctx, req);
  if (!res) co_return fail(Errorf("connect-ip: failed to send request: %w", res.error()));
  const int status = res->response.StatusCode;
  // A success status without a tunnel fails too. One such as 204 gets past this test and is turned
  // down at the end, after the route capsule went out.
  if (status < 200 || status > 299 || !res->tunnel)
    co_return fail(Errorf("connect-ip: server responded with %d", int64_t(status)));

  auto ip = std::make_shared<h3IpConn>(conn, res->tunnel);
  // The two tasks now hold references to ip, so the error exits below must call ip->Close; letting
  // go of the pointer would not stop them.
  ip->start();
  Bytes adv;
  http3::AppendCapsule(adv, CapsuleRouteAdvertisement, encodeRouteAdvertisement(allRoutes()));
  auto w = co_await res->tunnel->Write(std::as_bytes(std::span(adv)));
  if (!w) {
    ip->Close();
    (*client)->Close();
    co_return Fail(w.error());
  }
  if (status != 200) {
    ip->Close();
    (*client)->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", Error(res->response.Status.empty() ? std::to_string(status) : res->response.Status)));
  }
  co_return TunnelH3{*client, ip};
}

}  // namespace korvel::masque

// --- HTTP/2 ---------------------------------------------------------------------------------------------------

namespace korvel::masque {

namespace {

// The server refused our certificate: TLS alert 49 as our engine words it, or as OpenSSL codes it
// (SSL_R_TLSV1_ALERT_ACCESS_DENIED, 1000 + 49).
bool accessDenied(const Error& e) {
  // Goes by text, as the refusal may come from either engine. In OpenSSL's packed code, 0x419 is
  // 1049, the reason part.
  const auto& t = e.Text();
  return t.find("tls: access denied") != std::string::npos || t.find("error:0A000419:") != std::string::npos;
}

// The request body: each write is handed to the HTTP/2 client's read whole, so a capsule goes out as one piece
// and a write waits until it was taken.
class pipe final : public http::Reader {
 public:
  // Hands out the rest of the current write before taking the next: a 1300-byte capsule read into
  // 1000 bytes comes as 1000, then 300. A closed channel reads as EOF, which ends the request
  // body.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (pending_.size() == off_) {
      auto next = co_await ch_.Recv();
      if (!next) co_return Fail(ErrEOF());
      pending_ = std::move(*next), off_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Error> Write(Bytes b) {
    auto r = co_await ch_.Send(std::move(b));
    if (!r) co_return ErrClosedPipe();
    co_return Error();
  }
  void Close() { ch_.Close(); }

 private:
  Chan<Bytes> ch_{0};
  Bytes pending_;
  size_t off_ = 0;
};

// Keeps one capsule whole per direction.
class asyncLock {
 public:
  // The channel holds one token while the lock is free. Lock suspends the task, not the thread,
  // until it gets the token, so the lock can be held across a co_await.
  asyncLock() { (void)slot_.TrySend(0); }
  Task<void> Lock() { (void)co_await slot_.Recv(); }
  void Unlock() { (void)slot_.TrySend(0); }

 private:
  Chan<int> slot_{1};
};

class h2DatagramStream {
 public:
  h2DatagramStream(std::shared_ptr<pipe> requestBody, http::BodyPtr responseBody, CancelFunc cancel)
      : requestBody_(std::move(requestBody)), responseBody_(std::move(responseBody)), reader_(responseBody_),
        cancel_(std::move(cancel)) {}

  Task<Result<Bytes>> ReceiveDatagram() {
    co_await readMu_.Lock();
    // With true the reader skips address and route capsules, so the peer's route advertisements
    // have no effect over HTTP/2.
    auto c = co_await reader_.Next(true);
    readMu_.Unlock();
    if (!c) co_return Fail(c.error());
    co_return std::move(c->value);
  }

  Task<Error> SendDatagram(View payload) {
    Bytes capsule = composeDatagramCapsule(payload);
    co_await writeMu_.Lock();
    Error e = co_await requestBody_->Write(std::move(capsule));
    writeMu_.Unlock();
    if (e) co_return Errorf("connect-ip: failed to send datagram capsule: %w", e);
    co_return Error();
  }

  void Close() {
    requestBody_->Close();
    responseBody_->Close();
    cancel_();
  }

 private:
  std::shared_ptr<pipe> requestBody_;
  // Has to be declared before reader_, which is initialised from this member.
  http::BodyPtr responseBody_;
  CapsuleReader reader_;
  CancelFunc cancel_;
  asyncLock readMu_, writeMu_;
};

class h2IpConn final : public IpConn {
 public:
  explicit h2IpConn(std::shared_ptr<h2DatagramStream> str) : str_(std::move(str)) {}

  // Capsules on this carrier hold the bare packet, so no context ID is stripped as in the HTTP/3
  // reader.
  Task<Result<Bytes>> ReadPacket() override {
    for (;;) {
      auto d = co_await str_->ReceiveDatagram();
      if (!d) {
        // Sampled before Close sets the flag; afterwards the peer's end could not be told from a
        // local close.
        const bool wasClosed = closed();
        Close();
        co_return Fail(wasClosed ? ErrNetClosing() : d.error());
      }
      if (auto e = handleIncomingProxiedPacket(*d)) {
        log::Debugln("dropping proxied packet: %s", e.Text());
        continue;
      }
      co_return std::move(*d);
    }
  }

  // There is no size limit to test, because a stream can split a capsule over several frames, so
  // no ICMP message is made here.
  Task<Result<Bytes>> WritePacket(std::span<uint8_t> packet) override {
    if (auto e = composeDatagram(packet)) {
      log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", int64_t(packet.size()), e.Text());
      co_return Bytes{};
    }
    if (auto e = co_await str_->SendDatagram(packet)) co_return Fail(closed() ? ErrNetClosing() : e);
    co_return Bytes{};
  }

  Error Close() override {
    {
      // Set before the stream is closed, so a read or write that this breaks off already sees
      // closed() and reports ErrNetClosing.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    str_->Close();
    return {};
  }

 private:
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::shared_ptr<h2DatagramStream> str_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Task<Result<TunnelH2>> ConnectTunnelH2(ContextPtr ctx, const H2Transport& transport, std::string uriTemplate) {
  http::Header headers;
  headers.Set("User-Agent", "");
  headers.Set("cf-connect-proto", "cf-connect-ip");
  headers.Set("pq-enabled", "false");
  if (auto e = checkTemplate(uriTemplate)) co_return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", e));
  auto url = http::URL::Parse(uriTemplate);
  if (!url) co_return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", Errorf("connect-ip: failed to parse URI: %w", url.error())));

  auto raw = co_await transport.dial(ctx);
  if (!raw) {
    if (accessDenied(raw.error())) co_return Fail(ErrLoginFailed());
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", raw.error()));
  }
  http::h2Health health;
  health.ReadIdleTimeout = transport.readIdleTimeout;
  auto cc = http::newH2Conn(*raw, health);
  if (!cc) {
    (*raw)->Close();
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", cc.error()));
  }
  auto client = *cc;

  // The request's own life: the caller's context bounds the wait for the response head only.
  auto made = Context::WithCancel(Context::Background());
  ContextPtr reqCtx = made.first;
  CancelFunc reqCancel = made.second;
  auto body = std::make_shared<pipe>();
  http::Request req;
  req.Method = "CONNECT";
  req.Url = *url;
  const std::string authority = authorityFromURL(url->Host, url->Port);
  // Takes what follows the last colon, so a URL without a port gets 443 and the colons inside
  // [::1]:443 do no harm.
  req.Url.Port = authority.substr(authority.rfind(':') + 1);
  req.Headers = headers;
  req.Body = body;
  req.StreamBody = true;
  // During the round trip, the end of ctx also cancels the request. Stop cuts that link once the
  // head is in; otherwise a set-up timeout could later end a working tunnel.
  auto link = ctx->AfterFunc([c = reqCancel] { c(); });
  auto res = co_await client->RoundTrip(reqCtx, req);
  link.Stop();
  // Under TLS 1.3 a server can refuse the client certificate after the client has finished its
  // handshake, so the alert may first show in the round trip and is tested for here too.
  auto fail = [&](Error e) -> Result<TunnelH2> {
    reqCancel();
    body->Close();
    client->Close();
    if (accessDenied(e)) return Fail(ErrLoginFailed());
    return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", e));
  };
  if (!res) co_return fail(Errorf("connect-ip: failed to send request: %w", res.error()));
  const int status = res->StatusCode;
  // As over HTTP/3, 204 passes this test and fails the stricter one below, where ip->Close ends
  // the request.
  if (status < 200 || status > 299) {
    res->Body->Close();
    co_return fail(Errorf("connect-ip: server responded with %d", int64_t(status)));
  }
  auto str = std::make_shared<h2DatagramStream>(body, res->Body, reqCancel);
  auto ip = std::make_shared<h2IpConn>(str);
  if (status != 200) {
    ip->Close();
    client->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", Error(res->Status.empty() ? std::to_string(status) : res->Status)));
  }
  co_return TunnelH2{client, ip};
}

}  // namespace korvel::masque
