#include "korvel/component/tls/server.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/sig.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {

struct ServerSession::Impl {
  enum class St { WaitClientHello, WaitFinished, Connected, Failed };
  Options opt;
  St st = St::WaitClientHello;
  Negotiated neg;
  const SuiteInfo* suite = nullptr;
  std::string transcript, app, sessionId;
  std::string handshakeSecret, cHS, sHS, cAP, sAP, exporter;
  RecordSplitter in;
  HandshakeReassembler hs;
  RecordWriter w;  // the output and the write keys
  std::unique_ptr<RecordCipher> readC;
  Error failure;

  std::string th() const { return Digest(suite->hash, transcript); }
  void secret(Level l, Direction d, const std::string& s) {
    if (opt.onSecret) opt.onSecret({l, d, suite->id, s});
  }
  Error fail(uint8_t alert, Error e) {
    if (st == St::Failed) return failure;
    w.Alert(alert);
    st = St::Failed;
    failure = e;
    return e;
  }

  Error feed(std::string_view bytes) {
    if (st == St::Failed) return failure;
    in.Append(bytes);
    for (;;) {
      uint8_t type;
      std::string record;
      auto s = in.Next(type, record);
      if (s == RecordSplitter::Status::More) break;
      if (s != RecordSplitter::Status::Record) return fail(kDecodeError, Error("tls: malformed record"));
      if (auto e = onRecord(type, record)) return e;
    }
    return {};
  }

  Error onRecord(uint8_t type, const std::string& record) {
    std::string body = record.substr(kRecordHeader);
    if (type == kChangeCipherSpec) {
      if (st != St::WaitFinished && !(st == St::WaitClientHello && neg.helloRetry))
        return fail(kUnexpectedMessage, Error("tls: unexpected change_cipher_spec"));
      return {};
    }
    if (readC) {
      if (type != kApplicationData) return fail(kUnexpectedMessage, Error("tls: unexpected plaintext record"));
      auto o = readC->Open(record);
      if (!o) return fail(kBadRecordMAC, o.error());
      type = o->type;
      body = std::move(o->plain);
    }
    if (type == kAlert) {
      st = St::Failed;
      failure = Error("tls: remote alert");
      return failure;
    }
    if (type == kApplicationData) {
      if (st != St::Connected) return fail(kUnexpectedMessage, Error("tls: application data before the handshake"));
      app += body;
      return {};
    }
    if (type != kHandshake || body.empty()) return fail(kUnexpectedMessage, Error("tls: unexpected record"));
    hs.Append(body);
    for (;;) {
      uint8_t mt;
      std::string msg;
      auto s = hs.Next(mt, msg);
      if (s == HandshakeReassembler::Status::More) break;
      if (s == HandshakeReassembler::Status::TooLarge)
        return fail(kDecodeError, Error("tls: handshake message too large"));
      Error e;
      if (st == St::WaitClientHello && mt == kClientHello) e = onClientHello(msg);
      else if (st == St::WaitFinished && mt == kFinished) e = onFinished(msg);
      else e = fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", static_cast<int>(mt)));
      if (e) return e;
    }
    return {};
  }

  Error onClientHello(const std::string& msg) {
    auto ch = ParseClientHello(msg);
    if (!ch) return fail(kDecodeError, ch.error());
    auto versions = ch->SupportedVersions();
    if (std::find(versions.begin(), versions.end(), 0x0304) == versions.end())
      return fail(kProtocolVersion, Error("tls: client offered only unsupported versions"));
    if (opt.onClientHello)
      if (auto e = opt.onClientHello(*ch)) return fail(kHandshakeFailure, e);
    const SuiteInfo* chosen = nullptr;
    for (uint16_t s : opt.suites)
      if (std::find(ch->cipherSuites.begin(), ch->cipherSuites.end(), s) != ch->cipherSuites.end()) {
        chosen = TLS13Suite(s);
        break;
      }
    if (!chosen) return fail(kHandshakeFailure, Error("tls: no cipher suite supported by both client and server"));
    if (suite && suite != chosen) return fail(kIllegalParameter, Error("tls: client changed its cipher suites after a retry"));
    suite = chosen;
    auto offeredGroups = ch->SupportedGroups();
    // Key shares by group.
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
    for (uint16_t g : opt.groups)
      for (const auto& [sg, k] : shares)
        if (sg == g && !group) group = g, clientShare = &k;
    if (!group) {
      for (uint16_t g : opt.groups)
        if (!group && std::find(offeredGroups.begin(), offeredGroups.end(), g) != offeredGroups.end()) group = g;
      if (!group) return fail(kHandshakeFailure, Error("tls: no ECDHE curve supported by both client and server"));
      if (neg.helloRetry) return fail(kIllegalParameter, Error("tls: client sent no key share after a retry"));
      return helloRetry(msg, *ch, group);
    }
    sessionId = ch->sessionId;
    if (neg.helloRetry) transcript += msg;
    else transcript = msg;
    auto ks = ServerKeyExchange(group, *clientShare);
    if (!ks) return fail(kIllegalParameter, ks.error());
    neg.version = 0x0304;
    neg.suite = suite->id;
    neg.group = group;
    std::string ksData;
    PutU16(ksData, group);
    PutVec(ksData, 2, ks->share);
    std::string sh = serverHello(RandomBytes(32), sessionId, ksData);
    transcript += sh;
    w.Plain(kHandshake, sh);
    if (!sessionId.empty() && !neg.helloRetry) w.ChangeCipherSpec();
    Hash h = suite->hash;
    handshakeSecret = HandshakeSecret(h, ks->secret);
    std::string t = th();
    cHS = HKDFExpandLabel(h, handshakeSecret, "c hs traffic", t, HashSize(h));
    sHS = HKDFExpandLabel(h, handshakeSecret, "s hs traffic", t, HashSize(h));
    auto rc = RecordCipher::New(suite->id, cHS), wc = RecordCipher::New(suite->id, sHS);
    if (!rc || !wc) return fail(kInternalError, Error("tls: key setup failed"));
    readC = std::move(*rc);
    w.cipher = std::move(*wc);
    secret(Level::Handshake, Direction::Read, cHS);
    secret(Level::Handshake, Direction::Write, sHS);
    // EncryptedExtensions.
    std::string ee;
    auto alpn = ch->ALPN();
    for (const auto& p : opt.alpn)
      if (neg.alpn.empty() && std::find(alpn.begin(), alpn.end(), p) != alpn.end()) neg.alpn = p;
    if (!neg.alpn.empty()) {
      PutU16(ee, ext::kALPN);
      PutVec(ee, 2, ALPNData({neg.alpn}));
    }
    std::string eeBody;
    PutVec(eeBody, 2, ee);
    std::string flight = HandshakeMessage(kEncryptedExtensions, eeBody);
    transcript += flight;
    if (!opt.certificate) return fail(kInternalError, Error("tls: no certificate configured"));
    std::string list;
    for (const auto& der : opt.certificate->ChainDER()) {
      PutVec(list, 3, der);
      PutU16(list, 0);
    }
    std::string certBody;
    PutU8(certBody, 0);
    PutVec(certBody, 3, list);
    std::string cm = HandshakeMessage(kCertificate, certBody);
    transcript += cm;
    flight += cm;
    uint16_t scheme = 0;
    auto sig = Sign(opt.certificate->impl().key.get(), ch->SignatureAlgorithms(),
                    SignedContent("TLS 1.3, server CertificateVerify", th()), scheme);
    if (!sig) return fail(kHandshakeFailure, sig.error());
    std::string cv;
    PutU16(cv, scheme);
    PutVec(cv, 2, *sig);
    std::string cvm = HandshakeMessage(kCertificateVerify, cv);
    transcript += cvm;
    flight += cvm;
    std::string fin = HandshakeMessage(kFinished, FinishedMAC(h, sHS, th()));
    transcript += fin;
    flight += fin;
    w.Sealed(kHandshake, flight);
    std::string master = MasterSecret(h, handshakeSecret);
    t = th();
    cAP = HKDFExpandLabel(h, master, "c ap traffic", t, HashSize(h));
    sAP = HKDFExpandLabel(h, master, "s ap traffic", t, HashSize(h));
    exporter = HKDFExpandLabel(h, master, "exp master", t, HashSize(h));
    auto ap = RecordCipher::New(suite->id, sAP);
    if (!ap) return fail(kInternalError, ap.error());
    w.cipher = std::move(*ap);
    secret(Level::Application, Direction::Write, sAP);
    st = St::WaitFinished;
    return {};
  }

  // A ServerHello (a HelloRetryRequest by its random) choosing TLS 1.3 and the suite, with keyShare as its
  // key_share extension's data.
  std::string serverHello(std::string_view random, std::string_view sid, std::string_view keyShare) const {
    std::string exts;
    PutU16(exts, ext::kSupportedVersions);
    PutVec(exts, 2, std::string("\x03\x04", 2));
    PutU16(exts, ext::kKeyShare);
    PutVec(exts, 2, keyShare);
    std::string body;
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
    transcript = HandshakeMessage(kMessageHash, Digest(suite->hash, msg));
    std::string g;
    PutU16(g, group);
    std::string hrr = serverHello(kHelloRetryRandom, ch.sessionId, g);
    transcript += hrr;
    w.Plain(kHandshake, hrr);
    if (!ch.sessionId.empty()) w.ChangeCipherSpec();
    return {};
  }

  Error onFinished(const std::string& msg) {
    std::string want = FinishedMAC(suite->hash, cHS, th());
    std::string_view got = std::string_view(msg).substr(4);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      return fail(kDecryptError, Error("tls: invalid client finished hash"));
    transcript += msg;
    auto rc = RecordCipher::New(suite->id, cAP);
    if (!rc) return fail(kInternalError, rc.error());
    readC = std::move(*rc);
    secret(Level::Application, Direction::Read, cAP);
    st = St::Connected;
    return {};
  }
};

ServerSession::ServerSession(Options opt) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(opt); }
ServerSession::~ServerSession() = default;
Error ServerSession::Feed(std::string_view bytes) { return impl_->feed(bytes); }
std::string ServerSession::TakeOutput() { return std::exchange(impl_->w.out, {}); }
bool ServerSession::HandshakeDone() const { return impl_->st == Impl::St::Connected; }
std::string ServerSession::TakeAppData() { return std::exchange(impl_->app, {}); }
const Negotiated& ServerSession::State() const { return impl_->neg; }

Error ServerSession::Write(std::string_view data) {
  if (impl_->st != Impl::St::Connected) return Error("tls: handshake not done");
  if (!data.empty()) impl_->w.Sealed(kApplicationData, data);
  return {};
}

Result<std::string> ServerSession::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                        size_t len) const {
  if (impl_->st != Impl::St::Connected) return Fail(Error("tls: handshake not done"));
  return ExporterValue(impl_->suite->hash, impl_->exporter, label, context, len);
}

}  // namespace korvel::tls
