#include "korvel/common/base/format.h"
#include "korvel/component/tls/client.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "korvel/component/ca/native.h"
#include "korvel/component/tls/common.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/sig.h"
#include "korvel/component/tls/tls12.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {

Result<std::string> DecompressCertificate(uint16_t alg, std::string_view in, size_t outLen) {
  if (outLen > (1u << 24)) return Fail(Error("tls: compressed certificate too large"));
  std::string out(outLen, '\0');
  bool ok = false;
  if (alg == 1) {
    uLongf n = outLen;
    ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) ==
             Z_OK && n == outLen;
  } else if (alg == 2) {
    size_t n = outLen;
    ok = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                 reinterpret_cast<uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == outLen;
  } else if (alg == 3) {
    size_t n = ZSTD_decompress(out.data(), outLen, in.data(), in.size());
    ok = !ZSTD_isError(n) && n == outLen;
  }
  if (!ok) return Fail(Error("tls: invalid compressed certificate"));
  return out;
}

struct ClientSession::Impl {
  enum class St { Idle, WaitServerHello, WaitEncryptedExtensions, WaitCertOrRequest, WaitCertificate,
                  WaitCertificateVerify, WaitFinished, Connected, Failed };

  Options opt;
  ClientHello hello;
  std::string helloBytes;  // the last sent ClientHello message
  St st = St::Idle;
  Negotiated neg;
  const SuiteInfo* suite = nullptr;
  std::string transcript;  // handshake messages, the first hello replaced by its hash after a retry
  RecordSplitter in;
  HandshakeReassembler hs;
  RecordWriter w;  // the output and the write keys
  std::string app;
  std::unique_ptr<RecordCipher> readC;
  std::string handshakeSecret, cHS, sHS, masterSecret, cAP, sAP, exporter;
  std::vector<ca::X509Ptr> peerChain;
  std::vector<std::string> peerDER;
  bool certRequested = false;
  std::string certRequestContext;
  std::vector<uint16_t> certRequestSigAlgs;
  bool peerClosed = false;
  bool sentCCS = false;
  Error failure;
  std::unique_ptr<TLS12Client> tls12;  // set when the server answered TLS 1.2: the session is its from then on

  std::string th() const { return Digest(suite->hash, transcript); }

  void secret(Level l, Direction d, const std::string& s) {
    if (opt.onSecret) opt.onSecret({l, d, suite->id, s});
  }

  void sendCCS() {
    // Middlebox compatibility (RFC 8446 D.4): one change_cipher_spec before the first protected record.
    if (sentCCS || hello.sessionId.empty()) return;
    sentCCS = true;
    w.ChangeCipherSpec();
  }

  Error fail(uint8_t alert, Error e) {
    if (st == St::Failed) return failure;
    w.Alert(alert);
    st = St::Failed;
    failure = e;
    return e;
  }

  Error start() {
    if (st != St::Idle) return Error("tls: handshake already started");
    if (opt.disableSNI) hello.SetServerName("");
    helloBytes = hello.Marshal();
    transcript = helloBytes;
    // The first hello says TLS 1.0 on the record, as browsers do, for old servers.
    w.Plain(kHandshake, helloBytes, 0x0301);
    st = St::WaitServerHello;
    return {};
  }

  Error feed(std::string_view bytes) {
    if (tls12) return tls12->Feed(bytes);
    if (st == St::Failed) return failure;
    in.Append(bytes);
    for (;;) {
      uint8_t type;
      std::string record;
      auto s = in.Next(type, record);
      if (s == RecordSplitter::Status::More) break;
      if (s == RecordSplitter::Status::Oversized) return fail(kRecordOverflow, Error("tls: oversized record received"));
      if (s == RecordSplitter::Status::NotTLS)
        return fail(kDecodeError, Error("tls: first record does not look like a TLS handshake"));
      if (auto e = onRecord(type, record)) return e;
      if (st == St::Failed) return failure;
    }
    return {};
  }

  Error onRecord(uint8_t type, const std::string& record) {
    std::string_view body = std::string_view(record).substr(kRecordHeader);
    if (type == kChangeCipherSpec) {
      // Only tolerated during the handshake, and only as the single byte 1.
      if (st == St::Connected || (st == St::WaitServerHello && !neg.helloRetry) || body != std::string_view("\x01", 1))
        return fail(kUnexpectedMessage, Error("tls: unexpected change_cipher_spec"));
      return {};
    }
    std::string plain;
    if (readC) {
      if (type != kApplicationData) return fail(kUnexpectedMessage, Error("tls: unexpected plaintext record"));
      auto o = readC->Open(record);
      if (!o) return fail(kBadRecordMAC, o.error());
      type = o->type;
      plain = std::move(o->plain);
    } else {
      if (type == kApplicationData) return fail(kUnexpectedMessage, Error("tls: unexpected application data"));
      plain.assign(body);
    }
    if (type == kAlert) {
      if (plain.size() != 2) return fail(kDecodeError, Error("tls: malformed alert"));
      uint8_t desc = static_cast<uint8_t>(plain[1]);
      if (desc == kCloseNotify) {
        peerClosed = true;
        return {};
      }
      st = St::Failed;
      failure = Errorf("tls: remote error: tls: %s", AlertText(desc));
      return failure;
    }
    if (type == kApplicationData) {
      if (st != St::Connected) return fail(kUnexpectedMessage, Error("tls: application data before the handshake"));
      app += plain;
      return {};
    }
    if (type != kHandshake) return fail(kUnexpectedMessage, Error("tls: unexpected record type"));
    if (plain.empty()) return fail(kUnexpectedMessage, Error("tls: empty handshake record"));
    hs.Append(plain);
    for (;;) {
      uint8_t mt;
      std::string msg;
      auto s = hs.Next(mt, msg);
      if (s == HandshakeReassembler::Status::More) break;
      if (s == HandshakeReassembler::Status::TooLarge)
        return fail(kDecodeError, Error("tls: handshake message too large"));
      auto* before = readC.get();
      if (auto e = onMessage(mt, msg)) return e;
      if (st == St::Failed) return failure;
      // A key change must fall on a record boundary.
      if (readC.get() != before && !hs.Empty())
        return fail(kUnexpectedMessage, Error("tls: handshake data across a key change"));
    }
    return {};
  }

  Error onMessage(uint8_t mt, const std::string& msg) {
    std::string_view body = std::string_view(msg).substr(4);
    switch (st) {
      case St::WaitServerHello:
        if (mt != kServerHello) break;
        return onServerHello(msg, body);
      case St::WaitEncryptedExtensions:
        if (mt != kEncryptedExtensions) break;
        transcript += msg;
        return onEncryptedExtensions(body);
      case St::WaitCertOrRequest:
        if (mt == kCertificateRequest) {
          transcript += msg;
          return onCertificateRequest(body);
        }
        [[fallthrough]];
      case St::WaitCertificate:
        if (mt == kCertificate) {
          transcript += msg;
          return onCertificate(body);
        }
        if (mt == kCompressedCertificate) {
          transcript += msg;
          return onCompressedCertificate(body);
        }
        break;
      case St::WaitCertificateVerify:
        if (mt != kCertificateVerify) break;
        return onCertificateVerify(msg, body);
      case St::WaitFinished:
        if (mt != kFinished) break;
        return onFinished(msg, body);
      case St::Connected:
        if (mt == kNewSessionTicket) return {};  // resumption is not kept by this client
        if (mt == kKeyUpdate) return onKeyUpdate(body);
        break;
      default:
        break;
    }
    return fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", static_cast<int>(mt)));
  }

  bool offered(uint16_t suiteId) const {
    return std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), suiteId) != hello.cipherSuites.end();
  }

  Error onServerHello(const std::string& msg, std::string_view body) {
    Reader r(body);
    uint16_t ver, cs;
    std::string_view random, sid, exts;
    uint8_t comp;
    if (!r.U16(ver) || !r.Bytes(32, random) || !r.Vec(1, sid) || !r.U16(cs) || !r.U8(comp))
      return fail(kDecodeError, Error("tls: malformed ServerHello"));
    if (!r.Empty() && (!r.Vec(2, exts) || !r.Empty())) return fail(kDecodeError, Error("tls: malformed ServerHello"));
    uint16_t selectedVersion = 0, group = 0;
    std::string_view share, cookie;
    bool haveShare = false, haveCookie = false;
    int unexpected = -1;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return fail(kDecodeError, Error("tls: malformed ServerHello"));
      Reader x(d);
      if (t == ext::kSupportedVersions) {
        if (!x.U16(selectedVersion) || !x.Empty()) return fail(kDecodeError, Error("tls: malformed ServerHello"));
      } else if (t == ext::kKeyShare) {
        if (!x.U16(group)) return fail(kDecodeError, Error("tls: malformed ServerHello"));
        haveShare = true;
        if (!x.Empty() && (!x.Vec(2, share) || !x.Empty()))
          return fail(kDecodeError, Error("tls: malformed ServerHello"));
      } else if (t == ext::kCookie) {
        if (!x.Vec(2, cookie) || cookie.empty() || !x.Empty())
          return fail(kDecodeError, Error("tls: malformed ServerHello"));
        haveCookie = true;
      } else if (t != ext::kPreSharedKey && unexpected < 0) {
        unexpected = t;
      }
    }
    if (selectedVersion == 0) {
      // A TLS 1.2 (or older) answer: checked for a downgrade (of a TLS 1.3 offer, for the first sentinel), then
      // the TLS 1.2 client's.
      std::string_view tail = random.substr(24);
      auto versions = hello.SupportedVersions();
      bool offered13 = std::find(versions.begin(), versions.end(), 0x0304) != versions.end();
      if ((offered13 && tail == std::string_view("DOWNGRD\x01", 8)) || tail == std::string_view("DOWNGRD\x00", 8))
        return fail(kIllegalParameter,
                    Error("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
      if (neg.helloRetry)
        return fail(kIllegalParameter, Error("tls: server selected TLS 1.2 after a HelloRetryRequest"));
      tls12 = std::make_unique<TLS12Client>(
          TLS12Client::Shared{opt, hello, helloBytes, name(), in, hs, w, app, peerClosed, neg});
      return tls12->Start(msg);
    }
    if (selectedVersion != 0x0304 || ver != 0x0303)
      return fail(kIllegalParameter, Errorf("tls: server selected unsupported protocol version %x", selectedVersion));
    if (unexpected >= 0) return fail(kUnsupportedExtension, Errorf("tls: server sent an unexpected extension %d", unexpected));
    if (sid != hello.sessionId) return fail(kIllegalParameter, Error("tls: server echoed an invalid session ID"));
    if (comp != 0) return fail(kIllegalParameter, Error("tls: server selected unsupported compression format"));
    const SuiteInfo* s = TLS13Suite(cs);
    if (!s || !offered(cs)) return fail(kIllegalParameter, Error("tls: server chose an unconfigured cipher suite"));
    if (suite && suite != s) return fail(kIllegalParameter, Error("tls: server changed cipher suite after a HelloRetryRequest"));
    suite = s;
    neg.version = 0x0304;
    neg.suite = cs;
    if (random == kHelloRetryRandom) return onHelloRetryRequest(msg, group, haveShare, cookie, haveCookie);
    if (!haveShare || share.empty()) return fail(kMissingExtension, Error("tls: server did not send a key share"));
    auto ks = hello.keyShares.find(group);
    if (ks == hello.keyShares.end()) return fail(kIllegalParameter, Error("tls: server selected unsupported group"));
    auto shared = ks->second->Shared(share);
    if (!shared) return fail(kIllegalParameter, shared.error());
    neg.group = group;
    transcript += msg;
    Hash h = suite->hash;
    handshakeSecret = HandshakeSecret(h, *shared);
    std::string t = th();
    cHS = HKDFExpandLabel(h, handshakeSecret, "c hs traffic", t, HashSize(h));
    sHS = HKDFExpandLabel(h, handshakeSecret, "s hs traffic", t, HashSize(h));
    auto rc = RecordCipher::New(cs, sHS);
    auto wc = RecordCipher::New(cs, cHS);
    if (!rc || !wc) return fail(kInternalError, Error("tls: key setup failed"));
    readC = std::move(*rc);
    w.cipher = std::move(*wc);
    secret(Level::Handshake, Direction::Read, sHS);
    secret(Level::Handshake, Direction::Write, cHS);
    st = St::WaitEncryptedExtensions;
    return {};
  }

  Error onHelloRetryRequest(const std::string& msg, uint16_t group, bool haveShare, std::string_view cookie,
                            bool haveCookie) {
    if (neg.helloRetry) return fail(kUnexpectedMessage, Error("tls: server sent two HelloRetryRequest messages"));
    neg.helloRetry = true;
    auto groups = hello.SupportedGroups();
    if (haveShare) {
      if (std::find(groups.begin(), groups.end(), group) == groups.end() || IsGREASE(group))
        return fail(kIllegalParameter, Error("tls: server selected unsupported group"));
      if (hello.keyShares.count(group))
        return fail(kIllegalParameter, Error("tls: server sent an unnecessary HelloRetryRequest key_share"));
      if (!GroupSupported(group))
        return fail(kHandshakeFailure, Errorf("tls: server asked for group 0x%04x, which this client offers only for its shape", group));
    } else if (!haveCookie) {
      return fail(kIllegalParameter, Error("tls: server sent an unnecessary HelloRetryRequest message"));
    }
    // The first hello enters the transcript as its hash (RFC 8446 4.4.1).
    std::string hashed = Digest(suite->hash, helloBytes);
    transcript = HandshakeMessage(kMessageHash, hashed) + msg;
    if (haveShare) {
      auto k = KeyShare::Generate(group);
      if (!k) return fail(kInternalError, k.error());
      hello.keyShares.clear();
      if (Extension* e = hello.Find(ext::kKeyShare)) e->data = KeyShareData({{group, (*k)->Public()}});
      hello.keyShares[group] = std::move(*k);
    }
    std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kEarlyData || e.type == ext::kCookie; });
    if (haveCookie) {
      std::string d;
      PutVec(d, 2, cookie);
      // Before a pre-shared key, which stays last.
      auto at = std::find_if(hello.extensions.begin(), hello.extensions.end(),
                             [](const Extension& e) { return e.type == ext::kPreSharedKey; });
      hello.extensions.insert(at, {ext::kCookie, d});
    }
    helloBytes = hello.Marshal();
    transcript += helloBytes;
    sendCCS();
    w.Plain(kHandshake, helloBytes);
    return {};
  }

  Error onEncryptedExtensions(std::string_view body) {
    Reader r(body);
    std::string_view exts;
    if (!r.Vec(2, exts) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed EncryptedExtensions"));
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return fail(kDecodeError, Error("tls: malformed EncryptedExtensions"));
      if (!hello.Find(t)) return fail(kUnsupportedExtension, Errorf("tls: server sent an unoffered extension %d", t));
      if (t == ext::kALPN) {
        Reader x(d);
        std::string_view list, p;
        if (!x.Vec(2, list) || !x.Empty()) return fail(kDecodeError, Error("tls: malformed ALPN"));
        Reader l(list);
        if (!l.Vec(1, p) || !l.Empty() || p.empty()) return fail(kDecodeError, Error("tls: malformed ALPN"));
        auto offeredALPN = hello.ALPN();
        if (std::find(offeredALPN.begin(), offeredALPN.end(), p) == offeredALPN.end())
          return fail(kIllegalParameter, Error("tls: server selected unadvertised ALPN protocol"));
        neg.alpn = p;
      }
    }
    st = St::WaitCertOrRequest;
    return {};
  }

  Error onCertificateRequest(std::string_view body) {
    Reader r(body);
    std::string_view ctx, exts;
    if (!r.Vec(1, ctx) || !r.Vec(2, exts) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed CertificateRequest"));
    certRequested = true;
    certRequestContext = ctx;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return fail(kDecodeError, Error("tls: malformed CertificateRequest"));
      if (t == ext::kSignatureAlgorithms) {
        Reader x(d);
        std::string_view l;
        uint16_t v;
        if (!x.Vec(2, l)) return fail(kDecodeError, Error("tls: malformed CertificateRequest"));
        Reader y(l);
        while (y.U16(v)) certRequestSigAlgs.push_back(v);
      }
    }
    st = St::WaitCertificate;
    return {};
  }

  Error onCompressedCertificate(std::string_view body) {
    Reader r(body);
    uint16_t alg;
    uint32_t len;
    std::string_view data;
    if (!r.U16(alg) || !r.U24(len) || !r.Vec(3, data) || !r.Empty())
      return fail(kDecodeError, Error("tls: malformed CompressedCertificate"));
    const Extension* offeredAlgs = hello.Find(ext::kCompressCertificate);
    bool ok = false;
    if (offeredAlgs && !offeredAlgs->data.empty()) {
      Reader x(std::string_view(offeredAlgs->data).substr(1));
      uint16_t v;
      while (x.U16(v)) ok |= v == alg;
    }
    if (!ok) return fail(kIllegalParameter, Error("tls: server used an unoffered certificate compression"));
    auto plain = DecompressCertificate(alg, data, len);
    if (!plain) return fail(kBadCertificate, plain.error());
    return onCertificate(*plain);
  }

  Error onCertificate(std::string_view body) {
    Reader r(body);
    std::string_view ctx, list;
    if (!r.Vec(1, ctx) || !r.Vec(3, list) || !r.Empty() || !ctx.empty())
      return fail(kDecodeError, Error("tls: malformed Certificate"));
    Reader l(list);
    while (!l.Empty()) {
      std::string_view der, exts;
      if (!l.Vec(3, der) || !l.Vec(2, exts)) return fail(kDecodeError, Error("tls: malformed Certificate"));
      auto x = ca::ParseDER(der);
      if (!x) return fail(kBadCertificate, Error("tls: failed to parse certificate from server"));
      peerChain.push_back(std::move(x));
      peerDER.emplace_back(der);
    }
    if (peerChain.empty()) return fail(kDecodeError, Error("tls: received empty certificates message"));
    if (auto e = verifyChain()) return e;
    st = St::WaitCertificateVerify;
    return {};
  }

  std::string name() const { return opt.config && !opt.config->ServerName.empty() ? opt.config->ServerName : opt.serverName; }

  Error verifyChain() {
    uint8_t alert = 0;
    if (auto e = VerifyServerChain(*opt.config, name(), peerChain, alert)) {
      fail(alert, {});
      failure = e;
      return failure;
    }
    return {};
  }

  Error onCertificateVerify(const std::string& msg, std::string_view body) {
    Reader r(body);
    uint16_t scheme;
    std::string_view sig;
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed CertificateVerify"));
    auto offeredAlgs = hello.SignatureAlgorithms();
    if (std::find(offeredAlgs.begin(), offeredAlgs.end(), scheme) == offeredAlgs.end())
      return fail(kIllegalParameter, Error("tls: certificate used with invalid signature algorithm"));
    EVP_PKEY* key = X509_get0_pubkey(peerChain[0].get());
    std::string content = SignedContent("TLS 1.3, server CertificateVerify", th());
    if (!key || !VerifySignature(key, scheme, content, sig))
      return fail(kDecryptError, Error("tls: invalid signature by the server certificate"));
    transcript += msg;
    if (opt.config->VerifyConnection) {
      if (auto e = opt.config->VerifyConnection(connState())) return fail(kBadCertificate, e);
    }
    st = St::WaitFinished;
    return {};
  }

  std::string finished(const std::string& base) const { return FinishedMAC(suite->hash, base, th()); }

  Error onFinished(const std::string& msg, std::string_view body) {
    std::string want = finished(sHS);
    if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
      return fail(kDecryptError, Error("tls: invalid server finished hash"));
    transcript += msg;
    Hash h = suite->hash;
    masterSecret = MasterSecret(h, handshakeSecret);
    std::string t = th();
    cAP = HKDFExpandLabel(h, masterSecret, "c ap traffic", t, HashSize(h));
    sAP = HKDFExpandLabel(h, masterSecret, "s ap traffic", t, HashSize(h));
    exporter = HKDFExpandLabel(h, masterSecret, "exp master", t, HashSize(h));
    auto rc = RecordCipher::New(suite->id, sAP);
    if (!rc) return fail(kInternalError, rc.error());
    readC = std::move(*rc);
    secret(Level::Application, Direction::Read, sAP);
    sendCCS();
    if (certRequested) {
      if (auto e = sendClientCertificate()) return e;
    }
    std::string fin = HandshakeMessage(kFinished, finished(cHS));
    transcript += fin;
    w.Sealed(kHandshake, fin);
    auto wc = RecordCipher::New(suite->id, cAP);
    if (!wc) return fail(kInternalError, wc.error());
    w.cipher = std::move(*wc);
    secret(Level::Application, Direction::Write, cAP);
    st = St::Connected;
    return {};
  }

  Error sendClientCertificate() {
    ca::KeyPairPtr kp;
    if (opt.config->GetClientCertificate) {
      auto r = opt.config->GetClientCertificate();
      if (!r) return fail(kInternalError, r.error());
      kp = *r;
    }
    std::string body;
    PutVec(body, 1, certRequestContext);
    std::string list;
    if (kp) {
      for (const auto& der : kp->ChainDER()) {
        PutVec(list, 3, der);
        PutU16(list, 0);
      }
    }
    PutVec(body, 3, list);
    std::string m = HandshakeMessage(kCertificate, body);
    transcript += m;
    w.Sealed(kHandshake, m);
    if (!kp) return {};
    uint16_t scheme = 0;
    auto sig = Sign(kp->impl().key.get(), certRequestSigAlgs,
                    SignedContent("TLS 1.3, client CertificateVerify", th()), scheme);
    if (!sig) return fail(kInternalError, sig.error());
    std::string cv;
    PutU16(cv, scheme);
    PutVec(cv, 2, *sig);
    std::string cvm = HandshakeMessage(kCertificateVerify, cv);
    transcript += cvm;
    w.Sealed(kHandshake, cvm);
    return {};
  }

  Error onKeyUpdate(std::string_view body) {
    if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return fail(kDecodeError, Error("tls: malformed KeyUpdate"));
    Hash h = suite->hash;
    sAP = HKDFExpandLabel(h, sAP, "traffic upd", "", HashSize(h));
    auto rc = RecordCipher::New(suite->id, sAP);
    if (!rc) return fail(kInternalError, rc.error());
    readC = std::move(*rc);
    if (body[0] == 1) return updateWrite(false);
    return {};
  }

  Error updateWrite(bool request) {
    std::string m = HandshakeMessage(kKeyUpdate, std::string(1, request ? '\x01' : '\x00'));
    w.Sealed(kHandshake, m);
    Hash h = suite->hash;
    cAP = HKDFExpandLabel(h, cAP, "traffic upd", "", HashSize(h));
    auto wc = RecordCipher::New(suite->id, cAP);
    if (!wc) return fail(kInternalError, wc.error());
    w.cipher = std::move(*wc);
    return {};
  }

  ca::ConnectionState connState() const {
    ca::ConnectionState s;
    s.PeerCertificates = peerDER;
    s.ServerName = name();
    s.NegotiatedProtocol = neg.alpn;
    return s;
  }
};

ClientSession::ClientSession(Options opt, ClientHello hello) : impl_(std::make_unique<Impl>()) {
  if (!opt.config) opt.config = std::make_shared<ca::TLSConfig>();
  impl_->opt = std::move(opt);
  impl_->hello = std::move(hello);
}
ClientSession::~ClientSession() = default;

ClientHello& ClientSession::Hello() { return impl_->hello; }
Error ClientSession::Start() { return impl_->start(); }
Error ClientSession::Feed(std::string_view bytes) { return impl_->feed(bytes); }
std::string ClientSession::TakeOutput() { return std::exchange(impl_->w.out, {}); }
bool ClientSession::HandshakeDone() const {
  return impl_->tls12 ? impl_->tls12->HandshakeDone() : impl_->st == Impl::St::Connected;
}
std::string ClientSession::TakeAppData() { return std::exchange(impl_->app, {}); }
bool ClientSession::PeerClosed() const { return impl_->peerClosed; }
const Negotiated& ClientSession::State() const { return impl_->neg; }
ca::ConnectionState ClientSession::ConnState() const {
  return impl_->tls12 ? impl_->tls12->ConnState() : impl_->connState();
}

Error ClientSession::Write(std::string_view data) {
  if (impl_->tls12) return impl_->tls12->Write(data);
  if (impl_->st != Impl::St::Connected) return impl_->st == Impl::St::Failed ? impl_->failure : Error("tls: handshake not done");
  if (!data.empty()) impl_->w.Sealed(kApplicationData, data);
  return {};
}

void ClientSession::CloseNotify() {
  if (impl_->tls12) return impl_->tls12->CloseNotify();
  if (!impl_->w.cipher && impl_->st == Impl::St::Idle) return;
  impl_->w.Alert(kCloseNotify);
}

Error ClientSession::KeyUpdate(bool requestPeer) {
  if (impl_->tls12) return Error("tls: key update is a TLS 1.3 message");
  if (impl_->st != Impl::St::Connected) return Error("tls: handshake not done");
  return impl_->updateWrite(requestPeer);
}

Result<std::string> ClientSession::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                        size_t len) const {
  if (impl_->tls12) return impl_->tls12->ExportKeyingMaterial(label, context, len);
  if (impl_->st != Impl::St::Connected) return Fail(Error("tls: ExportKeyingMaterial is unavailable when the handshake is not complete"));
  return ExporterValue(impl_->suite->hash, impl_->exporter, label, context, len);
}

}  // namespace korvel::tls
