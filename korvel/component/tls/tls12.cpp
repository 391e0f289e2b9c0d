/*
 * Carries a client connection through TLS 1.2 after the server has answered the hello with a TLS
 * 1.2 ServerHello. Start takes that message and Feed the bytes after it; they are split into
 * records, opened once read keys are active, and joined into handshake messages that drive a state
 * machine. A full handshake checks the certificate and signed key exchange before the client's
 * flight, while a resumed one goes straight to the key change. Both end with the server's Finished
 * verified, after which Write and ExportKeyingMaterial work. The first failure is kept and
 * returned by later calls to Feed and Write.
 */
#include "korvel/common/base/format.h"
#include "korvel/component/tls/tls12.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>

#include "korvel/component/ca/native.h"
#include "korvel/component/tls/common.h"
#include "korvel/component/tls/sig.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {
namespace tls12 {

constexpr uint8_t kHelloRequest = 0, kServerKeyExchange = 12, kServerHelloDone = 14, kClientKeyExchange = 16,
                  kCertificateStatus = 22;
constexpr uint8_t kNoRenegotiation = 100, kUnsupportedCertificate = 43;
constexpr size_t kExplicitNonce = 8;
// Warning alerts and empty records a peer may send in a row before the session gives up on it.
constexpr int kMaxIgnored = 16;

// The suites the templates offer but this client does not complete, by name for the error.
const char* shapeOnlyName(uint16_t id) {
  switch (id) {
    case 0x000a: return "TLS_RSA_WITH_3DES_EDE_CBC_SHA";
    case 0x002f: return "TLS_RSA_WITH_AES_128_CBC_SHA";
    case 0x0035: return "TLS_RSA_WITH_AES_256_CBC_SHA";
    case 0x003c: return "TLS_RSA_WITH_AES_128_CBC_SHA256";
    case 0x003d: return "TLS_RSA_WITH_AES_256_CBC_SHA256";
    case 0x009c: return "TLS_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009d: return "TLS_RSA_WITH_AES_256_GCM_SHA384";
    case 0xc008: return "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA";
    case 0xc009: return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xc00a: return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    case 0xc012: return "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA";
    case 0xc013: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xc014: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0xc023: return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256";
    case 0xc024: return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384";
    case 0xc027: return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256";
    case 0xc028: return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384";
    default: return nullptr;
  }
}

// The sequence number as eight bytes in network order, so 1 becomes seven zero bytes and 01.
// Nonces and additional data both use this form.
std::string seqBytes(uint64_t seq) {
  std::string s;
  PutU32(s, static_cast<uint32_t>(seq >> 32));
  PutU32(s, static_cast<uint32_t>(seq));
  return s;
}

// One direction's record protection (RFC 5288 for GCM: a 4-byte salt and an explicit nonce in each record, the
// sequence number here; RFC 7905 for ChaCha20-Poly1305: the IV xored with the sequence number).
class Cipher {
 public:
  // The IV length picks the nonce scheme for the life of the cipher: 4 bytes means GCM with an
  // explicit nonce, 12 means ChaCha20-Poly1305.
  static Result<std::unique_ptr<Cipher>> New(const Suite12& s, std::string_view key, std::string_view iv) {
    auto a = AEAD::New(s.aead, key);
    if (!a) return Fail(a.error());
    auto c = std::make_unique<Cipher>();
    c->aead_ = std::move(*a);
    c->iv_ = iv;
    return c;
  }

  // Returns a whole record. Under GCM 100 bytes of plaintext become 8 + 100 + 16 = 124 bytes of
  // body, and 129 with the header.
  std::string Seal(uint8_t type, std::string_view plain) {
    // explicitNonce is filled by the call for GCM and stays empty for ChaCha20-Poly1305, so the
    // body then starts with the ciphertext.
    std::string explicitNonce, n = nonce(explicitNonce);
    std::string body = explicitNonce + aead_->Seal(n, aad(type, plain.size()), plain);
    // Moves on only after nonce and aad have both used the number; repeating one under the same
    // key would break the AEAD.
    ++seq_;
    std::string rec;
    PutU8(rec, type);
    PutU16(rec, 0x0303);
    PutVec(rec, 2, body);
    return rec;
  }

  // body: the record without its header. On failure alert is set to the one to send.
  Result<std::string> Open(uint8_t type, std::string_view body, uint8_t& alert) {
    // The answer to all failures here but an overlong record.
    alert = kBadRecordMAC;
    std::string n;
    if (iv_.size() == 4) {
      if (body.size() < kExplicitNonce + AEAD::kTagLen) return Fail(Error("tls: bad record MAC"));
      // The nonce comes from the record, but the additional data uses our own counter, so a
      // replayed, dropped or reordered record fails its tag.
      n = iv_ + std::string(body.substr(0, kExplicitNonce));
      body.remove_prefix(kExplicitNonce);
    } else {
      if (body.size() < AEAD::kTagLen) return Fail(Error("tls: bad record MAC"));
      std::string unused;
      n = nonce(unused);
    }
    // The sender authenticated the plaintext length, so the tag is taken off here and the explicit
    // nonce was taken off above.
    size_t len = body.size() - AEAD::kTagLen;
    if (len > kMaxPlaintext) {
      alert = kRecordOverflow;
      return Fail(Error("tls: record overflow"));
    }
    auto plain = aead_->Open(n, aad(type, len), body);
    if (!plain) return Fail(Error("tls: bad record MAC"));
    ++seq_;
    return std::move(*plain);
  }

 private:
  std::string nonce(std::string& explicitNonce) const {
    std::string s = seqBytes(seq_);
    if (iv_.size() == 4) {
      explicitNonce = s;
      return iv_ + s;
    }
    // The number is xored into bytes 4 to 11 of the 12-byte IV; the first four stay as derived.
    std::string n = iv_;
    for (size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<char>(n[4 + i] ^ s[i]);
    return n;
  }
  // 13 bytes: sequence number 8, type 1, version 2, plaintext length 2. Both ends must build the
  // same ones or the tag fails.
  std::string aad(uint8_t type, size_t len) const {
    std::string a = seqBytes(seq_);
    PutU8(a, type);
    PutU16(a, 0x0303);
    PutU16(a, static_cast<unsigned>(len));
    return a;
  }

  std::unique_ptr<AEAD> aead_;
  std::string iv_;
  // Starts at 0 with each new key, so the Finished, the first record under it, takes number 0.
  uint64_t seq_ = 0;
};

}  // namespace tls12

// The suites this client can complete; null for others. The result points into a static table and
// needs no freeing. The numbers in a row are the key and IV lengths that deriveKeys cuts from the
// key block, and the flag says whether the certificate must hold an ECDSA-type key.
const Suite12* TLS12Suite(uint16_t id) {
  static const Suite12 kSuites[] = {
      {0xc02b, Hash::SHA256, kAES128GCM, 16, 4, true, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xc02f, Hash::SHA256, kAES128GCM, 16, 4, false, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc02c, Hash::SHA384, kAES256GCM, 32, 4, true, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xc030, Hash::SHA384, kAES256GCM, 32, 4, false, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xcca9, Hash::SHA256, kChaCha20Poly1305, 32, 12, true, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xcca8, Hash::SHA256, kChaCha20Poly1305, 32, 12, false, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}};
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// The TLS 1.2 P_hash: a is rehashed each round, and each output block hashes a followed by label
// and seed. For the 40 bytes an AES-128-GCM key block needs, SHA-256 runs two rounds, giving 64
// bytes, and the last 24 are cut off.
std::string PRF12(Hash h, std::string_view secret, std::string_view label, std::string_view seed, size_t len) {
  std::string ls(label);
  ls.append(seed);
  std::string out, a = ls;
  while (out.size() < len) {
    a = HMAC(h, secret, a);
    out += HMAC(h, secret, a + ls);
  }
  out.resize(len);
  return out;
}

// The NSS key log form. One line serves both directions, as TLS 1.2 derives all its traffic keys
// from the master secret.
std::string KeyLogLine12(std::string_view clientRandom, std::string_view masterSecret) {
  return Sprintf("CLIENT_RANDOM %x %x", std::string(clientRandom), std::string(masterSecret));
}

struct TLS12Client::Impl {
  // Apart from the last two, a state names what the server may send next. Certificate to Done are
  // passed through only in a full handshake; a resumption goes from ServerHello to TicketOrCCS.
  enum class St { ServerHello, Certificate, StatusOrKeyExchange, KeyExchange, RequestOrDone, Done, TicketOrCCS,
                  Finished, Connected, Failed };

  explicit Impl(Shared s) : sh(std::move(s)) {}

  Shared sh;
  St st = St::ServerHello;
  const Suite12* suite = nullptr;
  // The transcript holds whole messages rather than a running hash, because the suite's hash is
  // unknown until the ServerHello and a client CertificateVerify may use a different one.
  std::string transcript, clientRandom, serverRandom;
  bool ems = false, statusExpected = false, ticketExpected = false, resumed = false;
  std::string ticket;  // the latest NewSessionTicket's
  // The most plaintext write puts in one record; a record_size_limit from the server lowers it.
  size_t maxFragment = kMaxPlaintext;
  std::vector<ca::X509Ptr> peerChain;
  std::vector<std::string> peerDER;
  std::unique_ptr<KeyShare> key;
  std::string serverPublic;
  bool certRequested = false;
  std::vector<uint16_t> certRequestSigAlgs;
  std::string master;
  // deriveKeys fills the pending pair together, but each direction switches at its own
  // change_cipher_spec. While readC or writeC is null, that direction is in plaintext.
  std::unique_ptr<tls12::Cipher> readC, writeC, pendingRead, pendingWrite;
  // Set back only by a non-empty application data record.
  int ignored = 0;
  Error failure;

  // Sealed as soon as write keys are active, since the server can no longer read a plaintext
  // record from then on. The level byte is 1 for a warning and 2 for fatal.
  void sendAlert(uint8_t desc, bool warning) {
    std::string body;
    PutU8(body, warning ? 1 : 2);
    PutU8(body, desc);
    if (writeC) sh.w.out += writeC->Seal(kAlert, body);
    else sh.w.Plain(kAlert, body);
  }

  // Sends one fatal alert for the first error; later calls return that error and queue nothing
  // more.
  Error fail(uint8_t alert, Error e) {
    if (st == St::Failed) return failure;
    sendAlert(alert, false);
    st = St::Failed;
    failure = std::move(e);
    return failure;
  }

  Error malformed(const char* what) { return fail(kDecodeError, Errorf("tls: malformed %s", what)); }

  // serverHello is the full message with its header. The transcript must begin with the
  // ClientHello exactly as sent, because both Finished values hash it.
  Error start(std::string_view serverHello) {
    transcript = sh.helloBytes;
    clientRandom = sh.hello.random;
    if (auto e = onMessage(kServerHello, serverHello)) return e;
    // The rest of the ServerHello's record, then the records after it.
    if (auto e = drainHandshake()) return e;
    // Adds no bytes but works through records that are already buffered.
    return feed({});
  }

  Error feed(std::string_view bytes) {
    if (st == St::Failed) return failure;
    sh.in.Append(bytes);
    for (;;) {
      uint8_t type;
      std::string record;
      auto s = sh.in.Next(type, record);
      if (s == RecordSplitter::Status::More) break;
      if (s == RecordSplitter::Status::Oversized) return fail(kRecordOverflow, Error("tls: oversized record received"));
      if (s == RecordSplitter::Status::NotTLS) return fail(kDecodeError, Error("tls: received a record that is not TLS"));
      if (auto e = onRecord(type, std::string_view(record).substr(kRecordHeader))) return e;
      if (st == St::Failed) return failure;
    }
    return {};
  }

  Error onRecord(uint8_t type, std::string_view body) {
    if (type == kChangeCipherSpec) {
      // The reassembler must be empty, as a handshake message may not straddle the change of keys.
      // The state check stops a server from switching before the keys have been derived.
      if (st != St::TicketOrCCS || body != std::string_view("\x01", 1) || !sh.hs.Empty())
        return fail(kUnexpectedMessage, Error("tls: unexpected change_cipher_spec"));
      // From here on each record must open under the new keys, and the next handshake message has
      // to be the Finished.
      readC = std::move(pendingRead);
      st = St::Finished;
      return {};
    }
    if (type != kHandshake && type != kAlert && type != kApplicationData)
      return fail(kUnexpectedMessage, Error("tls: unexpected record type"));
    std::string plain;
    if (readC) {
      uint8_t alert;
      auto o = readC->Open(type, body, alert);
      if (!o) return fail(alert, o.error());
      plain = std::move(*o);
    } else {
      if (type == kApplicationData) return fail(kUnexpectedMessage, Error("tls: unexpected application data"));
      plain.assign(body);
    }
    if (type == kAlert) {
      if (plain.size() != 2) return fail(kDecodeError, Error("tls: malformed alert"));
      uint8_t desc = static_cast<uint8_t>(plain[1]);
      // Only marks the server's side as closed; the state is unchanged, so Write still works.
      if (desc == kCloseNotify) {
        sh.peerClosed = true;
        return {};
      }
      // TLS 1.2 lets a warning pass; a fatal alert ends the session.
      if (plain[0] == 1) return ignore();
      st = St::Failed;
      failure = Errorf("tls: remote error: tls: %s", AlertText(desc));
      return failure;
    }
    if (type == kApplicationData) {
      // Read keys are active before the Finished is checked, so data could decrypt here while the
      // handshake is still unproven.
      if (st != St::Connected) return fail(kUnexpectedMessage, Error("tls: application data before the handshake"));
      if (plain.empty()) return ignore();
      ignored = 0;
      sh.app += plain;
      return {};
    }
    if (plain.empty()) return fail(kUnexpectedMessage, Error("tls: empty handshake record"));
    sh.hs.Append(plain);
    return drainHandshake();
  }

  // Warnings and empty data records share one count: sixteen in a row pass, the seventeenth ends
  // the session.
  Error ignore() {
    if (++ignored > tls12::kMaxIgnored) return fail(kUnexpectedMessage, Error("tls: too many ignored records"));
    return {};
  }

  // One record may hold several messages and one message may span several records, so this runs
  // until only an incomplete message, or nothing, is left.
  Error drainHandshake() {
    for (;;) {
      uint8_t mt;
      std::string msg;
      auto s = sh.hs.Next(mt, msg);
      if (s == HandshakeReassembler::Status::More) return {};
      if (s == HandshakeReassembler::Status::TooLarge)
        return fail(kDecodeError, Error("tls: handshake message too large"));
      if (auto e = onMessage(mt, msg)) return e;
      if (st == St::Failed) return failure;
    }
  }

  Error onMessage(uint8_t mt, std::string_view msg) {
    // The four header bytes, type and length, are skipped for parsing, but msg keeps them because
    // the transcript hashes them too.
    std::string_view body = msg.substr(4);
    // Handled before the transcript is extended: a HelloRequest is not part of the handshake
    // hashes, and adding it would make the Finished values differ.
    if (mt == tls12::kHelloRequest) {
      // Ignored while a handshake runs; renegotiation is never done, so afterwards it is declined and the
      // session ends.
      if (st != St::Connected) return {};
      if (!body.empty()) return malformed("HelloRequest");
      sendAlert(tls12::kNoRenegotiation, true);
      st = St::Failed;
      failure = Error("tls: local error: tls: no renegotiation");
      return failure;
    }
    // The server's Finished covers every message before it.
    if (mt != kFinished || st != St::Finished) transcript.append(msg);
    // A case that breaks falls to the unexpected-message failure below. The two fallthroughs cover
    // optional messages: a server may announce a CertificateStatus and not send it, and may leave
    // out the CertificateRequest.
    switch (st) {
      case St::ServerHello:
        if (mt == kServerHello) return onServerHello(body);
        break;
      case St::Certificate:
        if (mt == kCertificate) return onCertificate(body);
        break;
      case St::StatusOrKeyExchange:
        if (mt == tls12::kCertificateStatus && statusExpected) {
          Reader r(body);
          uint8_t kind;
          std::string_view ocsp;
          if (!r.U8(kind) || kind != 1 || !r.Vec(3, ocsp) || !r.Empty()) return malformed("CertificateStatus");
          st = St::KeyExchange;
          return {};
        }
        [[fallthrough]];
      case St::KeyExchange:
        if (mt == tls12::kServerKeyExchange) return onServerKeyExchange(body);
        break;
      case St::RequestOrDone:
        if (mt == kCertificateRequest) return onCertificateRequest(body);
        [[fallthrough]];
      case St::Done:
        if (mt == tls12::kServerHelloDone) {
          if (!body.empty()) return malformed("ServerHelloDone");
          return sendClientFlight();
        }
        break;
      case St::TicketOrCCS:
        if (mt == kNewSessionTicket && ticketExpected) {
          // Cleared so that a second ticket in the same handshake is refused.
          ticketExpected = false;
          Reader r(body);
          uint32_t lifetime;
          std::string_view t;
          if (!r.U32(lifetime) || !r.Vec(2, t) || !r.Empty()) return malformed("NewSessionTicket");
          ticket = t;
          return {};
        }
        break;
      case St::Finished:
        if (mt == kFinished) return onFinished(body);
        break;
      default:
        break;
    }
    return fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", static_cast<int>(mt)));
  }

  // Checks each choice against what the hello offered, then takes either the resumed or the full
  // path.
  Error onServerHello(std::string_view body) {
    Reader r(body);
    uint16_t ver, cs;
    std::string_view random, sid, exts;
    uint8_t comp;
    if (!r.U16(ver) || !r.Bytes(32, random) || !r.Vec(1, sid) || sid.size() > 32 || !r.U16(cs) || !r.U8(comp))
      return malformed("ServerHello");
    // A TLS 1.2 ServerHello may end without an extensions block; exts is then empty and the loop
    // below does not run.
    if (!r.Empty() && (!r.Vec(2, exts) || !r.Empty())) return malformed("ServerHello");
    if (ver != 0x0303) return fail(kProtocolVersion, Errorf("tls: server selected unsupported protocol version %x", ver));
    serverRandom = random;
    const auto& offered = sh.hello.cipherSuites;
    // The hello may also list GREASE values and TLS 1.3 suites, so being offered is not enough:
    // neither can be chosen in TLS 1.2.
    if (IsGREASE(cs) || std::find(offered.begin(), offered.end(), cs) == offered.end() || TLS13Suite(cs))
      return fail(kIllegalParameter, Error("tls: server chose an unconfigured cipher suite"));
    suite = TLS12Suite(cs);
    if (!suite) {
      const char* n = tls12::shapeOnlyName(cs);
      return fail(kHandshakeFailure,
                  Errorf("tls: server chose %s (0x%04x), a cipher suite this client offers only for its shape",
                         n ? n : "a cipher suite", cs));
    }
    if (comp != 0) return fail(kIllegalParameter, Error("tls: server selected unsupported compression format"));
    std::vector<uint16_t> seen;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return malformed("ServerHello");
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) return malformed("ServerHello");
      seen.push_back(t);
      // A server may only answer extensions the client sent.
      if (!sh.hello.Find(t)) return fail(kUnsupportedExtension, Errorf("tls: server sent an unoffered extension %d", t));
      Reader x(d);
      switch (t) {
        case ext::kEMS:
          if (!d.empty()) return malformed("ServerHello");
          ems = true;
          break;
        // Empty on the wire is a single zero byte, the length prefix of a value with no content.
        case ext::kRenegotiationInfo:
          // A first handshake's renegotiation_info is empty (RFC 5746 3.4).
          if (d != std::string_view("\x00", 1))
            return fail(kHandshakeFailure, Error("tls: initial handshake had non-empty renegotiation extension"));
          break;
        case ext::kALPN: {
          std::string_view list, p;
          if (!x.Vec(2, list) || !x.Empty()) return malformed("ALPN");
          Reader l(list);
          // The server's answer must hold exactly one non-empty protocol name.
          if (!l.Vec(1, p) || !l.Empty() || p.empty()) return malformed("ALPN");
          auto mine = sh.hello.ALPN();
          if (std::find(mine.begin(), mine.end(), p) == mine.end())
            return fail(kIllegalParameter, Error("tls: server selected unadvertised ALPN protocol"));
          sh.neg.alpn = p;
          break;
        }
        case ext::kECPointFormats: {
          std::string_view formats;
          if (!x.Vec(1, formats) || !x.Empty() || formats.empty()) return malformed("ServerHello");
          // Format 0 is the uncompressed point, which a server sending this list must include.
          if (formats.find('\0') == std::string_view::npos)
            return fail(kIllegalParameter, Error("tls: server doesn't support uncompressed EC points"));
          break;
        }
        case ext::kRecordSizeLimit: {
          uint16_t limit;
          if (!x.U16(limit) || !x.Empty()) return malformed("ServerHello");
          if (limit < 64) return fail(kIllegalParameter, Error("tls: server sent an invalid record size limit"));
          // In TLS 1.2 the limit counts plaintext alone, with no content type byte as in TLS 1.3,
          // so it is used without subtracting one.
          maxFragment = std::min<size_t>(limit, kMaxPlaintext);
          break;
        }
        case ext::kSessionTicket: ticketExpected = true; break;
        case ext::kStatusRequest: statusExpected = true; break;
        case ext::kServerName:
        case ext::kSCT:
          break;
        default:
          return fail(kUnsupportedExtension, Errorf("tls: server sent an unexpected extension %d", t));
      }
    }
    sh.neg.version = 0x0303;
    sh.neg.suite = cs;
    // The session id echoed: the offered ticket's session goes on, without certificates or a key exchange.
    const auto& offeredSession = sh.opt.session12;
    // The empty check matters: two empty ids would compare equal and pass for a resumption. Any
    // other id means the server chose a full handshake.
    if (offeredSession && !sid.empty() && sid == sh.hello.sessionId) {
      if (cs != offeredSession->suite)
        return fail(kIllegalParameter, Error("tls: server resumed a session with a different cipher suite"));
      resumed = true;
      master = offeredSession->master;
      ems = offeredSession->ems;
      if (sh.opt.onSecret) sh.opt.onSecret({Level::Application, Direction::Write, suite->id, master});
      // Only the read side switches soon. In a resumption the server finishes first, so the write
      // keys stay pending until onFinished calls sendFinished.
      if (auto e = deriveKeys()) return e;
      st = St::TicketOrCCS;
      return {};
    }
    st = St::Certificate;
    return {};
  }

  // Both directions' keys from the master secret; the write keys wait for the client's change_cipher_spec.
  Error deriveKeys() {
    // The block is laid out as client key, server key, client IV, server IV; for AES-128-GCM these
    // are bytes 0-15, 16-31, 32-35 and 36-39. There are no MAC keys, as the suites are all AEADs.
    // The server random comes first here, the reverse of the master secret's seed.
    std::string kb = PRF12(suite->prf, master, "key expansion", serverRandom + clientRandom,
                           2 * suite->keyLen + 2 * suite->ivLen);
    // A view into kb, so the wipe has to wait until both ciphers are built.
    std::string_view b(kb);
    auto wc = tls12::Cipher::New(*suite, b.substr(0, suite->keyLen), b.substr(2 * suite->keyLen, suite->ivLen));
    auto rc = tls12::Cipher::New(*suite, b.substr(suite->keyLen, suite->keyLen),
                                 b.substr(2 * suite->keyLen + suite->ivLen, suite->ivLen));
    OPENSSL_cleanse(kb.data(), kb.size());
    if (!wc || !rc) return fail(kInternalError, Error("tls: key setup failed"));
    pendingWrite = std::move(*wc);
    pendingRead = std::move(*rc);
    return {};
  }

  // change_cipher_spec and Finished, under the new write keys.
  void sendFinished() {
    // Must go out before writeC is set: the server reads this record in plaintext and expects
    // encryption after it.
    sh.w.ChangeCipherSpec();
    writeC = std::move(pendingWrite);
    // The value covers the transcript without this message. It is added afterwards, since in a
    // full handshake the server's Finished covers it.
    std::string fin = HandshakeMessage(kFinished, finished("client finished"));
    transcript += fin;
    sh.w.out += writeC->Seal(kHandshake, fin);
  }

  // Keeps the chain both parsed, for verification and the signature check, and as DER for
  // connState, in the order received.
  Error onCertificate(std::string_view body) {
    Reader r(body);
    std::string_view list;
    if (!r.Vec(3, list) || !r.Empty()) return malformed("Certificate");
    Reader l(list);
    while (!l.Empty()) {
      std::string_view der;
      if (!l.Vec(3, der)) return malformed("Certificate");
      auto x = ca::ParseDER(der);
      if (!x) return fail(kBadCertificate, Error("tls: failed to parse certificate from server"));
      peerChain.push_back(std::move(x));
      peerDER.emplace_back(der);
    }
    if (peerChain.empty()) return fail(kDecodeError, Error("tls: received empty certificates message"));
    uint8_t alert = 0;
    if (auto e = VerifyServerChain(*sh.opt.config, sh.serverName, peerChain, alert)) return fail(alert, e);
    EVP_PKEY* k = X509_get0_pubkey(peerChain[0].get());
    int kind = k ? EVP_PKEY_get_base_id(k) : 0;
    // An ECDSA suite also takes an Ed25519 key, which shares those suite ids; the RSA suites need
    // an RSA key, as the suite fixes how the server authenticates.
    bool fits = suite->ecdsa ? kind == EVP_PKEY_EC || kind == EVP_PKEY_ED25519 : kind == EVP_PKEY_RSA;
    if (!fits)
      return fail(tls12::kUnsupportedCertificate, Error("tls: server's certificate key does not fit the chosen cipher suite"));
    st = statusExpected ? St::StatusOrKeyExchange : St::KeyExchange;
    return {};
  }

  // Checks the server's ephemeral public key and the signature over it, then prepares our own
  // share of the same group.
  Error onServerKeyExchange(std::string_view body) {
    Reader r(body);
    uint8_t curveType;
    uint16_t group, scheme;
    std::string_view pub, sig;
    if (!r.U8(curveType) || !r.U16(group) || !r.Vec(1, pub) || pub.empty()) return malformed("ServerKeyExchange");
    // The signed part is what has been read so far: for X25519, curve type 1, group 2, length 1
    // and key 32, or 36 bytes.
    std::string_view params = body.substr(0, body.size() - r.Left());
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) return malformed("ServerKeyExchange");
    auto groups = sh.hello.SupportedGroups();
    bool classical = group == kX25519 || group == kSecp256r1 || group == kSecp384r1 || group == kSecp521r1;
    // Curve type 3 means a named group. The hello may also offer hybrid groups for TLS 1.3, which
    // this key exchange cannot carry, so membership in its list is not enough.
    if (curveType != 3 || !classical || std::find(groups.begin(), groups.end(), group) == groups.end())
      return fail(kIllegalParameter, Error("tls: server selected unsupported curve"));
    auto algs = sh.hello.SignatureAlgorithms();
    if (std::find(algs.begin(), algs.end(), scheme) == algs.end())
      return fail(kIllegalParameter, Error("tls: certificate used with invalid signature algorithm"));
    if (scheme == 0x0201 || scheme == 0x0203)
      return fail(kHandshakeFailure, Error("tls: server signed with SHA-1, which this client offers only for its shape"));
    // The randoms tie the parameters to this handshake; without them a signature from an earlier
    // one would verify again. With X25519 the content is 32 + 32 + 36 = 100 bytes.
    std::string content = clientRandom + serverRandom + std::string(params);
    EVP_PKEY* k = X509_get0_pubkey(peerChain[0].get());
    if (!k || !VerifySignatureTLS12(k, scheme, content, sig))
      return fail(kDecryptError, Error("tls: invalid signature by the server certificate"));
    // By now the server has shown that it holds the certificate's key, and the ALPN choice is
    // known.
    if (sh.opt.config->VerifyConnection) {
      if (auto e = sh.opt.config->VerifyConnection(connState())) return fail(kBadCertificate, e);
    }
    if (sh.opt.tls12Key) key = sh.opt.tls12Key(group);
    // Also reached when the tls12Key callback returns nothing, so a fresh share is the fallback.
    if (!key) {
      auto ks = KeyShare::Generate(group);
      if (!ks) return fail(kInternalError, ks.error());
      key = std::move(*ks);
    }
    serverPublic = pub;
    sh.neg.group = group;
    st = St::RequestOrDone;
    return {};
  }

  // The signature algorithms are kept for Sign in sendClientFlight. Only ServerHelloDone may
  // follow, so a second request fails.
  Error onCertificateRequest(std::string_view body) {
    Reader r(body);
    std::string_view types, algs, cas;
    if (!r.Vec(1, types) || !r.Vec(2, algs) || !r.Vec(2, cas) || !r.Empty()) return malformed("CertificateRequest");
    Reader a(algs);
    uint16_t v;
    while (a.U16(v)) certRequestSigAlgs.push_back(v);
    certRequested = true;
    st = St::Done;
    return {};
  }

  // Queues Certificate if asked for, ClientKeyExchange, CertificateVerify if there is a key, then
  // change_cipher_spec and Finished. The order counts, because each step hashes the transcript as
  // it stands at that moment.
  Error sendClientFlight() {
    auto shared = key->Shared(serverPublic);
    if (!shared) return fail(kIllegalParameter, shared.error());
    ca::KeyPairPtr kp;
    // A request must be answered even without a certificate: kp stays null, the list goes out
    // empty and no CertificateVerify follows.
    if (certRequested) {
      if (sh.opt.config->GetClientCertificate) {
        auto c = sh.opt.config->GetClientCertificate();
        if (!c) return fail(kInternalError, c.error());
        kp = *c;
      }
      std::string list;
      if (kp)
        for (const auto& der : kp->ChainDER()) PutVec(list, 3, der);
      std::string b;
      PutVec(b, 3, list);
      send(HandshakeMessage(kCertificate, b));
    }
    std::string cke;
    PutVec(cke, 1, key->Public());
    send(HandshakeMessage(tls12::kClientKeyExchange, cke));
    // RFC 7627 4: the extended master secret hashes the transcript through the ClientKeyExchange.
    master = ems ? PRF12(suite->prf, *shared, "extended master secret", Digest(suite->prf, transcript), 48)
                 : PRF12(suite->prf, *shared, "master secret", clientRandom + serverRandom, 48);
    // The shared secret and our private share are dropped once the master secret exists, so the
    // session's keys cannot be derived from them later.
    OPENSSL_cleanse(shared->data(), shared->size());
    key.reset();
    if (kp) {
      uint16_t scheme = 0;
      // Passes the transcript itself, not a digest, because Sign hashes it with the scheme's own
      // hash. The CertificateVerify is not yet in it, as the signature covers just the messages
      // before.
      auto sig = Sign(kp->impl().key.get(), certRequestSigAlgs, transcript, scheme);
      if (!sig) return fail(kInternalError, sig.error());
      std::string cv;
      PutU16(cv, scheme);
      PutVec(cv, 2, *sig);
      send(HandshakeMessage(kCertificateVerify, cv));
    }
    // The one master secret serves both directions, so it is reported once.
    if (sh.opt.onSecret) sh.opt.onSecret({Level::Application, Direction::Write, suite->id, master});
    if (auto e = deriveKeys()) return e;
    sendFinished();
    st = St::TicketOrCCS;
    return {};
  }

  // For messages before the key change. Each is added to the transcript, which has to match what
  // the server received byte for byte.
  void send(const std::string& msg) {
    transcript += msg;
    sh.w.Plain(kHandshake, msg);
  }

  // The 12-byte verify value over the transcript as it stands, so callers must ask before adding
  // the message that carries it.
  std::string finished(std::string_view label) const {
    return PRF12(suite->prf, master, label, Digest(suite->prf, transcript), 12);
  }

  Error onFinished(std::string_view body) {
    std::string want = finished("server finished");
    // The length is tested first, as CRYPTO_memcmp reads the full count from both sides; it takes
    // the same time wherever the bytes differ.
    if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
      return fail(kDecryptError, Error("tls: invalid server finished hash"));
    if (resumed) {
      // An abbreviated handshake: the client's Finished comes last and covers the server's.
      transcript += HandshakeMessage(kFinished, body);
      sendFinished();
    }
    // Frees the messages; nothing hashes them once both Finished values are done.
    transcript = {};
    st = St::Connected;
    // Sessions are handed out only after the server's Finished has been verified. A new ticket
    // makes a new session; a resumption without one returns the session it used; a full handshake
    // without a ticket reports nothing.
    if (sh.opt.onSession12) {
      if (!ticket.empty()) sh.opt.onSession12(std::make_shared<Session12>(Session12{suite->id, master, ems, ticket}));
      else if (resumed) sh.opt.onSession12(sh.opt.session12);
    }
    return {};
  }

  // Writing too early returns an error without failing the session, so the handshake can go on.
  Error write(std::string_view data) {
    if (st == St::Failed) return failure;
    if (st != St::Connected) return Error("tls: handshake not done");
    // With a limit of 1024, 2500 bytes go out as records of 1024, 1024 and 452. Empty data sends
    // no record.
    for (size_t off = 0; off < data.size(); off += maxFragment)
      sh.w.out += writeC->Seal(kApplicationData, data.substr(off, maxFragment));
    return {};
  }

  ca::ConnectionState connState() const {
    ca::ConnectionState s;
    s.PeerCertificates = peerDER;
    s.ServerName = sh.serverName;
    s.NegotiatedProtocol = sh.neg.alpn;
    return s;
  }
};

TLS12Client::TLS12Client(Shared s) : impl_(std::make_unique<Impl>(std::move(s))) {}
TLS12Client::~TLS12Client() = default;

Error TLS12Client::Start(std::string_view serverHello) { return impl_->start(serverHello); }
Error TLS12Client::Feed(std::string_view bytes) { return impl_->feed(bytes); }
// Turns false again if the session fails later, since the state then leaves Connected.
bool TLS12Client::HandshakeDone() const { return impl_->st == Impl::St::Connected; }
Error TLS12Client::Write(std::string_view data) { return impl_->write(data); }
ca::ConnectionState TLS12Client::ConnState() const { return impl_->connState(); }

void TLS12Client::CloseNotify() {
  // After a failure nothing more is sent: either our fatal alert is already queued or the server
  // has ended the session.
  if (impl_->st == Impl::St::Failed) return;
  impl_->sendAlert(kCloseNotify, true);
}

// Runs the PRF over the master secret with the caller's label.
Result<std::string> TLS12Client::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                      size_t len) const {
  if (impl_->st != Impl::St::Connected)
    return Fail(Error("tls: ExportKeyingMaterial is unavailable when the handshake is not complete"));
  // Without the extended master secret the master secret is not bound to the whole handshake, so
  // two different sessions could export the same value.
  if (!impl_->ems)
    return Fail(Error("tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are negotiated"));
  // The handshake uses these labels with the PRF itself, so exporting under one could reveal
  // values such as its keys.
  for (std::string_view reserved : {"client finished", "server finished", "master secret", "key expansion",
                                    "extended master secret"})
    if (label == reserved) return Fail(Error("tls: reserved ExportKeyingMaterial label"));
  // The client random comes first, unlike in the key block. The context carries a length prefix,
  // so its bounds are part of the seed.
  std::string seed = impl_->clientRandom + impl_->serverRandom;
  PutVec(seed, 2, context);
  return PRF12(impl_->suite->prf, impl_->master, label, seed, len);
}

}  // namespace korvel::tls
