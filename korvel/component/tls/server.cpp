/*
 * Runs the server side of the TLS 1.3 handshake as a state machine without I/O of its own: bytes
 * enter with their encryption level, and messages, secrets and alerts leave as an ordered queue. A
 * client hello is answered in one pass up to the server's Finished, or with a retry request; the
 * client's later messages then move the state to Connected. The steps share one transcript, so
 * whether a message is appended before or after a hash or key derivation changes the result.
 * Tickets carry resumption state through the client, and ServerSession joins the core to a
 * RecordLayer for byte streams.
 */
#include "korvel/component/tls/server.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/sig.h"
#include "korvel/component/tls/common.h"
#include "korvel/component/tls/ech.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {

TicketKeys::TicketKeys() : key_(RandomBytes(32)) {}
// Seal and Open use the key for AES-256-GCM, so it must be 32 bytes. Instances given the same key
// open each other's tickets, while the default constructor's random key ties tickets to one
// instance.
TicketKeys::TicketKeys(std::string key32) : key_(std::move(key32)) {}

Result<std::string> TicketKeys::Seal(std::string_view state) const {
  auto a = AEAD::New(kAES256GCM, key_);
  if (!a) return Fail(a.error());
  // A fresh random nonce for each ticket, stored in front of the ciphertext so that Open can cut
  // it off again. The ticket is 12 bytes longer than the sealed state.
  std::string nonce = RandomBytes(12);
  return nonce + (*a)->Seal(nonce, "", state);
}

Result<std::string> TicketKeys::Open(std::string_view ticket) const {
  // Guarantees that the 12-byte nonce and the tag are there before the ticket is cut up. A short
  // ticket and one that fails to decrypt give the same error, and resume moves on to the next
  // identity for either.
  if (ticket.size() < 12 + AEAD::kTagLen) return Fail(Error("tls: unknown ticket"));
  auto a = AEAD::New(kAES256GCM, key_);
  if (!a) return Fail(a.error());
  auto plain = (*a)->Open(ticket.substr(0, 12), "", ticket.substr(12));
  if (!plain) return Fail(Error("tls: unknown ticket"));
  return *plain;
}

bool TicketKeys::FirstEarlyUse(std::string_view ticket) {
  // Bounded: once full, early data is refused rather than the register forgotten.
  constexpr size_t kMaxRemembered = 1 << 16;
  // The register holds 32-byte digests, so the memory it takes does not depend on ticket length.
  std::string id = Digest(Hash::SHA256, ticket);
  // Lookup and insertion happen under one lock; otherwise two connections presenting the same
  // ticket at once could both be told they are first.
  std::lock_guard lk(mu_);
  if (used_.count(id) || used_.size() >= kMaxRemembered) return false;
  used_.insert(std::move(id));
  return true;
}

namespace {

// What a ticket carries back to the server.
struct TicketState {
  uint16_t suite = 0;
  uint64_t issuedMs = 0;
  uint32_t ageAdd = 0, lifetime = 0, maxEarlyData = 0;
  std::string psk, alpn;
  std::vector<std::string> clientCerts;

  // Fixed-width fields first, then length-prefixed ones. Parse reads the same order and widths, so
  // the two must change together, and tickets already issued in another layout would no longer be
  // read correctly.
  std::string Marshal() const {
    std::string s;
    PutU16(s, suite);
    PutU32(s, static_cast<uint32_t>(issuedMs >> 32));
    PutU32(s, static_cast<uint32_t>(issuedMs));
    PutU32(s, ageAdd);
    PutU32(s, lifetime);
    PutU32(s, maxEarlyData);
    PutVec(s, 1, psk);
    PutVec(s, 1, alpn);
    std::string certs;
    // Each certificate gets its own 3-byte length inside the outer 3-byte list, which lets Parse
    // find the boundaries.
    for (const auto& c : clientCerts) PutVec(certs, 3, c);
    PutVec(s, 3, certs);
    return s;
  }
  bool Parse(std::string_view in) {
    Reader r(in);
    uint32_t hi, lo;
    std::string_view p, a, certs;
    // Trailing bytes are refused too. On failure the fields already read stay set, so the caller
    // must drop the whole state.
    if (!r.U16(suite) || !r.U32(hi) || !r.U32(lo) || !r.U32(ageAdd) || !r.U32(lifetime) || !r.U32(maxEarlyData) ||
        !r.Vec(1, p) || !r.Vec(1, a) || !r.Vec(3, certs) || !r.Empty())
      return false;
    // Joins the two halves written by Marshal: hi = 1 and lo = 5 give 4294967301.
    issuedMs = static_cast<uint64_t>(hi) << 32 | lo;
    psk = p;
    alpn = a;
    Reader c(certs);
    while (!c.Empty()) {
      std::string_view der;
      if (!c.Vec(3, der)) return false;
      clientCerts.emplace_back(der);
    }
    // Refusing an unknown suite here lets resume dereference TLS13Suite(t.suite) without a null
    // check.
    return TLS13Suite(suite) != nullptr;
  }
};

// Signature schemes asked of a client certificate: ECDSA P-256/384/521, RSA-PSS, Ed25519.
const std::vector<uint16_t> kClientSigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807};

}  // namespace

struct ServerCore::Impl {
  // A retry request leaves the state at WaitClientHello. WaitEndOfEarlyData is entered only when
  // 0-RTT is accepted outside QUIC, and the two certificate states only when a certificate was
  // requested. Failed is final.
  enum class St { WaitClientHello, WaitEndOfEarlyData, WaitClientCertificate, WaitClientCertificateVerify,
                  WaitFinished, Connected, Failed };
  Options opt;
  St st = St::WaitClientHello;
  // The level the client's next bytes must arrive at. The record layer also picks its read cipher
  // by it, so it must change together with the state.
  Level readLevel = Level::Initial;
  Negotiated neg;
  // Null until a hello has been matched to a suite; th(), secret() and serverHello() dereference
  // it.
  const SuiteInfo* suite = nullptr;
  // transcript holds the raw bytes of the handshake messages in order, headers included. After a
  // retry it starts with a hash that stands in for the first hello.
  std::string transcript, sessionId, serverName;
  std::string earlySecret, handshakeSecret, cHS, sHS, cAP, sAP, exporter;
  HandshakeReassembler hs;
  std::vector<CoreOutput> out;
  bool earlyOffered = false, certRequested = false;
  std::vector<ca::X509Ptr> clientChain;
  std::vector<std::string> clientDER;
  std::string peerParams;
  Error failure;
  bool echAccepted = false;
  std::string echRetry;  // retry_configs for a client whose ECH did not open

  // Hashes the transcript as it is at the moment of the call, so callers must append a message
  // before or after calling, depending on whether the hash should cover it.
  std::string th() const { return Digest(suite->hash, transcript); }
  std::chrono::system_clock::time_point now() const {
    return opt.time ? opt.time() : std::chrono::system_clock::now();
  }
  uint64_t nowMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
  }
  // Queues a message without adding it to the transcript; callers do that themselves, and a ticket
  // or KeyUpdate is deliberately left out.
  void send(Level l, std::string msg) {
    CoreOutput o;
    o.kind = CoreOutput::Kind::Handshake;
    o.level = l;
    o.data = std::move(msg);
    out.push_back(std::move(o));
  }
  // The callback sees the secret before it is queued. Consumers install keys in queue order, so a
  // secret must be queued ahead of the first message sent under it.
  void secret(Level l, Direction d, const std::string& s) {
    SecretEvent e{l, d, suite->id, s};
    if (opt.onSecret) opt.onSecret(e);
    CoreOutput o;
    o.kind = CoreOutput::Kind::Secret;
    o.secret = std::move(e);
    out.push_back(std::move(o));
  }
  // The record exists for middlebox compatibility on TCP; QUIC has no such record, so nothing is
  // queued there.
  void ccs() {
    if (opt.quic) return;
    CoreOutput o;
    o.kind = CoreOutput::Kind::ChangeCipherSpec;
    out.push_back(std::move(o));
  }
  // The first failure queues one alert and freezes the core: later calls return the stored error
  // and queue nothing.
  Error fail(uint8_t alert, Error e) {
    if (st == St::Failed) return failure;
    CoreOutput o;
    o.kind = CoreOutput::Kind::Alert;
    o.alert = alert;
    out.push_back(std::move(o));
    st = St::Failed;
    failure = e;
    return e;
  }

  Error provide(Level level, std::string_view bytes) {
    if (st == St::Failed) return failure;
    if (level != readLevel) return fail(kUnexpectedMessage, Error("tls: handshake data at the wrong encryption level"));
    hs.Append(bytes);
    // One call may complete several messages or none; a partial message stays in hs until more
    // bytes come.
    for (;;) {
      uint8_t mt;
      std::string msg;
      auto s = hs.Next(mt, msg);
      if (s == HandshakeReassembler::Status::More) break;
      if (s == HandshakeReassembler::Status::TooLarge)
        return fail(kDecodeError, Error("tls: handshake message too large"));
      Level before = readLevel;
      Error e;
      std::string_view body = std::string_view(msg).substr(4);
      // A message is accepted only in the state that expects its type. Once connected, that leaves
      // KeyUpdate, and over QUIC nothing, since QUIC updates keys by its own means.
      if (st == St::WaitClientHello && mt == kClientHello) e = onClientHello(msg);
      else if (st == St::WaitEndOfEarlyData && mt == kEndOfEarlyData) e = onEndOfEarlyData(msg, body);
      else if (st == St::WaitClientCertificate && mt == kCertificate) e = onClientCertificate(msg, body);
      else if (st == St::WaitClientCertificateVerify && mt == kCertificateVerify) e = onClientCertificateVerify(msg, body);
      else if (st == St::WaitFinished && mt == kFinished) e = onFinished(msg);
      else if (st == St::Connected && mt == kKeyUpdate && !opt.quic) e = onKeyUpdate(body);
      else e = fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", static_cast<int>(mt)));
      if (e) return e;
      // Bytes left over here arrived under the old keys but would be read as if they belonged to
      // the new level. A record holding the client's Finished and the start of another message is
      // refused for this reason.
      if (readLevel != before && !hs.Empty())
        return fail(kUnexpectedMessage, Error("tls: handshake data across a key change"));
    }
    return {};
  }

  // The first ticket that opens, is of the suite's hash and still valid, with its binder checked. prefix is the
  // transcript before this hello (the first hello's hash and the retry).
  Result<std::optional<TicketState>> resume(const ClientHello& ch, const std::string& msg, const std::string& prefix,
                                            bool& ageFresh) {
    const Extension* pskExt = ch.Find(ext::kPreSharedKey);
    // An empty optional means a full handshake, while a failed Result means the connection has
    // already been ended through fail().
    if (!pskExt) return std::optional<TicketState>();
    // The binders are computed over the hello up to their own position, which works only if
    // nothing follows this extension.
    if (ch.extensions.back().type != ext::kPreSharedKey)
      return Fail(fail(kIllegalParameter, Error("tls: pre_shared_key is not the last extension")));
    const Extension* modes = ch.Find(ext::kPSKModes);
    if (!modes) return Fail(fail(kMissingExtension, Error("tls: client sent a PSK without PSK modes")));
    Reader r(pskExt->data);
    std::string_view ids, binders;
    if (!r.Vec(2, ids) || !r.Vec(2, binders) || !r.Empty())
      return Fail(fail(kDecodeError, Error("tls: malformed pre_shared_key")));
    std::vector<std::pair<std::string_view, uint32_t>> identities;
    Reader ir(ids);
    while (!ir.Empty()) {
      std::string_view id;
      uint32_t age;
      if (!ir.Vec(2, id) || !ir.U32(age)) return Fail(fail(kDecodeError, Error("tls: malformed pre_shared_key")));
      identities.emplace_back(id, age);
    }
    std::vector<std::string_view> binderList;
    Reader br(binders);
    while (!br.Empty()) {
      std::string_view b;
      if (!br.Vec(1, b)) return Fail(fail(kDecodeError, Error("tls: malformed pre_shared_key")));
      binderList.push_back(b);
    }
    // Binder i proves possession of the key behind identity i, so the two lists must be equally
    // long; the loop below indexes both with i.
    if (identities.empty() || identities.size() != binderList.size())
      return Fail(fail(kIllegalParameter, Error("tls: malformed pre_shared_key")));
    // Without ticket keys, or if the client does not offer mode 1 (PSK with a key exchange), its
    // tickets are ignored and the handshake runs in full.
    if (!opt.tickets || std::string_view(modes->data).substr(1).find('\x01') == std::string_view::npos)
      return std::optional<TicketState>();
    for (size_t i = 0; i < identities.size(); ++i) {
      auto plain = opt.tickets->Open(identities[i].first);
      // A ticket that does not open, belongs to another hash or has expired is passed over rather
      // than treated as an error, so the client can still get a full handshake.
      if (!plain) continue;
      TicketState t;
      if (!t.Parse(*plain) || TLS13Suite(t.suite)->hash != suite->hash) continue;
      uint64_t now = nowMs();
      // The first test keeps the unsigned subtraction from wrapping when the clock has gone back.
      // The lifetime is in seconds and is widened to 64 bits before the multiplication.
      if (now < t.issuedMs || now - t.issuedMs > uint64_t{t.lifetime} * 1000) continue;
      Hash h = suite->hash;
      // Cuts off the binder list and its 2-byte length. With a single 32-byte binder,
      // binders.size() is 33 with its length byte, so 35 bytes are removed.
      std::string truncated = msg.substr(0, msg.size() - (2 + binders.size()));
      std::string binderKey = DeriveSecret(h, EarlySecret(h, t.psk), "res binder", Digest(h, ""));
      // After a retry the prefix brings in the first hello's hash and the retry request, so the
      // binder covers the whole exchange so far.
      std::string want = FinishedMAC(h, binderKey, Digest(h, prefix + truncated));
      std::string_view got = binderList[i];
      // The comparison takes the same time wherever the bytes differ. A wrong binder is fatal: the
      // ticket did open, so the client lacks the key that belongs to it.
      if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
        return Fail(fail(kDecryptError, Error("tls: invalid PSK binder")));
      // The client's view of the ticket's age against ours: 0-RTT only within ten seconds of it.
      uint32_t clientAge = identities[i].second - t.ageAdd;
      int64_t skew = static_cast<int64_t>(clientAge) - static_cast<int64_t>(now - t.issuedMs);
      // A stale age rules out 0-RTT but not resumption. Early data is tied to the first identity,
      // so a ticket further down the list does not count as fresh.
      ageFresh = i == 0 && skew < 10000 && skew > -10000;
      neg.resumed = true;
      selectedIdentity = static_cast<uint16_t>(i);
      selectedTicket = identities[i].first;
      return std::optional<TicketState>(std::move(t));
    }
    return std::optional<TicketState>();
  }
  uint16_t selectedIdentity = 0;
  std::string selectedTicket;

  // Opens an Encrypted Client Hello with the server's keys: the inner hello is then the one answered.
  Error onClientHello(const std::string& outerMsg) {
    // The second hello after a retry is taken as it stands, because a retry is refused once an
    // inner hello has been accepted.
    if (!opt.echKeys || neg.helloRetry) return onClientHelloInner(outerMsg);
    auto outer = ParseClientHello(outerMsg);
    if (!outer) return fail(kDecodeError, outer.error());
    auto keys = opt.echKeys();
    auto opened = OpenECH(*outer, outerMsg, keys);
    if (!opened) return fail(kDecodeError, opened.error());
    // Not opening is no error: the outer hello is answered instead, and if the client did offer
    // ECH, the configs marked for retry are collected for EncryptedExtensions.
    if (!*opened) {
      if (outer->Find(ext::kECH)) {
        for (const auto& k : keys)
          if (k.sendAsRetry) echRetry += k.config;
      }
      return onClientHelloInner(outerMsg);
    }
    auto inner = ParseClientHello(**opened);
    if (!inner) return fail(kDecodeError, inner.error());
    const Extension* mark = inner->Find(ext::kECH);
    if (!mark || mark->data != std::string_view("\x01", 1))
      return fail(kIllegalParameter, Error("tls: ECH inner hello is not marked inner"));
    echAccepted = true;
    neg.echAccepted = true;
    // From here the inner hello's bytes are the ones that enter the transcript, so the key
    // schedule and Finished depend on them and not on the outer hello.
    return onClientHelloInner(**opened);
  }

  Error onClientHelloInner(const std::string& msg) {
    auto ch = ParseClientHello(msg);
    if (!ch) return fail(kDecodeError, ch.error());
    auto versions = ch->SupportedVersions();
    if (std::find(versions.begin(), versions.end(), 0x0304) == versions.end())
      return fail(kProtocolVersion, Error("tls: client offered only unsupported versions"));
    const Extension* params = ch->Find(ext::kQUICParameters);
    if (opt.quic && !params) return fail(kMissingExtension, Error("tls: client did not send QUIC transport parameters"));
    if (opt.quic) peerParams = params->data;
    // Taken from the first hello alone. It stays set after a retry, so SkipsEarlyData lets the
    // record layer pass over 0-RTT records that are already on their way.
    if (!neg.helloRetry && ch->Find(ext::kEarlyData)) earlyOffered = true;
    if (opt.onClientHello)
      if (auto e = opt.onClientHello(*ch)) return fail(kHandshakeFailure, e);
    const SuiteInfo* chosen = nullptr;
    // The server's order decides: with suites {A, B} here and {B, A} from the client, A is chosen.
    for (uint16_t s : opt.suites)
      if (std::find(ch->cipherSuites.begin(), ch->cipherSuites.end(), s) != ch->cipherSuites.end()) {
        chosen = TLS13Suite(s);
        break;
      }
    if (!chosen) return fail(kHandshakeFailure, Error("tls: no cipher suite supported by both client and server"));
    // The first hello was hashed with the retry's suite, so a different suite now would not fit
    // the transcript.
    if (suite && suite != chosen) return fail(kIllegalParameter, Error("tls: client changed its cipher suites after a retry"));
    suite = chosen;
    auto offeredGroups = ch->SupportedGroups();
    std::vector<std::pair<uint16_t, std::string>> shares;
    if (const Extension* ks = ch->Find(ext::kKeyShare)) {
      Reader r(ks->data);
      std::string_view list, k;
      uint16_t g;
      if (!r.Vec(2, list)) return fail(kDecodeError, Error("tls: malformed key_share"));
      Reader l(list);
      while (l.U16(g) && l.Vec(2, k)) shares.emplace_back(g, std::string(k));
    }
    uint16_t group = 0;
    const std::string* clientShare = nullptr;
    // Again the server's preference wins, but among groups the client sent a share for. A
    // preferred group that it merely supports does not cause a retry. clientShare points into
    // shares, which must stay unchanged until the key exchange.
    for (uint16_t g : opt.groups)
      for (const auto& [sg, k] : shares)
        if (sg == g && !group) group = g, clientShare = &k;
    // No usable share: pick a group both sides support and ask for it. helloRetry may run once per
    // connection, so a second hello without a share is an error.
    if (!group) {
      for (uint16_t g : opt.groups)
        if (!group && std::find(offeredGroups.begin(), offeredGroups.end(), g) != offeredGroups.end()) group = g;
      if (!group) return fail(kHandshakeFailure, Error("tls: no ECDHE curve supported by both client and server"));
      if (neg.helloRetry) return fail(kIllegalParameter, Error("tls: client sent no key share after a retry"));
      if (echAccepted)
        return fail(kHandshakeFailure, Error("tls: a HelloRetryRequest after Encrypted Client Hello is not supported"));
      return helloRetry(msg, *ch, group);
    }
    sessionId = ch->sessionId;
    serverName = ch->ServerName();
    // Empty for a first hello; after a retry it holds the message hash and the retry request,
    // which must come before this hello in the transcript.
    std::string prefix = neg.helloRetry ? transcript : std::string();
    auto alpn = ch->ALPN();
    // The first server protocol the client also offers is kept. With no overlap neg.alpn stays
    // empty and the handshake goes on without ALPN.
    for (const auto& p : opt.alpn)
      if (neg.alpn.empty() && std::find(alpn.begin(), alpn.end(), p) != alpn.end()) neg.alpn = p;
    bool ageFresh = false;
    auto ticket = resume(*ch, msg, prefix, ageFresh);
    if (!ticket) return ticket.error();
    transcript = prefix + msg;
    Hash h = suite->hash;
    earlySecret = EarlySecret(h, *ticket ? (*ticket)->psk : std::string());
    // FirstEarlyUse must stay last: it records the ticket as used, and the short circuit keeps it
    // from running when another condition already rules out 0-RTT.
    bool acceptEarly = earlyOffered && *ticket && selectedIdentity == 0 && !neg.helloRetry && opt.maxEarlyData > 0 &&
                       (*ticket)->maxEarlyData > 0 && (*ticket)->suite == suite->id && (*ticket)->alpn == neg.alpn &&
                       ageFresh && opt.tickets->FirstEarlyUse(selectedTicket);
    // A resumed handshake has no certificate exchange, so the client's identity comes from the
    // ticket.
    if (*ticket) clientDER = (*ticket)->clientCerts;
    auto ks = ServerKeyExchange(group, *clientShare);
    if (!ks) return fail(kIllegalParameter, ks.error());
    neg.version = 0x0304;
    neg.suite = suite->id;
    neg.group = group;
    neg.earlyData = acceptEarly;
    std::string ksData;
    PutU16(ksData, group);
    PutVec(ksData, 2, ks->share);
    std::string sh = serverHello(RandomBytes(32), sessionId, ksData, neg.resumed);
    if (echAccepted) {
      // The random's last 8 bytes tell the client its inner hello was answered.
      sh.replace(30, 8, 8, '\0');
      sh.replace(30, 8, ECHAcceptConfirmation(h, ch->random, Digest(h, transcript + sh)));
    }
    // Derived before the ServerHello is appended, since this secret covers the transcript only up
    // to the client hello.
    if (acceptEarly) secret(Level::Early, Direction::Read, DeriveSecret(h, earlySecret, "c e traffic", th()));
    transcript += sh;
    send(Level::Initial, sh);
    // After a retry the record has already been sent by helloRetry, so it is not repeated.
    if (!sessionId.empty() && !neg.helloRetry) ccs();
    handshakeSecret = HandshakeSecret(h, ks->secret, earlySecret);
    // This hash covers the client and server hello; both handshake traffic secrets depend on it.
    std::string t = th();
    cHS = DeriveSecret(h, handshakeSecret, "c hs traffic", t);
    sHS = DeriveSecret(h, handshakeSecret, "s hs traffic", t);
    secret(Level::Handshake, Direction::Read, cHS);
    secret(Level::Handshake, Direction::Write, sHS);
    std::string ee;
    if (!neg.alpn.empty()) {
      PutU16(ee, ext::kALPN);
      PutVec(ee, 2, ALPNData({neg.alpn}));
    }
    // Writes type and length in one go: the type fills the upper 16 bits and the lower 16 are a
    // zero length, as the extension is empty here.
    if (acceptEarly) PutU32(ee, uint32_t{ext::kEarlyData} << 16);
    if (opt.quic) {
      PutU16(ee, ext::kQUICParameters);
      PutVec(ee, 2, opt.quicTransportParameters);
    }
    if (!echRetry.empty()) {
      std::string list;
      PutVec(list, 2, echRetry);
      PutU16(ee, ext::kECH);
      PutVec(ee, 2, list);
    }
    std::string eeBody;
    PutVec(eeBody, 2, ee);
    std::string eem = HandshakeMessage(kEncryptedExtensions, eeBody);
    transcript += eem;
    send(Level::Handshake, eem);
    // On resumption the PSK authenticates the server, so no certificate is sent and no client
    // certificate is requested.
    if (!neg.resumed)
      if (auto e = sendCertificate(*ch)) return e;
    // The MAC covers what precedes the Finished message, which is why it is appended afterwards.
    std::string fin = HandshakeMessage(kFinished, FinishedMAC(h, sHS, th()));
    transcript += fin;
    send(Level::Handshake, fin);
    std::string master = MasterSecret(h, handshakeSecret);
    // Taken again now that the server's Finished is in the transcript; the application and
    // exporter secrets are bound to that point, before any client reply.
    t = th();
    cAP = DeriveSecret(h, master, "c ap traffic", t);
    sAP = DeriveSecret(h, master, "s ap traffic", t);
    exporter = DeriveSecret(h, master, "exp master", t);
    masterSecret = master;
    // Only the write secret is released here. The read secret waits in cAP until onFinished has
    // checked the client's Finished.
    secret(Level::Application, Direction::Write, sAP);
    // Over a byte stream EndOfEarlyData marks the switch to the handshake keys. QUIC has no such
    // message and carries 0-RTT in separate packets, so it goes straight to the handshake level.
    if (acceptEarly && !opt.quic) {
      readLevel = Level::Early;
      st = St::WaitEndOfEarlyData;
    } else {
      readLevel = Level::Handshake;
      st = certRequested ? St::WaitClientCertificate : St::WaitFinished;
    }
    return {};
  }
  std::string masterSecret;

  // Sends CertificateRequest if wanted, then Certificate and CertificateVerify. Each is appended
  // to the transcript before the next is built, because the signature covers what came before it.
  Error sendCertificate(const ClientHello& ch) {
    ca::KeyPairPtr cert = opt.certificate;
    // The callback takes the place of the configured certificate, and an error from it ends the
    // handshake.
    if (opt.getCertificate) {
      auto c = opt.getCertificate(ch);
      if (!c) return fail(kHandshakeFailure, c.error());
      cert = *c;
    }
    if (!cert) return fail(kInternalError, Error("tls: no certificate configured"));
    if (opt.clientAuth != ClientAuthType::NoClientCert) {
      std::string exts;
      PutU16(exts, ext::kSignatureAlgorithms);
      PutVec(exts, 2, U16List(kClientSigAlgs, 2));
      std::string body;
      // An empty request context; onClientCertificate insists on getting it back empty.
      PutU8(body, 0);
      PutVec(body, 2, exts);
      std::string m = HandshakeMessage(kCertificateRequest, body);
      transcript += m;
      send(Level::Handshake, m);
      certRequested = true;
    }
    std::string list;
    for (const auto& der : cert->ChainDER()) {
      PutVec(list, 3, der);
      // An empty extension list, which must follow each certificate in the message.
      PutU16(list, 0);
    }
    std::string certBody;
    PutU8(certBody, 0);
    PutVec(certBody, 3, list);
    std::string cm = HandshakeMessage(kCertificate, certBody);
    transcript += cm;
    send(Level::Handshake, cm);
    uint16_t scheme = 0;
    auto schemes = ch.SignatureAlgorithms();
    // The extra schemes count as if the client had offered them, so Sign may pick one that its
    // hello did not list.
    schemes.insert(schemes.end(), opt.extraSignatureSchemes.begin(), opt.extraSignatureSchemes.end());
    auto sig = Sign(cert->impl().key.get(), schemes, SignedContent("TLS 1.3, server CertificateVerify", th()), scheme);
    if (!sig) return fail(kHandshakeFailure, sig.error());
    std::string cv;
    PutU16(cv, scheme);
    PutVec(cv, 2, *sig);
    std::string cvm = HandshakeMessage(kCertificateVerify, cv);
    transcript += cvm;
    send(Level::Handshake, cvm);
    return {};
  }

  // A ServerHello (a HelloRetryRequest by its random) choosing TLS 1.3 and the suite, with keyShare as its
  // key_share extension's data.
  std::string serverHello(std::string_view random, std::string_view sid, std::string_view keyShare, bool psk) const {
    std::string exts;
    PutU16(exts, ext::kSupportedVersions);
    PutVec(exts, 2, std::string("\x03\x04", 2));
    PutU16(exts, ext::kKeyShare);
    PutVec(exts, 2, keyShare);
    // Names the accepted identity by its index, two bytes long, so resume must have set
    // selectedIdentity before this runs.
    if (psk) {
      PutU16(exts, ext::kPreSharedKey);
      PutU16(exts, 2);
      PutU16(exts, selectedIdentity);
    }
    std::string body;
    // The old version field stays at TLS 1.2; the real choice, 0x0304, is in supported_versions
    // above.
    PutU16(body, 0x0303);
    body += random;
    PutVec(body, 1, sid);
    PutU16(body, suite->id);
    PutU8(body, 0);
    PutVec(body, 2, exts);
    return HandshakeMessage(kServerHello, body);
  }

  Error helloRetry(const std::string& msg, const ClientHello& ch, uint16_t group) {
    neg.helloRetry = true;
    // The first hello is replaced by a synthetic message holding its hash: with SHA-256, 4 header
    // bytes and 32 digest bytes.
    transcript = HandshakeMessage(kMessageHash, Digest(suite->hash, msg));
    std::string g;
    // In a retry request the key_share extension is the bare group number, without a share.
    PutU16(g, group);
    std::string hrr = serverHello(kHelloRetryRandom, ch.sessionId, g, false);
    transcript += hrr;
    send(Level::Initial, hrr);
    if (!ch.sessionId.empty()) ccs();
    // State and read level are left alone, so the next message must again be a client hello and
    // takes the same path.
    return {};
  }

  Error onEndOfEarlyData(const std::string& msg, std::string_view body) {
    if (!body.empty()) return fail(kDecodeError, Error("tls: malformed EndOfEarlyData"));
    transcript += msg;
    // The record layer looks up its read cipher by this level, so the next record is opened with
    // the handshake keys instead of the early ones.
    readLevel = Level::Handshake;
    st = certRequested ? St::WaitClientCertificate : St::WaitFinished;
    return {};
  }

  bool verifying() const {
    return opt.clientAuth == ClientAuthType::VerifyClientCertIfGiven ||
           opt.clientAuth == ClientAuthType::RequireAndVerifyClientCert;
  }

  Error onClientCertificate(const std::string& msg, std::string_view body) {
    Reader r(body);
    std::string_view ctx, list;
    if (!r.Vec(1, ctx) || !r.Vec(3, list) || !r.Empty() || !ctx.empty())
      return fail(kDecodeError, Error("tls: malformed Certificate"));
    transcript += msg;
    Reader l(list);
    while (!l.Empty()) {
      std::string_view der, exts;
      if (!l.Vec(3, der) || !l.Vec(2, exts)) return fail(kDecodeError, Error("tls: malformed Certificate"));
      auto x = ca::ParseDER(der);
      if (!x) return fail(kBadCertificate, Error("tls: failed to parse certificate from client"));
      clientChain.push_back(std::move(x));
      clientDER.emplace_back(der);
    }
    // An empty list is a valid way to decline. Unless a certificate is required, the client then
    // goes directly to Finished, as there is no key to prove.
    if (clientChain.empty()) {
      if (opt.clientAuth == ClientAuthType::RequireAnyClientCert ||
          opt.clientAuth == ClientAuthType::RequireAndVerifyClientCert)
        return fail(kCertificateRequired, Error("tls: client didn't provide a certificate"));
      st = St::WaitFinished;
      return {};
    }
    // The types that do not verify skip the chain check, but checkClientChain and the signature
    // check still apply to a certificate that was sent.
    if (verifying())
      if (auto e = VerifyPeerChain(clientChain, opt.clientCAs, "", false, opt.time)) return fail(kBadCertificate, e);
    if (opt.checkClientChain)
      if (auto e = opt.checkClientChain(clientDER)) return fail(kAccessDenied, e);
    st = St::WaitClientCertificateVerify;
    return {};
  }

  Error onClientCertificateVerify(const std::string& msg, std::string_view body) {
    Reader r(body);
    uint16_t scheme;
    std::string_view sig;
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed CertificateVerify"));
    // A client must sign with one of the schemes it was asked for, even if the library could
    // verify another.
    if (std::find(kClientSigAlgs.begin(), kClientSigAlgs.end(), scheme) == kClientSigAlgs.end())
      return fail(kIllegalParameter, Error("tls: client certificate used with invalid signature algorithm"));
    // The first certificate is the client's own, and this state is reached only with a non-empty
    // chain. The key is borrowed from the certificate and must not be freed.
    EVP_PKEY* key = X509_get0_pubkey(clientChain[0].get());
    // th() runs before this message is appended, because the signature covers the transcript up to
    // the client's Certificate.
    if (!key || !VerifySignature(key, scheme, SignedContent("TLS 1.3, client CertificateVerify", th()), sig))
      return fail(kDecryptError, Error("tls: invalid signature by the client certificate"));
    transcript += msg;
    st = St::WaitFinished;
    return {};
  }

  Error onFinished(const std::string& msg) {
    // Computed before the message is appended: the client's MAC covers everything up to its own
    // Finished.
    std::string want = FinishedMAC(suite->hash, cHS, th());
    std::string_view got = std::string_view(msg).substr(4);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      return fail(kDecryptError, Error("tls: invalid client finished hash"));
    transcript += msg;
    // Releasing the read secret only now means application data cannot be opened before the
    // client's Finished has been verified.
    secret(Level::Application, Direction::Read, cAP);
    readLevel = Level::Application;
    st = St::Connected;
    if (opt.tickets) return sendTicket();
    return {};
  }

  Error sendTicket() {
    Hash h = suite->hash;
    // This secret covers the transcript including the client's Finished, so onFinished appends
    // that message before calling here.
    std::string resumption = DeriveSecret(h, masterSecret, "res master", th());
    // The nonce separates PSKs derived from one connection; a constant is enough because one
    // ticket is issued per handshake.
    std::string nonce(1, '\0');
    TicketState t;
    t.suite = suite->id;
    t.issuedMs = nowMs();
    std::string add = RandomBytes(4);
    Reader(add).U32(t.ageAdd);
    // Capped at seven days, the longest lifetime TLS 1.3 allows: a setting of 1000000 seconds
    // becomes 604800.
    t.lifetime = std::min<uint32_t>(opt.ticketLifetime, 7 * 24 * 3600);
    t.maxEarlyData = opt.maxEarlyData;
    t.psk = HKDFExpandLabel(h, resumption, "resumption", nonce, HashSize(h));
    t.alpn = neg.alpn;
    // Includes certificates that themselves came from a ticket, so the client's identity lasts
    // through a chain of resumptions.
    t.clientCerts = clientDER;
    auto sealed = opt.tickets->Seal(t.Marshal());
    if (!sealed) return fail(kInternalError, sealed.error());
    std::string body;
    PutU32(body, t.lifetime);
    PutU32(body, t.ageAdd);
    PutVec(body, 1, nonce);
    PutVec(body, 2, *sealed);
    std::string exts;
    if (opt.maxEarlyData > 0) {
      PutU16(exts, ext::kEarlyData);
      PutU16(exts, 4);
      // QUIC requires this exact value in a ticket that allows 0-RTT, because it limits early data
      // by flow control instead.
      PutU32(exts, opt.quic ? 0xffffffff : opt.maxEarlyData);
    }
    PutVec(body, 2, exts);
    send(Level::Application, HandshakeMessage(kNewSessionTicket, body));
    return {};
  }

  Error onKeyUpdate(std::string_view body) {
    if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return fail(kDecodeError, Error("tls: malformed KeyUpdate"));
    Hash h = suite->hash;
    // The next secret is derived from the current one, which is overwritten, so both sides must
    // apply the same number of updates in the same order.
    cAP = HKDFExpandLabel(h, cAP, "traffic upd", "", HashSize(h));
    secret(Level::Application, Direction::Read, cAP);
    if (body[0] == 1) {
      // The answer is queued before the new write secret, so it is still sealed under the old
      // keys; the client switches after reading it. It carries 0, asking for no update in return,
      // which keeps the two sides from answering each other forever.
      send(Level::Application, HandshakeMessage(kKeyUpdate, std::string(1, '\0')));
      sAP = HKDFExpandLabel(h, sAP, "traffic upd", "", HashSize(h));
      secret(Level::Application, Direction::Write, sAP);
    }
    return {};
  }
};

ServerCore::ServerCore(Options opt) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(opt); }
ServerCore::~ServerCore() = default;
Error ServerCore::Provide(Level level, std::string_view bytes) { return impl_->provide(level, bytes); }
// Hands over the queue and leaves it empty, so an output is delivered once and the caller must
// process what it takes.
std::vector<CoreOutput> ServerCore::TakeOutputs() { return std::exchange(impl_->out, {}); }
Level ServerCore::ReadLevel() const { return impl_->readLevel; }
bool ServerCore::Done() const { return impl_->st == Impl::St::Connected; }
// True once the first hello has offered 0-RTT and it was not accepted, which includes the time
// after a retry request.
bool ServerCore::SkipsEarlyData() const { return impl_->earlyOffered && !impl_->neg.earlyData; }
uint32_t ServerCore::MaxEarlyData() const { return impl_->opt.maxEarlyData; }
Error ServerCore::Failure() const { return impl_->failure; }
const Negotiated& ServerCore::State() const { return impl_->neg; }
const std::string& ServerCore::PeerTransportParameters() const { return impl_->peerParams; }

ca::ConnectionState ServerCore::ConnState() const {
  ca::ConnectionState s;
  s.PeerCertificates = impl_->clientDER;
  s.ServerName = impl_->serverName;
  s.NegotiatedProtocol = impl_->neg.alpn;
  return s;
}

Result<std::string> ServerCore::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                     size_t len) const {
  // The exporter secret is derived with the server's Finished, but it is withheld until the
  // client's has been checked.
  if (!Done()) return Fail(Error("tls: handshake not done"));
  return ExporterValue(impl_->suite->hash, impl_->exporter, label, context, len);
}

// records_ keeps a reference to core_, so the core has to outlive it and stay at the same address.
// Passing false makes it a server, whose plaintext handshake records carry 0x0303 from the start.
ServerSession::ServerSession(Options opt) : core_(std::move(opt)), records_(core_, false) {}
ServerSession::~ServerSession() = default;
Error ServerSession::Feed(std::string_view bytes) { return records_.Feed(bytes); }
std::string ServerSession::TakeOutput() { return records_.TakeOutput(); }
// The core stays Connected when a later record fails to open, so the record layer's failure has to
// be checked as well.
bool ServerSession::HandshakeDone() const { return core_.Done() && !records_.Failure(); }
std::string ServerSession::TakeAppData() { return records_.TakeAppData(); }
void ServerSession::HoldAppData(bool on) { records_.SetHold(on); }
std::string ServerSession::TakeUnprocessed() { return records_.TakeUnprocessed(); }
bool ServerSession::PeerClosed() const { return records_.PeerClosed(); }
Error ServerSession::Write(std::string_view data) { return records_.Write(data); }
void ServerSession::CloseNotify() { records_.CloseNotify(); }
const Negotiated& ServerSession::State() const { return core_.State(); }
ca::ConnectionState ServerSession::ConnState() const { return core_.ConnState(); }
ServerCore& ServerSession::Core() { return core_; }

Result<std::string> ServerSession::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                        size_t len) const {
  return core_.ExportKeyingMaterial(label, context, len);
}

}  // namespace korvel::tls
