/*
 * Runs the client end of an OpenVPN session, from the first reset packet to encrypted IP traffic
 * and periodic key changes. NewClient wires the packet mux to the control channel; Handshake then
 * resets, runs TLS over the control channel, trades key records, takes the pushed settings and
 * installs the first data channel. After that writeData and ReadIPPacket move packets, while
 * controlLoop feeds incoming control messages to renegotiate, which swaps in a new key beside the
 * old one. Key slots are guarded by keysMu_ and renegotiation state by mu_; where both are held,
 * mu_ is taken first. Close cancels runCtx_, on which the background loops depend.
 */
#include "korvel/transport/openvpn/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/transport/openvpn/key_method.h"

namespace korvel::openvpn {

const std::array<uint8_t, 16> kPingPattern = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                              0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};

namespace {

using namespace std::chrono_literals;

// An hour before start-up, so that a stored time is never 0.
const std::chrono::steady_clock::time_point kBase = std::chrono::steady_clock::now() - 1h;

int64_t nowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kBase).count();
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The result is a view into s, so the text behind s must outlive it; an all-blank input gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// Reads certificates one after another until the first read that fails, so the result holds what
// came before that point and is empty when nothing could be read.
std::vector<x509Ptr> parsePEMCerts(std::string_view pem) {
  std::vector<x509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  // Reaching the end of the input itself queues an OpenSSL error; left there, it could be mistaken
  // for the failure of a later TLS call on this thread.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// d2i_X509 moves the pointer it is given, hence the local copy. Malformed DER gives a null
// pointer, which callers must check.
x509Ptr fromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return x509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// The server's chain against the configured CA only, for server authentication, without any name check: an
// OpenVPN server is known by its CA, not by a host name.
Error verifyServer(const std::shared_ptr<std::vector<x509Ptr>>& roots, const ca::ConnectionState& st) {
  if (st.PeerCertificates.empty()) return Error("openvpn server did not provide certificate");
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to each root, so the shared list stays intact for the next
  // verification, as each renegotiation uses the same TLS config.
  for (const auto& r : *roots) X509_STORE_add_cert(store, r.get());
  STACK_OF(X509)* inter = sk_X509_new_null();
  std::vector<x509Ptr> held;
  // An unparsable certificate is kept as a null entry, so that held[0] still stands for the
  // server's own certificate. A null there is fatal below, while a null intermediate is merely
  // left out of the chain.
  for (const auto& der : st.PeerCertificates) held.push_back(fromDER(der));
  for (size_t i = 1; i < held.size(); ++i)
    if (held[i]) sk_X509_push(inter, held[i].get());
  Error e;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!held[0] || !ctx || X509_STORE_CTX_init(ctx, store, held[0].get(), inter) != 1) {
    e = Error("openvpn server certificate: cannot parse");
  } else {
    // With this purpose a certificate whose extended key usage excludes server authentication is
    // refused, so a client certificate from the same CA cannot pose as the server.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx) != 1)
      e = Error(std::string("x509: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  }
  X509_STORE_CTX_free(ctx);
  // Frees only the stack; the certificates in it belong to held, which outlives the context, the
  // stack and the store.
  sk_X509_free(inter);
  X509_STORE_free(store);
  return e;
}

// Whole seconds as such, anything else with one decimal.
std::string secondsText(std::chrono::milliseconds d) {
  // For example, 5000 ms gives "5" and 1500 ms gives "1.5".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", double(d.count()) / 1000);
  return b;
}

// OPENSSL_cleanse is used because a plain memset of memory that is not read again may be optimised
// away.
void cleanseKeys(KeyMaterial& keys) {
  for (auto* k : {&keys.SendCipherKey, &keys.SendHMACKey, &keys.RecvCipherKey, &keys.RecvHMACKey})
    OPENSSL_cleanse(k->data(), k->size());
}

// The key after key: 1 to 7 in turn, 0 only for the first.
uint8_t nextKey(uint8_t key) { return key >= 7 ? 1 : uint8_t(key + 1); }

// Tells "more bytes are needed" from a real parse error: exchangeKeys reads on for the first and
// gives up on the second.
bool isTruncated(const Error& e) {
  return e.Is(ErrOpenVPNStringTruncated()) || e.Text().find("truncated") != std::string::npos;
}

}  // namespace

// ContextLock

ContextLock::ContextLock() : slot_(std::make_unique<Chan<int>>(1)) { slot_->TrySend(0); }
ContextLock::~ContextLock() = default;

// The lock is a token in a one-slot channel: a full slot means free, and taking the token means
// holding the lock. A free lock is taken without looking at ctx; otherwise the wait for the token
// races against the context.
net::Task<Error> ContextLock::Lock(ContextPtr ctx) {
  if (slot_->TryRecv()) co_return Error();
  auto take = [](Chan<int>& c) -> net::Task<Result<int>> {
    auto v = co_await c.Recv();
    if (!v) co_return Fail(ErrNetClosing());
    co_return *v;
  };
  auto r = co_await WithContext(take(*slot_), ctx);
  co_return r ? Error() : r.error();
}

bool ContextLock::TryLock() { return slot_->TryRecv().has_value(); }
// Puts the token back, which lets one waiter go on. Call it only while holding the lock.
void ContextLock::Unlock() { slot_->TrySend(0); }

// Client

std::string PeerInfo(const ClientConfig& cfg) {
  // Each entry ends in a newline. The LZO entry appears under the same test, CompLZO equal to
  // "yes", that makes WriteIPPacket add its framing byte and ReadIPPacket decompress.
  return "IV_VER=korvel-openvpn\nIV_PROTO=6\n" + std::string(cfg.CompLZO == "yes" ? "IV_LZO=1\n" : "") +
         "IV_CIPHERS=" + cfg.Cipher + "\n";
}

Client::Client(Private, std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io)
    : config_(std::move(cfg)), mux_(std::make_shared<PacketMux>(std::move(io))) {}

// The spawned loops hold a shared_ptr to the client, so this runs only once they have ended; an
// owner calls Close to end them.
Client::~Client() { Close(); }

Result<ClientPtr> NewClient(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io) {
  if (!cfg) return Fail("nil openvpn client config");
  if (!io) return Fail("nil openvpn packet io");
  std::unique_ptr<TLSCrypt> crypt;
  // Without a tls-crypt key crypt_ stays null, and the control channel is given that null pointer.
  if (!cfg->TLSCryptKey.empty()) {
    auto t = NewTLSCrypt(cfg->TLSCryptKey, true);
    if (!t) return Fail(t.error());
    crypt = std::make_unique<TLSCrypt>(std::move(*t));
  }
  SessionID id;
  if (RAND_bytes(id.data(), int(id.size())) != 1) return Fail("crypto/rand: random source failed");
  auto c = std::make_shared<Client>(Client::Private{}, std::move(cfg), std::move(io));
  // The control channel receives a raw pointer to this object, so it must be in place before
  // control_ is made and must not be replaced afterwards.
  c->crypt_ = std::move(crypt);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->runCtx_ = ctx;
  c->cancel_ = cancel;
  runtime::Spawn(c->mux_->Run(ctx));
  c->control_ = std::make_shared<ControlChannel>(c->mux_, c->crypt_.get(), id);
  // Without this, a fresh client would seem to have been idle since kBase, over an hour.
  c->lastSendNano_ = c->lastReceiveNano_ = nowNano();
  return c;
}

bool Client::udp() const { return config_->Proto == "udp"; }
// The acquire pairs with the release store in Handshake: whoever sees true also sees the keys,
// push_ and the write lock that were set before it.
bool Client::ready() const { return ready_.load(std::memory_order_acquire); }

Error Client::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

net::Task<Result<PushReply>> Client::Handshake(ContextPtr ctx) {
  CancelFunc release;
  // A caller without a deadline gets 30 s for the whole handshake; a deadline already set is left
  // as it is.
  if (!ctx->Deadline()) {
    auto [c, f] = Context::WithTimeout(ctx, 30s);
    ctx = c, release = f;
  }
  // Releases the timeout on every way out of the coroutine. With the caller's own deadline,
  // release is empty and there is nothing to call.
  struct releaser {
    CancelFunc& f;
    ~releaser() {
      if (f) f();
    }
  } rel{release};

  if (auto r = co_await control_->SendReset(ctx); !r) co_return Fail(Errorf("send hard reset: %w", r.error()));
  if (auto e = co_await waitServerReset(ctx)) co_return Fail(e);

  // Over UDP every control message still unacknowledged goes again, from 1 s doubling to 8 s, until the
  // handshake ends: a lost TLS record would otherwise stall it to its deadline.
  auto [rctx, stopRetransmit] = Context::WithCancel(ctx);
  // Starts only now because waitServerReset repeats the hard reset by itself. TCP delivers
  // reliably and needs no such loop.
  if (udp()) runtime::Spawn(retransmitLoop(shared_from_this(), rctx));
  Error e = co_await runTLS(ctx);
  // Comes before the error check, so that the loop stops after a failed handshake as well.
  stopRetransmit();
  if (e) co_return Fail(e);
  lastSendNano_ = lastReceiveNano_ = nowNano();
  {
    std::lock_guard lk(mu_);
    keyBorn_ = std::chrono::steady_clock::now();
  }
  // Control packets now share the link with data packets: one writer at a time, so that over TCP an
  // acknowledgement never cuts into a data packet's frame.
  std::weak_ptr<Client> weak = weak_from_this();
  // The control channel belongs to the client, so a shared_ptr in these callbacks would form a
  // cycle and keep both alive. Once the client is gone, locking fails with ErrNetClosing and
  // unlocking does nothing.
  control_->SetWriteLock([weak](ContextPtr c) { return lockWrites(weak.lock(), std::move(c)); },
                         [weak] {
                           if (auto self = weak.lock()) self->writeSem_.Unlock();
                         });
  // Must follow SetWriteLock: writeData refuses to send until this is set, so no data packet can
  // go out before control packets take the same lock.
  ready_.store(true, std::memory_order_release);
  // From now on the control queue is read for acknowledgements and renegotiations, so that it never fills and
  // holds up the data packets behind it.
  runtime::Spawn(controlLoop(shared_from_this(), runCtx_));
  // A period of zero or less turns off only our own renegotiations; controlLoop still answers
  // those the server opens.
  if (config_->RenegSec.count() > 0) runtime::Spawn(renegotiationTimer(shared_from_this(), runCtx_));
  co_return push_;
}

// Takes the client by value, so that the coroutine keeps it, and with it the semaphore, alive
// while it waits.
net::Task<Error> Client::lockWrites(std::shared_ptr<Client> self, ContextPtr ctx) {
  if (!self) co_return Error(ErrNetClosing());
  co_return co_await self->writeSem_.Lock(std::move(ctx));
}

net::Task<Error> Client::waitServerReset(ContextPtr ctx) {
  // The caller's deadline keeps its own error; a server silent past the answer window gets a line that says so.
  auto [actx, release] = Context::WithTimeout(ctx, times.answer);
  struct releaser {
    CancelFunc& f;
    ~releaser() { f(); }
  } rel{release};
  auto silent = [&] {
    return Error("no handshake answer from " + config_->RemoteAddress() + " within " + secondsText(times.answer) +
                 " s");
  };
  // Two timeouts are nested inside the caller's context. With the default times over UDP, each
  // read gets 1 s and the whole wait 5 s, so a silent server sees the reset repeated after about
  // 1, 2, 3 and 4 s before the wait is given up.
  int retransmits = 0;
  while (true) {
    ContextPtr attempt = actx;
    CancelFunc cancel;
    if (udp()) {
      auto [c, f] = Context::WithTimeout(actx, times.reset);
      attempt = c, cancel = f;
    }
    auto m = co_await control_->Read(attempt);
    if (cancel) cancel();
    if (!m) {
      // Tested first because the end of the answer window also ends the attempt nested in it. If
      // the caller's context has ended too, control falls through to the last return, which keeps
      // the read's own error.
      if (actx->Done() && !ctx->Done()) co_return silent();
      // Over TCP a server closes on a reset it cannot authenticate: the reason is the same as a silent one's.
      if (!udp() && !runCtx_->Done() && !ctx->Done() &&
          (m.error().Is(ErrNetClosing()) || m.error().Is(ErrEOF()) || m.error().Code() == ECONNRESET))
        co_return Error("openvpn server " + config_->RemoteAddress() +
                        " closed the connection without a handshake answer: it may require tls-auth, which is "
                        "not supported, or another tls-crypt key");
      if (udp() && attempt->Done() && !actx->Done()) {
        if (auto e = co_await control_->RetransmitPending(actx)) co_return Errorf("retransmit hard reset: %w", e);
        ++retransmits;
        continue;
      }
      co_return Errorf("read hard reset response after %d retransmits: %w", retransmits, m.error());
    }
    if (m->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1)
      co_return Error("openvpn server replied with unsupported key method 1 reset");
    // Uses ctx rather than actx: the server has answered, so the answer window no longer applies.
    // Packets with other opcodes are passed over and the loop reads again.
    if (m->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2) co_return co_await control_->SendAck(ctx);
  }
}

// Lives as long as ctx, so its starters stop it by cancelling: Handshake through stopRetransmit,
// renegotiate through its own cancel.
net::Task<void> Client::retransmitLoop(std::shared_ptr<Client> self, ContextPtr ctx) {
  const RetransmitTimes& times = self->times;
  auto& control_ = self->control_;
  using dur = std::chrono::steady_clock::duration;
  dur interval = times.first;
  const dur max = times.max;
  while (!ctx->Done()) {
    auto slept = co_await FirstOf(Sleep(100ms), ctx->Wait());
    if (slept.index() != 0 || ctx->Done()) break;
    // Once everything is acknowledged the back-off starts afresh, so that a later loss does not
    // wait out an interval grown by an earlier one.
    if (control_->PendingMessages() == 0) {
      interval = times.first;
      continue;
    }
    auto n = co_await control_->RetransmitOlder(ctx, interval);
    if (!n) break;
    // Grows only when something was really sent again: 1 s, 2 s, 4 s, then 8 s from there on with
    // the default times. The 100 ms polls in between leave it unchanged.
    if (*n > 0) interval = std::min(interval * 2, max);
  }
}

Error Client::buildTLSConfig() {
  auto roots = std::make_shared<std::vector<x509Ptr>>(parsePEMCerts(config_->CA));
  // Without a single usable root no server could be verified, so the handshake fails here, before
  // any TLS traffic.
  if (roots->empty()) return Error("parse openvpn ca certificate");
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;  // replaced by the CA check below
  cfg->VerifyConnection = [roots](const ca::ConnectionState& st) { return verifyServer(roots, st); };
  // A client certificate is offered only when both parts are present; with either one blank,
  // authentication rests on the user name and password in the key record.
  if (!isBlank(config_->Cert) && !isBlank(config_->Key)) {
    auto kp = ca::X509KeyPair(config_->Cert, config_->Key);
    if (!kp) return Errorf("parse client certificate/key: %w", kp.error());
    cfg->GetClientCertificate = [pair = *kp]() -> Result<ca::KeyPairPtr> { return pair; };
  }
  // Kept for the whole session: renegotiate runs its TLS handshakes with the same config, so the
  // server's chain is checked again for each new key.
  tlsConfig_ = std::move(cfg);
  return {};
}

net::Task<Result<KeyMaterial>> Client::exchangeKeys(net::Conn& conn, ContextPtr ctx) {
  // The user name loses surrounding white space, but the password goes out exactly as configured,
  // since blanks may be part of it.
  auto rec = NewClientKeyMethod2Record(
      InstallScriptOptionsString(config_->Proto, config_->Cipher, config_->Auth, config_->CompLZO),
      PeerInfo(*config_), std::string(trimSpace(config_->Username)), config_->Password);
  if (!rec) co_return Fail(rec.error());
  auto wire = rec->MarshalClient();
  auto w = co_await conn.Write(std::as_bytes(std::span(wire)));
  // The record holds the password: it is not kept past the write.
  OPENSSL_cleanse(wire.data(), wire.size());
  if (!w) co_return Fail(Errorf("write key method 2 client record: %w", w.error()));

  // A TLS read may return only part of the record, so the bytes pile up here and the whole is
  // parsed again after each read until it is no longer truncated.
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(4096);
  KeyMethod2Record server;
  while (true) {
    if (auto d = ctx->Deadline()) conn.SetReadDeadline(*d);
    auto n = co_await WithContext(conn.Read(buf), ctx);
    if (!n) co_return Fail(Errorf("read key method 2 server record: %w", n.error()));
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
    auto parsed = ParseServerKeyMethod2Record(got);
    if (parsed) {
      server = std::move(*parsed);
      break;
    }
    if (!isTruncated(parsed.error())) co_return Fail(parsed.error());
  }
  auto keys = DeriveClientKeyMaterial(config_->DataCipherKeyLength(), rec->Sources.Client, server.Sources.Server,
                                      control_->LocalSessionID(), control_->RemoteSessionID());
  // Wiped before the result is checked, so the secret goes whether or not the derivation worked.
  OPENSSL_cleanse(rec->Sources.Client.PreMaster.data(), rec->Sources.Client.PreMaster.size());
  if (!keys) co_return Fail(Errorf("derive data channel keys: %w", keys.error()));
  co_return std::move(*keys);
}

net::Task<Error> Client::runTLS(ContextPtr ctx) {
  if (auto e = buildTLSConfig()) co_return e;
  auto cc = std::make_shared<ControlConn>(control_);
  if (auto d = ctx->Deadline()) cc->SetDeadline(*d);
  auto tls = co_await WithContext(ca::Client(cc, tlsConfig_), ctx);
  if (!tls) co_return Errorf("openvpn tls handshake: %w", tls.error());
  // Stored in the client so that the session outlives this coroutine and Close can reach it.
  tlsConn_ = *tls;
  auto& conn = *tlsConn_;

  auto keys = co_await exchangeKeys(conn, ctx);
  if (!keys) co_return keys.error();

  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // 13 bytes with the zero
  if (auto r = co_await conn.Write(std::as_bytes(std::span(kPushRequest))); !r) {
    // From here until the data channel is built, each way out has to wipe the keys first.
    cleanseKeys(*keys);
    co_return Errorf("write push request: %w", r.error());
  }

  std::vector<uint8_t> got;
  std::vector<std::byte> buf(4096);
  std::optional<PushReply> reply;
  while (!reply) {
    if (auto d = ctx->Deadline()) conn.SetReadDeadline(*d);
    auto n = co_await WithContext(conn.Read(buf), ctx);
    if (!n) {
      cleanseKeys(*keys);
      // When the context has run out, an end of stream after partial data is reported as the
      // context's error, which names the real cause.
      if (n.error().Is(ErrEOF()) && !got.empty() && ctx->Err()) co_return ctx->Err();
      co_return Errorf("read push reply: %w", n.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
    std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
    if (text.find('\0') == std::string_view::npos && text.find("PUSH_REPLY") == std::string_view::npos) continue;
    auto r = ParsePushReply(text.substr(0, text.find('\0')));
    if (r) reply = std::move(*r);
  }
  auto dc = NewDataChannel(&*keys, config_->Cipher, config_->Auth, reply->PeerID);
  cleanseKeys(*keys);
  if (!dc) co_return dc.error();
  // Moved only now because building the data channel above still needed reply->PeerID.
  push_ = std::move(*reply);
  {
    std::lock_guard lk(keysMu_);
    sendKey_ = std::move(*dc);
    // Sending and receiving share one data channel object. The first key always has id 0; nextKey
    // never returns to it.
    recvKeys_[0] = sendKey_;
    primaryKey_ = 0;
  }
  // The TLS session's deadline was the handshake's; later reads of the control queue have their own.
  cc->SetDeadline({});
  co_return Error();
}

std::shared_ptr<Chan<Packet>> Client::beginRenegotiation(uint8_t key, bool ours) {
  // The timer and a soft reset from the server can both ask for a renegotiation. The claim is made
  // under mu_, so the first one wins and the other gets null and starts nothing.
  if (renegKey_ >= 0) return nullptr;
  renegKey_ = key;
  // The few records of one TLS handshake; the reader never waits on it.
  renegInbox_ = std::make_shared<Chan<Packet>>(1024);
  if (ours) control_->BeginKey(key);
  return renegInbox_;
}

void Client::onControl(ControlPacket& m) {
  std::shared_ptr<Chan<Packet>> started;
  {
    std::lock_guard lk(mu_);
    // Packets of the key being negotiated end here whatever their opcode, so the server's soft
    // reset answering ours does not start a second renegotiation. Only non-empty TLS data is
    // passed on, and TrySend keeps this from blocking while mu_ is held.
    if (renegKey_ >= 0 && m.KeyID == renegKey_) {
      if (m.Opcode == Opcode::P_CONTROL_V1 && !m.Payload.empty()) renegInbox_->TrySend(std::move(m.Payload));
      return;
    }
    uint8_t primary;
    {
      std::lock_guard kl(keysMu_);
      primary = primaryKey_;
    }
    // The server opens a new key with its soft reset; the key it replaces goes on until its window ends.
    if (m.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1 && m.KeyID != primary) started = beginRenegotiation(m.KeyID, false);
  }
  // Spawned after mu_ is released, because renegotiate locks that mutex itself and std::mutex is
  // not recursive.
  if (started) runtime::Spawn(renegotiate(shared_from_this(), m.KeyID, std::move(started)));
}

// After the handshake this is the reader of the control queue; renegotiations get their data
// through the inbox instead of reading the queue themselves. An acknowledgement that fails to send
// does not end the loop.
net::Task<void> Client::controlLoop(std::shared_ptr<Client> self, ContextPtr ctx) {
  auto& control_ = self->control_;
  while (!ctx->Done()) {
    auto m = co_await control_->Read(ctx);
    if (!m) break;
    Error acked = co_await control_->SendAck(ctx);
    (void)acked;
    self->onControl(*m);
  }
}

net::Task<void> Client::renegotiationTimer(std::shared_ptr<Client> self, ContextPtr ctx) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->config_->RenegSec);
  while (!ctx->Done()) {
    std::chrono::steady_clock::duration wait;
    std::shared_ptr<Chan<Packet>> started;
    uint8_t key = 0;
    {
      std::lock_guard lk(self->mu_);
      if (self->failure_) break;
      // Worked out anew on each pass. With a period of 3600 s, if the server renews the key at
      // 3000 s, the timer still wakes at 3600 s, finds the key due only at about 6600 s and sleeps
      // for the rest.
      auto due = self->keyBorn_ + period;
      auto now = std::chrono::steady_clock::now();
      if (self->renegKey_ < 0 && now >= due) {
        {
          std::lock_guard kl(self->keysMu_);
          key = nextKey(self->primaryKey_);
        }
        started = self->beginRenegotiation(key, true);
      }
      // A renegotiation that runs resets the clock when it ends; look again a second later.
      wait = self->renegKey_ >= 0 || now >= due ? std::chrono::steady_clock::duration(1s) : due - now;
    }
    if (started) runtime::Spawn(renegotiate(self, key, std::move(started)));
    auto slept = co_await FirstOf(Sleep(wait), ctx->Wait());
    if (slept.index() != 0) break;
  }
}

net::Task<void> Client::renegotiate(std::shared_ptr<Client> self, uint8_t key, std::shared_ptr<Chan<Packet>> inbox) {
  // A child of runCtx_, so Close cuts a renegotiation short as well as the hand window does.
  auto [hctx, cancel] = Context::WithTimeout(self->runCtx_, self->times.handWindow);
  ContextPtr ctx = hctx;
  if (self->udp()) runtime::Spawn(retransmitLoop(self, ctx));
  // Kept as an inner coroutine so that each of its early returns leads to the common clean-up
  // below. It is awaited within this frame, which keeps its by-reference captures alive.
  auto run = [&]() -> net::Task<Error> {
    // Both ends open the new key with a soft reset of their own; the TLS client then starts a new session on it.
    const std::span<const uint8_t> none;
    auto sent = co_await self->control_->Send(ctx, Opcode::P_CONTROL_SOFT_RESET_V1, none, key);
    if (!sent) co_return Errorf("send soft reset: %w", sent.error());
    auto cc = std::make_shared<ControlConn>(self->control_, key, inbox);
    if (auto d = ctx->Deadline()) cc->SetDeadline(*d);
    auto tls = co_await WithContext(ca::Client(cc, self->tlsConfig_), ctx);
    if (!tls) co_return Errorf("openvpn tls handshake: %w", tls.error());
    auto keys = co_await self->exchangeKeys(**tls, ctx);
    if (!keys) co_return keys.error();
    // The peer id comes from the first push reply; no new push request is made for a renewed key.
    auto dc = NewDataChannel(&*keys, self->config_->Cipher, self->config_->Auth, self->push_.PeerID, key);
    cleanseKeys(*keys);
    if (!dc) co_return dc.error();
    cc->SetDeadline({});
    std::shared_ptr<DataChannel> fresh = std::move(*dc);
    std::shared_ptr<DataChannel> old;
    uint8_t oldKey;
    std::vector<uint8_t> dropped;
    {
      // The switch happens under one lock, so readers and writers see either the old set of keys
      // or the new one. Going from key 1 to key 2, for example, slots 1 and 2 stay filled and the
      // other six are cleared; slot 1 still opens late packets until retireKey empties it.
      std::lock_guard kl(self->keysMu_);
      oldKey = self->primaryKey_;
      old = self->recvKeys_[oldKey];
      // A key older than the one replaced has no window left.
      for (uint8_t i = 0; i < self->recvKeys_.size(); ++i)
        if (i != oldKey && i != key) self->recvKeys_[i].reset(), dropped.push_back(i);
      self->recvKeys_[key] = fresh;
      self->sendKey_ = fresh;
      self->primaryKey_ = key;
      // Tells ReadIPPacket that packets it set aside may now find their key.
      ++self->keysGen_;
    }
    // Their reliable layers go too: a key id comes round again after seven renegotiations, and its soft reset
    // must then find a fresh layer, not the old one's message count.
    for (uint8_t i : dropped) self->control_->RetireKey(i);
    {
      std::lock_guard lk(self->mu_);
      if (self->keyTLS_.size() >= 2) self->keyTLS_.erase(self->keyTLS_.begin());
      self->keyTLS_.push_back(*tls);
    }
    runtime::Spawn(retireKey(self, oldKey, std::move(old)));
    co_return Error();
  };
  Error e = co_await run();
  cancel();
  {
    std::lock_guard lk(self->mu_);
    self->renegKey_ = -1;
    self->renegInbox_.reset();
    self->keyBorn_ = std::chrono::steady_clock::now();
    // Set before the mux is closed below, so that a reader woken by the closing finds this reason
    // instead of a bare "closed" error. A renegotiation cut short by Close is not recorded as a
    // failure.
    if (e && !self->runCtx_->Done()) self->failure_ = Errorf("openvpn renegotiation: %w", e);
  }
  // renegInbox_ was cleared under mu_ just above, so onControl can no longer send into this
  // channel when it closes.
  inbox->Close();
  // A session that could not renew its keys ends, so that the next use reconnects.
  if (e) {
    self->control_->RetireKey(key);
    self->mux_->Close();
  }
}

net::Task<void> Client::retireKey(std::shared_ptr<Client> self, uint8_t key, std::shared_ptr<DataChannel> data) {
  // Waits out the window in which late packets under the old key are still accepted. If the client
  // is closed meanwhile, nothing is left to do.
  auto slept = co_await FirstOf(Sleep(self->times.transitionWindow), self->runCtx_->Wait());
  if (slept.index() != 0) co_return;
  bool retire = false;
  {
    std::lock_guard lk(self->mu_);
    std::lock_guard kl(self->keysMu_);
    // A key id that came round again meanwhile belongs to the newer key.
    if (self->primaryKey_ != key && self->renegKey_ != key) {
      // The slot is emptied only if it still holds the very channel this task was started for; the
      // control layer is then retired only if the slot is empty.
      if (self->recvKeys_[key] == data) self->recvKeys_[key].reset();
      retire = !self->recvKeys_[key];
    }
  }
  if (retire) self->control_->RetireKey(key);
}

net::Task<Error> Client::writeData(ContextPtr ctx, std::span<const uint8_t> payload, bool framed) {
  if (!ready()) co_return Error("openvpn data channel is not ready");
  // Held across both encryption and sending, so that frameBuf_ has one user at a time and packets
  // leave in the order they were encrypted.
  if (auto e = co_await writeSem_.Lock(ctx)) co_return e;
  struct unlocker {
    ContextLock& l;
    ~unlocker() { l.Unlock(); }
  } unlock{writeSem_};
  std::shared_ptr<DataChannel> data;
  {
    std::lock_guard kl(keysMu_);
    // The copied pointer keeps this data channel alive even if a renegotiation replaces sendKey_
    // during the write.
    data = sendKey_;
  }
  Result<std::vector<uint8_t>> pkt = Fail("unset");
  if (framed) {
    // Framing puts one marker byte in front, so a 1400-byte packet becomes 1401 bytes; the payload
    // itself is not compressed.
    frameBuf_.resize(payload.size() + 1);
    frameBuf_[0] = kLZOUncompressed;
    if (!payload.empty()) std::memcpy(frameBuf_.data() + 1, payload.data(), payload.size());
    pkt = data->Encrypt(frameBuf_);
  } else {
    pkt = data->Encrypt(payload);
  }
  if (!pkt) co_return pkt.error();
  if (auto e = co_await mux_->WritePacket(ctx, *pkt)) co_return e;
  // Reached only after a successful write, so a failed one does not make the link look active.
  lastSendNano_.store(nowNano(), std::memory_order_relaxed);
  co_return Error();
}

// The span is not copied here, so the packet must stay valid until the returned task has finished.
net::Task<Error> Client::WriteIPPacket(ContextPtr ctx, std::span<const uint8_t> packet) {
  return writeData(std::move(ctx), packet, config_->CompLZO == "yes");
}

// Sent without the LZO byte even when compression framing is on; ReadIPPacket accordingly compares
// with the pattern before it decompresses.
net::Task<Error> Client::WritePing(ContextPtr ctx) { return writeData(std::move(ctx), kPingPattern, false); }

// Meant for one caller at a time: readBuf_, lzoBuf_, early_ and earlyGen_ are used without a lock.
net::Task<Result<std::span<const uint8_t>>> Client::ReadIPPacket(ContextPtr ctx) {
  if (!ready()) co_return Fail("openvpn data channel is not ready");
  while (true) {
    Result<Packet> p = Fail("unset");
    bool installed;
    {
      std::lock_guard kl(keysMu_);
      // True once a key was installed after the last packet was set aside. Packets parked at
      // generation 0, for example, stay put until renegotiate raises keysGen_ to 1; trying them
      // sooner would only park them again.
      installed = keysGen_ != earlyGen_;
    }
    if (!early_.empty() && installed) {
      p = std::move(early_.front());
      early_.pop_front();
    } else {
      p = co_await mux_->ReadDataPacket(ctx);
    }
    if (!p) {
      if (auto f = failure()) co_return Fail(f);
      co_return Fail(p.error());
    }
    readBuf_ = std::move(*p);
    std::shared_ptr<DataChannel> data;
    uint64_t gen;
    {
      std::lock_guard kl(keysMu_);
      // The low three bits of the first byte are the key id, so a first byte of 0x32 selects slot
      // 2, and the mask keeps the index within the eight slots.
      data = recvKeys_[readBuf_[0] & 7];
      gen = keysGen_;
    }
    if (!data) {
      // The server may send under the new key as soon as we acknowledge its key record, before the record is
      // read and the key installed here: those packets wait for it.
      bool pending;
      {
        std::lock_guard lk(mu_);
        pending = renegKey_ == (readBuf_[0] & 7);
      }
      // gen was read together with the slot. If the key is installed between that lookup and this
      // line, gen is already behind keysGen_ and the packet is retried on the next pass. Packets
      // beyond the limit, or for a key not being negotiated, are dropped.
      if (pending && early_.size() < kEarlyPackets) early_.push_back(std::move(readBuf_)), earlyGen_ = gen;
      continue;
    }
    auto payload = data->Decrypt(readBuf_);
    // A packet that does not decrypt is dropped silently and does not count as a sign of life; a
    // valid ping does count, though it is not handed to the caller.
    if (!payload) continue;
    lastReceiveNano_.store(nowNano(), std::memory_order_relaxed);
    if (payload->size() == kPingPattern.size() &&
        std::memcmp(payload->data(), kPingPattern.data(), kPingPattern.size()) == 0)
      continue;
    if (config_->CompLZO == "yes" && !payload->empty()) {
      // The unpacked data lies in lzoBuf_, which the next call reuses. Unlike a failed decryption,
      // a failed decompression is returned to the caller.
      auto r = lzo1xDecompressSafe(*payload, lzoBuf_);
      if (!r) co_return Fail(r.error());
      co_return *r;
    }
    co_return std::span<const uint8_t>(*payload);
  }
}

std::chrono::nanoseconds Client::SinceSend() const {
  return std::chrono::nanoseconds(nowNano() - lastSendNano_.load(std::memory_order_relaxed));
}
std::chrono::nanoseconds Client::SinceReceive() const {
  return std::chrono::nanoseconds(nowNano() - lastReceiveNano_.load(std::memory_order_relaxed));
}

Error Client::Close() {
  // Cancelled first, so that a renegotiation broken off by the steps below finds runCtx_ done and
  // records no failure. The destructor calls Close again after an explicit one, so every step must
  // bear being repeated.
  if (cancel_) cancel_();
  if (tlsConn_) (void)tlsConn_->Close();
  if (mux_) mux_->Close();
  return {};
}

}  // namespace korvel::openvpn
