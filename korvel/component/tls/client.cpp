/*
 * Runs the client side of a TLS 1.3 handshake as a state machine without I/O: handshake bytes go
 * in through Provide, and messages, secrets and alerts come out as one ordered queue. ClientCore
 * holds that state, while ClientSession joins it to the record layer and hands the connection to a
 * TLS 1.2 client when the server answers with an older version. The handlers share one transcript,
 * and the point at which a message is added to it decides which keys, signatures and hashes cover
 * it. Handshake errors go through one function that queues an alert and makes the failure final.
 */
#include "korvel/common/base/format.h"
#include "korvel/component/tls/client.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>

#include "korvel/common/base/addr.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/sig.h"
#include "korvel/component/tls/common.h"
#include "korvel/component/tls/ech.h"
#include "korvel/component/tls/tls12.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {
// The algorithm numbers are 1 for zlib, 2 for Brotli and 3 for Zstandard; another number leaves ok
// false. The result must have exactly outLen bytes, so a shorter or longer certificate is an
// error.
Result<std::string> DecompressCertificate(uint16_t alg, std::string_view in, size_t outLen) {
  // The claimed size is allocated before anything is decoded, so this limit of 16 MiB bounds the
  // memory a peer can ask for.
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

struct ClientCore::Impl {
  // A full handshake passes through the Wait states in this order; a resumed one goes from
  // WaitEncryptedExtensions straight to WaitFinished. WaitCertOrRequest differs from
  // WaitCertificate in that a CertificateRequest may still come.
  enum class St { Idle, WaitServerHello, WaitEncryptedExtensions, WaitCertOrRequest, WaitCertificate,
                  WaitCertificateVerify, WaitFinished, Connected, Failed, TLS12 };
  // Offered lasts until the server's answer is known. A HelloRetryRequest, a ServerHello without
  // the ticket, or EncryptedExtensions without early_data turns it into Refused.
  enum class Early { None, Offered, Accepted, Refused };

  Options opt;
  ClientHello hello;
  std::string helloBytes;  // the last sent ClientHello message
  St st = St::Idle;
  // The level at which the next handshake bytes must arrive. It changes together with the read
  // secret that is queued for that level.
  Level readLevel = Level::Initial;
  Negotiated neg;
  const SuiteInfo* suite = nullptr;
  std::string transcript;  // handshake messages, the first hello replaced by its hash after a retry
  HandshakeReassembler hs;
  // The order of entries carries meaning: a secret applies to what follows it, so messages queued
  // before it still go out under the older keys.
  std::vector<CoreOutput> out;
  // cHS and sHS are the client's and server's handshake traffic secrets, cAP and sAP the
  // application ones. A key update replaces the application secret of its direction.
  std::string earlySecret, handshakeSecret, cHS, sHS, masterSecret, cAP, sAP, exporter, resumption;
  std::vector<ca::X509Ptr> peerChain;
  std::vector<std::string> peerDER;
  bool certRequested = false;
  std::string certRequestContext;
  std::vector<uint16_t> certRequestSigAlgs;
  bool sentCCS = false;
  SessionTicketPtr psk;  // the ticket offered
  Early early = Early::None;
  std::string peerParams;
  std::string tls12Hello;  // the TLS 1.2 ServerHello handed over
  Error failure;
  std::unique_ptr<ECHOffer> ech;  // the inner hello while Encrypted Client Hello is offered
  bool echRejected = false;       // the handshake goes on with the outer hello, for the public name
  std::string echRetry;           // the server's retry_configs after a rejection
  std::vector<uint16_t> extraSchemes;  // accepted in CertificateVerify besides the hello's own

  // Hashes the transcript as it stands at the moment of the call, so moving a call across an
  // append changes the result. The suite must be set.
  std::string th() const { return Digest(suite->hash, transcript); }
  std::chrono::system_clock::time_point now() const {
    return opt.config->Time ? opt.config->Time() : std::chrono::system_clock::now();
  }

  void send(Level l, std::string msg) {
    CoreOutput o;
    o.kind = CoreOutput::Kind::Handshake;
    o.level = l;
    o.data = std::move(msg);
    out.push_back(std::move(o));
  }
  // suiteId is needed for early data: that secret is made before the server has chosen, while
  // suite is still null. The callback hears of the secret at once, and the queue entry keeps its
  // place among the messages.
  void secret(Level l, Direction d, const std::string& s, uint16_t suiteId = 0) {
    SecretEvent e{l, d, suiteId ? suiteId : suite->id, s};
    if (opt.onSecret) opt.onSecret(e);
    CoreOutput o;
    o.kind = CoreOutput::Kind::Secret;
    o.secret = std::move(e);
    out.push_back(std::move(o));
  }

  void sendCCS() {
    // Middlebox compatibility (RFC 8446 D.4): one change_cipher_spec before the first protected record.
    if (sentCCS || opt.quic || hello.sessionId.empty()) return;
    sentCCS = true;
    CoreOutput o;
    o.kind = CoreOutput::Kind::ChangeCipherSpec;
    out.push_back(std::move(o));
  }

  Error fail(uint8_t alert, Error e) {
    // The first failure stays: later calls return it and queue no second alert.
    if (st == St::Failed) return failure;
    CoreOutput o;
    o.kind = CoreOutput::Kind::Alert;
    o.alert = alert;
    out.push_back(std::move(o));
    st = St::Failed;
    failure = e;
    return e;
  }

  // The ticket to offer: still valid, of an offered suite, from a server that proved this name (resuming skips
  // the certificate).
  SessionTicketPtr usableTicket() const {
    const auto& t = opt.session;
    if (!t || t->ticket.empty() || !TLS13Suite(t->suite) || !offered(t->suite) || t->serverName != name())
      return nullptr;
    auto age = now() - t->received;
    // A negative age means the clock was set back, and such a ticket is not used. With a lifetime
    // of 7200 seconds, a ticket is offered up to and including that age.
    if (age < std::chrono::seconds(0) || age > std::chrono::seconds(t->lifetime)) return nullptr;
    return t;
  }

  // Encodes the hello; with a ticket, its pre_shared_key goes last and its binder covers the transcript so far
  // and the hello up to the binders (RFC 8446 4.2.11.2).
  std::string marshalHello() {
    // The hello is encoded a second time after a retry, and the old binder would not match it.
    std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kPreSharedKey; });
    if (!psk) return hello.Marshal();
    Hash h = TLS13Suite(psk->suite)->hash;
    size_t hl = HashSize(h);
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now() - psk->received).count();
    std::string ids, identity;
    PutVec(identity, 2, psk->ticket);
    // The age is sent in milliseconds plus ageAdd, modulo 2^32. A ticket received ten seconds ago
    // adds 10000, and the unsigned sum may wrap.
    PutU32(identity, static_cast<uint32_t>(age) + psk->ageAdd);
    PutVec(ids, 2, identity);
    std::string binders;
    // Zeros hold the binder's place so that the lengths inside the encoded hello are already
    // final. With a 32-byte hash this part is 2 + 1 + 32 = 35 bytes long.
    PutVec(binders, 2, std::string(1, static_cast<char>(hl)) + std::string(hl, '\0'));
    hello.extensions.push_back({ext::kPreSharedKey, ids + binders});
    std::string m = hello.Marshal();
    // Cutting from the end works only because pre_shared_key is the last extension and the binders
    // are its last part.
    std::string truncated = m.substr(0, m.size() - binders.size());
    std::string binderKey = DeriveSecret(h, earlySecret, "res binder", Digest(h, ""));
    // The transcript is empty for the first hello. After a retry it holds the first hello's hash
    // and the retry message, which the new binder must cover too.
    std::string binder = FinishedMAC(h, binderKey, Digest(h, transcript + truncated));
    m.replace(m.size() - hl, hl, binder);
    // The stored extension is brought in line with the bytes sent. The offset of 3 passes the
    // two-byte list length and the one-byte binder length.
    hello.extensions.back().data.replace(ids.size() + 3, hl, binder);
    return m;
  }

  Error start() {
    if (st != St::Idle) return Error("tls: handshake already started");
    // This changes the hello alone: name() reads the options, so the certificate is still checked
    // against the real name.
    if (opt.disableSNI) hello.SetServerName("");
    if (opt.quic) {
      // QUIC does not use the middlebox compatibility mode, and an empty session id is how it is
      // left out.
      hello.sessionId.clear();
      std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kQUICParameters; });
      // Before a pre-shared key, which stays last.
      hello.extensions.push_back({ext::kQUICParameters, opt.quicTransportParameters});
    }
    const auto& echList = opt.config->EncryptedClientHelloConfigList;
    bool offerECH = !echList.empty();
    // The outer hello names only the public name: no ticket of the real one goes out.
    psk = offerECH ? nullptr : usableTicket();
    // Taken out of whatever hello the caller prepared; it goes back in below if the ticket permits
    // early data.
    std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kEarlyData; });
    if (psk) {
      // marshalHello computes the binder from this secret, so it must be set before the hello is
      // encoded.
      earlySecret = EarlySecret(TLS13Suite(psk->suite)->hash, psk->psk);
      if (Extension* m = hello.Find(ext::kPSKModes)) {
        // The data is a length byte followed by the modes. The search starts at index 1 because
        // the length byte may itself be 1. Mode 1 is a pre-shared key with a key exchange, which
        // fits onServerHello's demand for a key share on resumption too.
        if (m->data.find('\x01', 1) == std::string::npos) m->data = std::string("\x01\x01", 2);
      } else {
        hello.extensions.push_back({ext::kPSKModes, std::string("\x01\x01", 2)});
      }
      auto alpn = hello.ALPN();
      // Early data belongs to the ticket's protocol. If this hello does not offer that protocol,
      // the server could not select it, and onEncryptedExtensions would refuse the acceptance.
      bool alpnFits = psk->alpn.empty() || std::find(alpn.begin(), alpn.end(), psk->alpn) != alpn.end();
      if (opt.earlyData && psk->maxEarlyData > 0 && alpnFits) {
        hello.extensions.push_back({ext::kEarlyData, {}});
        early = Early::Offered;
      }
    }
    if (offerECH) {
      // Runs after the edits above, so that the hello it is given already contains them, and
      // before the encoding below.
      auto o = OfferECH(hello, std::string_view(reinterpret_cast<const char*>(echList.data()), echList.size()));
      if (!o) return fail(kInternalError, o.error());
      ech = std::move(*o);
    }
    helloBytes = marshalHello();
    transcript = helloBytes;
    send(Level::Initial, helloBytes);
    if (early == Early::Offered) {
      Hash h = TLS13Suite(psk->suite)->hash;
      // The early secret covers the complete hello with its binder, so it can be derived only
      // after encoding. It is queued behind the hello and names the ticket's suite.
      secret(Level::Early, Direction::Write, DeriveSecret(h, earlySecret, "c e traffic", Digest(h, helloBytes)),
             psk->suite);
    }
    st = St::WaitServerHello;
    return {};
  }

  // Takes any split of the handshake stream: one call may carry part of a message or several.
  // Complete messages are handled in turn, and a remainder waits in hs for the next call.
  Error provide(Level level, std::string_view bytes) {
    if (st == St::Failed) return failure;
    if (st == St::Idle) return Error("tls: handshake not started");
    if (level != readLevel)
      return fail(kUnexpectedMessage, Error("tls: handshake data at the wrong encryption level"));
    hs.Append(bytes);
    for (;;) {
      uint8_t mt;
      std::string msg;
      auto s = hs.Next(mt, msg);
      if (s == HandshakeReassembler::Status::More) break;
      if (s == HandshakeReassembler::Status::TooLarge)
        return fail(kDecodeError, Error("tls: handshake message too large"));
      // Remembered to detect a key change. Bytes left over after one were read under the old keys
      // but would count as protected by the new ones.
      Level before = readLevel;
      if (auto e = onMessage(mt, msg)) return e;
      if (st == St::Failed) return failure;
      if (st == St::TLS12) return {};  // what follows is the TLS 1.2 client's
      // A key change must fall on a record boundary.
      if (readLevel != before && !hs.Empty())
        return fail(kUnexpectedMessage, Error("tls: handshake data across a key change"));
    }
    return {};
  }

  Error onMessage(uint8_t mt, const std::string& msg) {
    // The first four bytes are the type and the 24-bit length. Handlers parse the body, while the
    // transcript takes the whole message.
    std::string_view body = std::string_view(msg).substr(4);
    // Messages are added to the transcript at different moments. EncryptedExtensions,
    // CertificateRequest and the certificate are added here, before their handlers run.
    // ServerHello, CertificateVerify and Finished are added by their handlers, which first need
    // the transcript without them or may have to replace it.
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
          // The transcript takes the message as received, still compressed; the inflated
          // certificate passed on to onCertificate is not added.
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
        if (mt == kNewSessionTicket) return onNewSessionTicket(body);
        // QUIC changes its keys by its own means, so a KeyUpdate message there is an unexpected
        // one.
        if (mt == kKeyUpdate && !opt.quic) return onKeyUpdate(body);
        break;
      default:
        break;
    }
    return fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", static_cast<int>(mt)));
  }

  bool offered(uint16_t suiteId) const {
    return std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), suiteId) != hello.cipherSuites.end();
  }

  // An answer takes one of three ways: an older version is handed over, a HelloRetryRequest leads
  // to a second hello, and a TLS 1.3 ServerHello yields the handshake keys. The extensions are
  // parsed first, because supported_versions tells the first way from the others.
  Error onServerHello(const std::string& msg, std::string_view body) {
    Reader r(body);
    uint16_t ver, cs;
    std::string_view random, sid, exts;
    uint8_t comp;
    if (!r.U16(ver) || !r.Bytes(32, random) || !r.Vec(1, sid) || !r.U16(cs) || !r.U8(comp))
      return fail(kDecodeError, Error("tls: malformed ServerHello"));
    // An older server may leave out the extensions block altogether, so an end at this point is
    // accepted.
    if (!r.Empty() && (!r.Vec(2, exts) || !r.Empty())) return fail(kDecodeError, Error("tls: malformed ServerHello"));
    uint16_t selectedVersion = 0, group = 0, selectedIdentity = 0;
    std::string_view share, cookie;
    bool haveShare = false, haveCookie = false, havePSK = false;
    // An unknown extension is only remembered here, since a TLS 1.2 answer has extensions of its
    // own. It becomes an error once the version is known to be 1.3.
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
        // A HelloRetryRequest names just the group, while a ServerHello adds the public key. A
        // missing key is therefore let through here and refused below, after the retry branch.
        if (!x.Empty() && (!x.Vec(2, share) || !x.Empty()))
          return fail(kDecodeError, Error("tls: malformed ServerHello"));
      } else if (t == ext::kCookie) {
        if (!x.Vec(2, cookie) || cookie.empty() || !x.Empty())
          return fail(kDecodeError, Error("tls: malformed ServerHello"));
        haveCookie = true;
      } else if (t == ext::kPreSharedKey) {
        if (!x.U16(selectedIdentity) || !x.Empty()) return fail(kDecodeError, Error("tls: malformed ServerHello"));
        havePSK = true;
      } else if (unexpected < 0) {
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
      // A HelloRetryRequest exists only in TLS 1.3, so the server had already committed itself to
      // that version.
      if (neg.helloRetry)
        return fail(kIllegalParameter, Error("tls: server selected TLS 1.2 after a HelloRetryRequest"));
      if (opt.quic) return fail(kProtocolVersion, Error("tls: QUIC runs over TLS 1.3 only"));
      if (ech) return fail(kProtocolVersion, Error("tls: server answered Encrypted Client Hello with TLS 1.2"));
      tls12Hello = msg;
      st = St::TLS12;
      return {};
    }
    // TLS 1.3 puts its real version, 0x0304, in the extension and keeps 0x0303 in the old field.
    if (selectedVersion != 0x0304 || ver != 0x0303)
      return fail(kIllegalParameter, Errorf("tls: server selected unsupported protocol version %x", selectedVersion));
    if (unexpected >= 0) return fail(kUnsupportedExtension, Errorf("tls: server sent an unexpected extension %d", unexpected));
    // Some servers answer an inner hello with the empty session id it was encoded with.
    bool echEmptySid = ech && sid.empty() && !hello.sessionId.empty();
    if (sid != hello.sessionId && !echEmptySid)
      return fail(kIllegalParameter, Error("tls: server echoed an invalid session ID"));
    if (comp != 0) return fail(kIllegalParameter, Error("tls: server selected unsupported compression format"));
    const SuiteInfo* s = TLS13Suite(cs);
    if (!s || !offered(cs)) return fail(kIllegalParameter, Error("tls: server chose an unconfigured cipher suite"));
    // The transcript after a retry starts with a hash made by the first suite's function, so the
    // suite has to stay the same.
    if (suite && suite != s) return fail(kIllegalParameter, Error("tls: server changed cipher suite after a HelloRetryRequest"));
    // Set before the branches below, as the retry handler and the key derivation both use its
    // hash.
    suite = s;
    neg.version = 0x0304;
    neg.suite = cs;
    // A HelloRetryRequest has the type and layout of a ServerHello and is recognised by this fixed
    // random value.
    if (random == kHelloRetryRandom) {
      if (ech) return fail(kHandshakeFailure, Error("tls: a HelloRetryRequest after Encrypted Client Hello is not supported"));
      if (havePSK) return fail(kIllegalParameter, Error("tls: server sent a pre_shared_key in a HelloRetryRequest"));
      return onHelloRetryRequest(msg, group, haveShare, cookie, haveCookie);
    }
    if (havePSK) {
      // One ticket is offered at most, so 0 is the only index the server can select.
      if (!psk || selectedIdentity != 0)
        return fail(kIllegalParameter, Error("tls: server selected an invalid PSK"));
      // The early secret was derived with the ticket's hash. The suite may differ from the
      // ticket's as long as the hash is the same.
      if (TLS13Suite(psk->suite)->hash != suite->hash)
        return fail(kIllegalParameter, Error("tls: server selected an invalid PSK and cipher suite pair"));
      neg.resumed = true;
    }
    if (ech && !echRejected) {
      // Accepted when the random's last 8 bytes confirm it over the inner transcript; the inner hello is the
      // one negotiated from then on (both share the key shares). A server that echoes the empty session id the
      // inner hello was encoded with hashes that hello without one: as decoded (a strict server), or with the
      // encoding's padding still on (NSS).
      std::vector<std::string> candidates;
      if (!echEmptySid) {
        candidates.push_back(ech->innerBytes);
      } else {
        std::string body = ech->innerBytes.substr(4);
        // In the body, 2 bytes of version and 32 of random put the session id's length at offset
        // 34. With a 32-byte id, the rest of the hello is taken from offset 67 and a zero length
        // is written in place of the id.
        size_t sidLen = static_cast<uint8_t>(body[34]);
        candidates.push_back(HandshakeMessage(kClientHello, body.substr(0, 34) + std::string(1, '\0') + body.substr(35 + sidLen)));
        candidates.push_back(HandshakeMessage(kClientHello, ech->encoded));
      }
      std::string zeroed = msg;
      // The confirmation is computed with its own 8 bytes set to zero. They start at 4 bytes of
      // header + 2 of version + 24 of random = 30.
      zeroed.replace(30, 8, 8, '\0');
      for (const auto& inner : candidates) {
        std::string conf = ECHAcceptConfirmation(suite->hash, ech->inner.random, Digest(suite->hash, inner + zeroed));
        if (random.substr(24) != conf) continue;
        // From here the inner hello counts: the transcript, the key share lookup and the checks
        // for offered extensions all use it. This must happen before the ServerHello is appended.
        transcript = inner;
        hello = ech->inner;
        if (echEmptySid) hello.sessionId.clear();
        neg.echAccepted = true;
        break;
      }
      if (!neg.echAccepted) {
        // The empty session id was let through above on the assumption that the inner hello had
        // been accepted. For the outer hello it is a mismatch.
        if (echEmptySid) return fail(kIllegalParameter, Error("tls: server echoed an invalid session ID"));
        // From now on name() returns the public name, so the certificate is checked against that
        // one.
        echRejected = true;
      }
    }
    if (!haveShare || share.empty()) return fail(kMissingExtension, Error("tls: server did not send a key share"));
    // Only a group whose share was sent has a private key here; a group that was merely listed as
    // supported does not.
    auto ks = hello.keyShares.find(group);
    if (ks == hello.keyShares.end()) return fail(kIllegalParameter, Error("tls: server selected unsupported group"));
    auto shared = ks->second->Shared(share);
    if (!shared) return fail(kIllegalParameter, shared.error());
    neg.group = group;
    // The handshake secrets cover both hellos, so the message has to be in the transcript before
    // th() is called.
    transcript += msg;
    Hash h = suite->hash;
    // Without resumption an empty string is passed in place of an early secret, since one derived
    // from a refused ticket must not enter the keys.
    handshakeSecret = HandshakeSecret(h, *shared, neg.resumed ? earlySecret : std::string());
    std::string t = th();
    cHS = DeriveSecret(h, handshakeSecret, "c hs traffic", t);
    sHS = DeriveSecret(h, handshakeSecret, "s hs traffic", t);
    secret(Level::Handshake, Direction::Read, sHS);
    secret(Level::Handshake, Direction::Write, cHS);
    readLevel = Level::Handshake;
    // Early data depends on the ticket, so a server that did not select the ticket has refused
    // both.
    if (early == Early::Offered && !neg.resumed) early = Early::Refused;
    st = St::WaitEncryptedExtensions;
    return {};
  }

  // Prepares and sends the second hello. The state remains WaitServerHello, so the next message is
  // handled by onServerHello again, with suite and neg.helloRetry already set.
  Error onHelloRetryRequest(const std::string& msg, uint16_t group, bool haveShare, std::string_view cookie,
                            bool haveCookie) {
    if (neg.helloRetry) return fail(kUnexpectedMessage, Error("tls: server sent two HelloRetryRequest messages"));
    neg.helloRetry = true;
    auto groups = hello.SupportedGroups();
    if (haveShare) {
      // GREASE values may stand in the list of groups but name no real group, so a server must not
      // select one.
      if (std::find(groups.begin(), groups.end(), group) == groups.end() || IsGREASE(group))
        return fail(kIllegalParameter, Error("tls: server selected unsupported group"));
      // The server already has a share for this group, so a retry that asks for it would change
      // nothing.
      if (hello.keyShares.count(group))
        return fail(kIllegalParameter, Error("tls: server sent an unnecessary HelloRetryRequest key_share"));
      if (!GroupSupported(group))
        return fail(kHandshakeFailure, Errorf("tls: server asked for group 0x%04x, which this client offers only for its shape", group));
    } else if (!haveCookie) {
      return fail(kIllegalParameter, Error("tls: server sent an unnecessary HelloRetryRequest message"));
    }
    // The first hello enters the transcript as its hash (RFC 8446 4.4.1).
    std::string hashed = Digest(suite->hash, helloBytes);
    // The suite's hash is known only now, which is why the first hello was kept in full until this
    // point.
    transcript = HandshakeMessage(kMessageHash, hashed) + msg;
    if (haveShare) {
      auto k = KeyShare::Generate(group);
      if (!k) return fail(kInternalError, k.error());
      hello.keyShares.clear();
      // The data is replaced inside the existing extension, which keeps its position in the hello.
      if (Extension* e = hello.Find(ext::kKeyShare)) e->data = KeyShareData({{group, (*k)->Public()}});
      hello.keyShares[group] = std::move(*k);
    }
    // No early data after a retry; a ticket of another hash cannot be used with the chosen suite.
    if (early == Early::Offered) early = Early::Refused;
    if (psk && TLS13Suite(psk->suite)->hash != suite->hash) {
      psk = nullptr;
      std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kPSKModes; });
    }
    // An older cookie is removed as well, so that the second hello carries at most the one from
    // this retry.
    std::erase_if(hello.extensions, [](const Extension& e) { return e.type == ext::kEarlyData || e.type == ext::kCookie; });
    if (haveCookie) {
      std::string d;
      PutVec(d, 2, cookie);
      hello.extensions.push_back({ext::kCookie, d});
    }
    // The transcript must already hold the hash and the retry message, because a ticket's binder
    // is computed over them.
    helloBytes = marshalHello();
    transcript += helloBytes;
    // Queued ahead of the second hello, which is the place the compatibility mode gives it after a
    // retry. The later call in onFinished then does nothing.
    sendCCS();
    send(Level::Initial, helloBytes);
    return {};
  }

  Error onEncryptedExtensions(std::string_view body) {
    Reader r(body);
    std::string_view exts;
    if (!r.Vec(2, exts) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed EncryptedExtensions"));
    Reader e(exts);
    bool earlyAccepted = false, haveParams = false;
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return fail(kDecodeError, Error("tls: malformed EncryptedExtensions"));
      // The server may answer only what was asked. After an accepted Encrypted Client Hello, hello
      // is the inner one, so its extensions are those that count.
      if (!hello.Find(t)) return fail(kUnsupportedExtension, Errorf("tls: server sent an unoffered extension %d", t));
      if (t == ext::kALPN) {
        Reader x(d);
        std::string_view list, p;
        if (!x.Vec(2, list) || !x.Empty()) return fail(kDecodeError, Error("tls: malformed ALPN"));
        Reader l(list);
        // The answer must be a list with exactly one protocol that is not empty.
        if (!l.Vec(1, p) || !l.Empty() || p.empty()) return fail(kDecodeError, Error("tls: malformed ALPN"));
        auto offeredALPN = hello.ALPN();
        if (std::find(offeredALPN.begin(), offeredALPN.end(), p) == offeredALPN.end())
          return fail(kIllegalParameter, Error("tls: server selected unadvertised ALPN protocol"));
        neg.alpn = p;
      } else if (t == ext::kEarlyData) {
        if (!d.empty() || !neg.resumed) return fail(kIllegalParameter, Error("tls: server accepted early data wrongly"));
        earlyAccepted = true;
      } else if (t == ext::kQUICParameters) {
        peerParams = d;
        haveParams = true;
      } else if (t == ext::kECH && echRejected) {
        echRetry = d;
      }
    }
    if (opt.quic && !haveParams)
      return fail(kMissingExtension, Error("tls: server did not send QUIC transport parameters"));
    if (early == Early::Offered) {
      early = earlyAccepted ? Early::Accepted : Early::Refused;
      // The early data was written for the ticket's protocol, so the server must not accept it
      // under another one.
      if (earlyAccepted && psk->alpn != neg.alpn)
        return fail(kIllegalParameter, Error("tls: server accepted early data with another ALPN protocol"));
    }
    neg.earlyData = early == Early::Accepted;
    // On resumption the server sends no certificate. The chain stored with the ticket is used
    // instead, so ConnState and later tickets still have it.
    st = neg.resumed ? St::WaitFinished : St::WaitCertOrRequest;
    if (neg.resumed) peerDER = psk->peerCertificates;
    return {};
  }

  Error onCertificateRequest(std::string_view body) {
    Reader r(body);
    std::string_view ctx, exts;
    if (!r.Vec(1, ctx) || !r.Vec(2, exts) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed CertificateRequest"));
    certRequested = true;
    // The server's context has to be returned unchanged in the client's Certificate message.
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
      // The first byte is the length of the list; the two-byte algorithm numbers follow. The test
      // for empty data above keeps substr(1) within range.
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
    // The context belongs to certificates that were asked for by a request, so the server's must
    // be empty.
    if (!r.Vec(1, ctx) || !r.Vec(3, list) || !r.Empty() || !ctx.empty())
      return fail(kDecodeError, Error("tls: malformed Certificate"));
    Reader l(list);
    while (!l.Empty()) {
      std::string_view der, exts;
      if (!l.Vec(3, der) || !l.Vec(2, exts)) return fail(kDecodeError, Error("tls: malformed Certificate"));
      auto x = ca::ParseDER(der);
      if (!x) return fail(kBadCertificate, Error("tls: failed to parse certificate from server"));
      peerChain.push_back(std::move(x));
      // The raw bytes are kept beside the parsed form because connection states and tickets carry
      // DER. The order is the server's, with its own certificate first.
      peerDER.emplace_back(der);
    }
    if (peerChain.empty()) return fail(kDecodeError, Error("tls: received empty certificates message"));
    if (auto e = verifyChain()) return e;
    st = St::WaitCertificateVerify;
    return {};
  }

  std::string name() const {
    // A rejected offer authenticates the public name's server, which then asks for a retry.
    if (echRejected) return ech->publicName;
    // A name in the config takes precedence over the one in the options.
    return opt.config && !opt.config->ServerName.empty() ? opt.config->ServerName : opt.serverName;
  }

  Error verifyChain() {
    const auto& cfg = *opt.config;
    // This skips the chain and the name. The signature in CertificateVerify and the Finished hash
    // are still checked.
    if (cfg.InsecureSkipVerify) return {};
    std::string host = name();
    if (host.empty()) return fail(kInternalError, Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
    uint8_t alert = 0;
    Error e = VerifyServerChain(cfg, host, peerChain, alert);
    if (!e) return {};
    fail(alert, {});
    failure = e;
    return failure;
  }

  Error onCertificateVerify(const std::string& msg, std::string_view body) {
    Reader r(body);
    uint16_t scheme;
    std::string_view sig;
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) return fail(kDecodeError, Error("tls: malformed CertificateVerify"));
    auto offeredAlgs = hello.SignatureAlgorithms();
    // Schemes added through AcceptSignatureScheme are accepted without being listed in the hello.
    offeredAlgs.insert(offeredAlgs.end(), extraSchemes.begin(), extraSchemes.end());
    if (std::find(offeredAlgs.begin(), offeredAlgs.end(), scheme) == offeredAlgs.end())
      return fail(kIllegalParameter, Error("tls: certificate used with invalid signature algorithm"));
    EVP_PKEY* key = X509_get0_pubkey(peerChain[0].get());
    // The signature covers the transcript up to the certificate, so the message itself is appended
    // only after this check.
    std::string content = SignedContent("TLS 1.3, server CertificateVerify", th());
    if (!key || !VerifySignature(key, scheme, content, sig))
      return fail(kDecryptError, Error("tls: invalid signature by the server certificate"));
    transcript += msg;
    // Runs after the signature check, so the callback sees a chain whose private key the server
    // has proved to hold.
    if (opt.config->VerifyConnection) {
      if (auto e = opt.config->VerifyConnection(connState())) return fail(kBadCertificate, e);
    }
    st = St::WaitFinished;
    return {};
  }

  std::string finished(const std::string& base) const { return FinishedMAC(suite->hash, base, th()); }

  Error onFinished(const std::string& msg, std::string_view body) {
    // The server's hash covers everything before its Finished message, so it is computed before
    // the append below.
    std::string want = finished(sHS);
    // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
    // Its running time does not depend on where they differ.
    if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
      return fail(kDecryptError, Error("tls: invalid server finished hash"));
    transcript += msg;
    Hash h = suite->hash;
    masterSecret = MasterSecret(h, handshakeSecret);
    // The application and exporter secrets cover the transcript up to the server's Finished. The
    // value is kept in t because the client's own messages are appended below.
    std::string t = th();
    cAP = DeriveSecret(h, masterSecret, "c ap traffic", t);
    sAP = DeriveSecret(h, masterSecret, "s ap traffic", t);
    exporter = DeriveSecret(h, masterSecret, "exp master", t);
    secret(Level::Application, Direction::Read, sAP);
    readLevel = Level::Application;
    // EndOfEarlyData is the last message under the early keys, so it goes out before the client's
    // Finished and enters the transcript first. QUIC does not use this message.
    if (early == Early::Accepted && !opt.quic) {
      std::string eoed = HandshakeMessage(kEndOfEarlyData, "");
      transcript += eoed;
      send(Level::Early, eoed);
    }
    sendCCS();
    if (certRequested) {
      if (auto e = sendClientCertificate()) return e;
    }
    // This hash covers the client's certificate messages and EndOfEarlyData if they were sent, so
    // it is computed after them.
    std::string fin = HandshakeMessage(kFinished, finished(cHS));
    transcript += fin;
    send(Level::Handshake, fin);
    // Unlike the secrets above, this one also covers the client's Finished, so it has to follow
    // the append.
    resumption = DeriveSecret(h, masterSecret, "res master", th());
    // Queued after Finished, which must still go out under the handshake keys.
    secret(Level::Application, Direction::Write, cAP);
    st = St::Connected;
    // The handshake is completed first so that the retry configs are authenticated by the public
    // name's server. The connection then fails in place of carrying data for the real name.
    if (echRejected) return fail(kECHRequired, Error("tls: server rejected ECH"));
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
    // Without a key pair the list stays empty. The message is sent all the same, as the server
    // asked for it, and no CertificateVerify follows.
    if (kp) {
      for (const auto& der : kp->ChainDER()) {
        PutVec(list, 3, der);
        // Each certificate is followed by its own extensions block, here an empty one.
        PutU16(list, 0);
      }
    }
    PutVec(body, 3, list);
    std::string m = HandshakeMessage(kCertificate, body);
    transcript += m;
    send(Level::Handshake, m);
    if (!kp) return {};
    uint16_t scheme = 0;
    // The client's Certificate is already in the transcript, so the signature covers it. Sign
    // reports the scheme it picked from the server's list through the last argument.
    auto sig = Sign(kp->impl().key.get(), certRequestSigAlgs,
                    SignedContent("TLS 1.3, client CertificateVerify", th()), scheme);
    if (!sig) return fail(kInternalError, sig.error());
    std::string cv;
    PutU16(cv, scheme);
    PutVec(cv, 2, *sig);
    std::string cvm = HandshakeMessage(kCertificateVerify, cv);
    transcript += cvm;
    send(Level::Handshake, cvm);
    return {};
  }

  Error onNewSessionTicket(std::string_view body) {
    Reader r(body);
    uint32_t lifetime, ageAdd;
    std::string_view nonce, ticket, exts;
    if (!r.U32(lifetime) || !r.U32(ageAdd) || !r.Vec(1, nonce) || !r.Vec(2, ticket) || ticket.empty() ||
        !r.Vec(2, exts) || !r.Empty())
      return fail(kDecodeError, Error("tls: malformed NewSessionTicket"));
    // The protocol's limit is seven days, which is 604800 seconds.
    if (lifetime > 7 * 24 * 3600) return fail(kIllegalParameter, Error("tls: received a session ticket with invalid lifetime"));
    uint32_t maxEarly = 0;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t;
      std::string_view d;
      if (!e.U16(t) || !e.Vec(2, d)) return fail(kDecodeError, Error("tls: malformed NewSessionTicket"));
      if (t == ext::kEarlyData) {
        Reader x(d);
        if (!x.U32(maxEarly) || !x.Empty()) return fail(kDecodeError, Error("tls: malformed NewSessionTicket"));
        // In a QUIC ticket this field only says that early data is allowed, and 0xffffffff is its
        // one valid value.
        if (opt.quic && maxEarly != 0xffffffff)
          return fail(kIllegalParameter, Error("tls: invalid max_early_data_size in a QUIC session ticket"));
      }
    }
    // A lifetime of zero means the ticket is not to be kept. The message has been checked in full
    // by then.
    if (!opt.onTicket || lifetime == 0) return {};
    auto t = std::make_shared<SessionTicket>();
    t->suite = suite->id;
    // The nonce gives tickets of the same connection different keys, though all derive from one
    // resumption secret.
    t->psk = HKDFExpandLabel(suite->hash, resumption, "resumption", nonce, HashSize(suite->hash));
    t->ticket = ticket;
    t->ageAdd = ageAdd;
    t->lifetime = lifetime;
    t->maxEarlyData = maxEarly;
    t->received = now();
    t->alpn = neg.alpn;
    // usableTicket compares this with the name of a later connection, so a ticket is not offered
    // to another host.
    t->serverName = name();
    t->peerCertificates = peerDER;
    opt.onTicket(std::move(t));
    return {};
  }

  Error onKeyUpdate(std::string_view body) {
    if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return fail(kDecodeError, Error("tls: malformed KeyUpdate"));
    Hash h = suite->hash;
    // The next secret derives from the current one, which is overwritten. Both sides must
    // therefore count the same number of updates.
    sAP = HKDFExpandLabel(h, sAP, "traffic upd", "", HashSize(h));
    secret(Level::Application, Direction::Read, sAP);
    // The answer does not ask for an update in return; otherwise the two sides would go on
    // answering each other.
    if (body[0] == 1) return updateWrite(false);
    return {};
  }

  Error updateWrite(bool request) {
    // The message goes out under the old write key, and the new secret takes effect behind it in
    // the queue. Swapping the two would leave the peer unable to read the message.
    send(Level::Application, HandshakeMessage(kKeyUpdate, std::string(1, request ? '\x01' : '\x00')));
    Hash h = suite->hash;
    cAP = HKDFExpandLabel(h, cAP, "traffic upd", "", HashSize(h));
    secret(Level::Application, Direction::Write, cAP);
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

ClientCore::ClientCore(Options opt, ClientHello hello) : impl_(std::make_unique<Impl>()) {
  // The handshake code reads the config without a null test, so an empty one is put in here.
  if (!opt.config) opt.config = std::make_shared<ca::TLSConfig>();
  impl_->opt = std::move(opt);
  impl_->hello = std::move(hello);
}
ClientCore::~ClientCore() = default;

ClientHello& ClientCore::Hello() { return impl_->hello; }
Error ClientCore::Start() { return impl_->start(); }
Error ClientCore::Provide(Level level, std::string_view bytes) { return impl_->provide(level, bytes); }
// Empties the queue. The caller has to handle the entries in order, since secrets and messages
// depend on their positions.
std::vector<CoreOutput> ClientCore::TakeOutputs() { return std::exchange(impl_->out, {}); }
Level ClientCore::ReadLevel() const { return impl_->readLevel; }
bool ClientCore::Done() const { return impl_->st == Impl::St::Connected; }
bool ClientCore::CanWriteEarly() const {
  // Once the early data is accepted, the early keys can be used until the handshake is done; then
  // the application keys take over.
  return impl_->early == Impl::Early::Offered || (impl_->early == Impl::Early::Accepted && !Done());
}
Error ClientCore::Failure() const { return impl_->failure; }
bool ClientCore::HandedOver() const { return impl_->st == Impl::St::TLS12; }
// Meant for use once HandedOver() is true. hs goes along because it may already hold handshake
// bytes that came after the ServerHello.
ClientCore::TLS12State ClientCore::Handover() {
  return {impl_->opt, impl_->hello, impl_->helloBytes, impl_->name(), impl_->tls12Hello, impl_->hs, impl_->neg};
}
const Negotiated& ClientCore::State() const { return impl_->neg; }
ca::ConnectionState ClientCore::ConnState() const { return impl_->connState(); }
const std::string& ClientCore::PeerTransportParameters() const { return impl_->peerParams; }
const std::string& ClientCore::ECHRetryConfigs() const { return impl_->echRetry; }
void ClientCore::AcceptSignatureScheme(uint16_t scheme) { impl_->extraSchemes.push_back(scheme); }

Error ClientCore::KeyUpdate(bool requestPeer) {
  // Before the handshake is done there is no application secret to derive the next one from.
  if (!Done()) return Error("tls: handshake not done");
  if (impl_->opt.quic) return Error("tls: QUIC updates its own keys");
  return impl_->updateWrite(requestPeer);
}

Result<std::string> ClientCore::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                     size_t len) const {
  if (!Done()) return Fail(Error("tls: ExportKeyingMaterial is unavailable when the handshake is not complete"));
  return ExporterValue(impl_->suite->hash, impl_->exporter, label, context, len);
}

ClientSession::ClientSession(Options opt, ClientHello hello)
    : core_(std::move(opt), std::move(hello)), records_(core_, true) {}
ClientSession::~ClientSession() = default;

ClientHello& ClientSession::Hello() { return core_.Hello(); }
Error ClientSession::Start() { return core_.Start(); }

Error ClientSession::Feed(std::string_view bytes) {
  // After the handover all input goes to the TLS 1.2 client, and the record layer sees no more of
  // it.
  if (tls12_) return tls12_->Feed(bytes);
  if (auto e = records_.Feed(bytes)) return e;
  if (!core_.HandedOver()) return {};
  auto c = core_.Handover();
  // The record layer may have read past the ServerHello, so its unread input is passed on with the
  // rest of its state.
  auto r = records_.Handover();
  tls12_ = std::make_unique<TLS12Client>(
      TLS12Client::Shared{c.opt, c.hello, c.helloBytes, c.serverName, r.in, c.hs, r.w, r.app, r.peerClosed, c.neg});
  // The ServerHello was already taken out of the stream by the core, so it is given to the new
  // client directly. An error is reported through the record layer.
  if (auto e = tls12_->Start(c.serverHello)) return records_.Fail(e);
  return {};
}

std::string ClientSession::TakeOutput() { return records_.TakeOutput(); }
bool ClientSession::HandshakeDone() const {
  // In TLS 1.3 the core can be done while the record layer has failed, so both are asked.
  return tls12_ ? tls12_->HandshakeDone() : core_.Done() && !records_.Failure();
}
std::string ClientSession::TakeAppData() { return records_.TakeAppData(); }
void ClientSession::HoldAppData(bool on) { records_.SetHold(on); }
std::string ClientSession::TakeUnprocessed() { return tls12_ ? std::string() : records_.TakeUnprocessed(); }
bool ClientSession::PeerClosed() const { return records_.PeerClosed(); }
const Negotiated& ClientSession::State() const { return core_.State(); }
ca::ConnectionState ClientSession::ConnState() const { return tls12_ ? tls12_->ConnState() : core_.ConnState(); }
ClientCore& ClientSession::Core() { return core_; }
Error ClientSession::Write(std::string_view data) { return tls12_ ? tls12_->Write(data) : records_.Write(data); }

void ClientSession::CloseNotify() {
  if (tls12_) return tls12_->CloseNotify();
  records_.CloseNotify();
}

Error ClientSession::KeyUpdate(bool requestPeer) {
  if (tls12_) return Error("tls: key update is a TLS 1.3 message");
  return core_.KeyUpdate(requestPeer);
}

Result<std::string> ClientSession::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                        size_t len) const {
  if (tls12_) return tls12_->ExportKeyingMaterial(label, context, len);
  return core_.ExportKeyingMaterial(label, context, len);
}

}  // namespace korvel::tls
