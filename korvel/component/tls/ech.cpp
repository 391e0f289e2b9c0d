/*
 * Builds and opens encrypted client hellos. On the client, OfferECH picks a configuration, copies
 * the caller's hello as the inner one, encodes and seals it with HPKE, and turns the caller's
 * hello into the outer one that carries the result. On the server, OpenECH rebuilds the same
 * additional data from the received bytes, tries the matching keys in turn and hands the plaintext
 * to DecodeECHInner, which restores the full inner message. Both sides must derive identical HPKE
 * info and additional data, or the payload does not open.
 */
#include "korvel/component/tls/ech.h"

#include <algorithm>
#include <span>

#include "korvel/component/ech/echparser/echparser.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Sender and receiver setup both take this info, so it must stay byte for byte the same for the
// two. The explicit length 7 leaves out the literal's terminator; the separating zero byte is
// appended on its own.
std::string hpkeInfo(std::string_view rawConfig) {
  std::string info("tls ech", 7);
  info.push_back('\0');
  info.append(rawConfig);
  return info;
}

struct Choice {
  const ech::ECHConfig* config = nullptr;
  uint16_t kdf = 0, aead = 0;
};

// Takes the first configuration in list order that passes each test, and its first supported
// suite. The result points into list, which must outlive it; a null config means that nothing
// fitted.
Choice choose(const std::vector<ech::ECHConfig>& list) {
  for (const auto& c : list) {
    if (!hpke::KEMSupported(c.KemID)) continue;
    // A mandatory extension this client does not know makes the configuration unusable.
    if (std::any_of(c.Extensions.begin(), c.Extensions.end(), [](const auto& e) { return e.Type & 0x8000; }))
      continue;
    for (const auto& s : c.SymmetricCipherSuite)
      if (hpke::SuiteSupported(s.KDFID, s.AEADID)) return {&c, s.KDFID, s.AEADID};
  }
  return {};
}

// Replacing the data in place keeps the extension's position, so a hello that already holds a
// GREASE ECH extension keeps its order. Without a pre-shared key the search ends at end() and the
// insert appends.
void setECH(ClientHello& h, std::string data) {
  if (Extension* e = h.Find(ext::kECH)) {
    e->data = std::move(data);
    return;
  }
  // Before a pre-shared key, which stays last.
  auto it = std::find_if(h.extensions.begin(), h.extensions.end(),
                         [](const Extension& e) { return e.type == ext::kPreSharedKey; });
  h.extensions.insert(it, Extension{ext::kECH, std::move(data)});
}

}  // namespace

Result<std::unique_ptr<ECHOffer>> OfferECH(ClientHello& hello, std::string_view configList) {
  auto list = ech::ParseECHConfigList(bytes(configList));
  if (!list) return Fail(list.error());
  Choice c = choose(*list);
  if (!c.config) return Fail(Error("tls: no supported ECH configuration"));
  const ech::ECHConfig& cfg = *c.config;

  auto offer = std::make_unique<ECHOffer>();
  offer->publicName = str(cfg.PublicName);
  offer->inner = hello;
  // The one byte 1 marks the hello as inner. It has to be set before Marshal, because innerBytes
  // is what enters the transcript.
  setECH(offer->inner, std::string(1, '\x01'));
  offer->innerBytes = offer->inner.Marshal();

  // EncodedClientHelloInner: the inner body with an empty session id (the server restores the outer's), padded
  // so that the name's length and then the whole stay hidden in steps of 32.
  std::string_view body = std::string_view(offer->innerBytes).substr(4);
  // The body starts with a 2-byte version and a 32-byte random, so offset 34 holds the session
  // id's length. With a 32-byte id, copying resumes at 35 + 32 = 67, where the cipher suites
  // begin.
  size_t sidLen = static_cast<uint8_t>(body[34]);
  std::string encoded(body.substr(0, 34));
  encoded.push_back('\0');
  encoded.append(body.substr(35 + sidLen));
  std::string name = offer->inner.ServerName();
  // A name is padded up to MaxNameLength, a longer one not at all. Without a name, 9 covers the
  // framing of the absent server_name extension: 2 bytes type, 2 length, 2 list length, 1 name
  // type and 2 name length.
  size_t pad = !name.empty() ? (cfg.MaxNameLength > name.size() ? cfg.MaxNameLength - name.size() : 0)
                             : size_t{cfg.MaxNameLength} + 9;
  // Rounds the total up to a multiple of 32: with 200 encoded bytes and a pad of 10, 209 % 32 is
  // 17, so 14 more are added and the total is 224.
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.append(pad, '\0');
  offer->encoded = encoded;

  auto sender = hpke::SetupBaseS(cfg.KemID, c.kdf, c.aead, str(cfg.PublicKey), hpkeInfo(str(cfg.raw)));
  if (!sender) return Fail(sender.error());
  auto outerExt = [&](std::string_view payload) {
    std::string d;
    PutU8(d, 0);  // outer
    PutU16(d, c.kdf);
    PutU16(d, c.aead);
    PutU8(d, cfg.ConfigID);
    PutVec(d, 2, sender->enc);
    PutVec(d, 2, payload);
    return d;
  };
  // From here on hello is the outer one. The inner copy was taken above, so it keeps the original
  // random and server name.
  hello.random = RandomBytes(32);
  hello.SetServerName(offer->publicName);
  size_t payloadLen = encoded.size() + hpke::Context::kTagLen;
  setECH(hello, outerExt(std::string(payloadLen, '\0')));
  // The outer hello with a zeroed payload is the additional data; the sealed payload has the same length, so
  // encoding again changes only those bytes.
  std::string aad = hello.Marshal().substr(4);
  auto sealed = sender->ctx->Seal(aad, encoded);
  if (!sealed) return Fail(sealed.error());
  setECH(hello, outerExt(*sealed));
  return offer;
}

// Extract turns the inner random into a secret and Expand-Label binds it to the transcript. The
// random travels encrypted, so computing the right bytes shows that the server opened the inner
// hello.
std::string ECHAcceptConfirmation(Hash h, std::string_view innerRandom, std::string_view transcriptHash) {
  return HKDFExpandLabel(h, HKDFExtract(h, "", innerRandom), "ech accept confirmation", transcriptHash, 8);
}

Result<std::string> DecodeECHInner(const ClientHello& outer, std::string_view encoded) {
  auto bad = [] { return Fail(Error("tls: malformed ECH inner hello")); };
  Reader r(encoded);
  uint16_t version;
  std::string_view random, sid, suites, comp, exts;
  if (!r.U16(version) || !r.Bytes(32, random) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) ||
      !r.Vec(2, exts))
    return bad();
  // The session id is filled in from the outer hello below, so a non-empty one here would be
  // dropped silently; it is rejected instead.
  if (!sid.empty()) return bad();
  std::string_view rest;
  r.Bytes(r.Left(), rest);
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c != 0; })) return bad();
  std::string out;
  size_t cursor = 0;  // referenced outer extensions come in the outer's order
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t;
    std::string_view d;
    if (!e.U16(t) || !e.Vec(2, d)) return bad();
    if (t != kECHOuterExtensions) {
      PutU16(out, t);
      PutVec(out, 2, d);
      continue;
    }
    Reader x(d);
    std::string_view types;
    if (!x.Vec(1, types) || !x.Empty() || types.empty() || types.size() % 2) return bad();
    Reader y(types);
    uint16_t want;
    while (y.U16(want)) {
      if (want == ext::kECH) return bad();
      while (cursor < outer.extensions.size() && outer.extensions[cursor].type != want) ++cursor;
      if (cursor == outer.extensions.size()) return bad();
      PutU16(out, want);
      PutVec(out, 2, outer.extensions[cursor].data);
      ++cursor;
    }
  }
  std::string bodyOut;
  PutU16(bodyOut, version);
  bodyOut.append(random);
  PutVec(bodyOut, 1, outer.sessionId);
  PutVec(bodyOut, 2, suites);
  PutVec(bodyOut, 1, comp);
  PutVec(bodyOut, 2, out);
  return HandshakeMessage(kClientHello, bodyOut);
}

Result<std::optional<std::string>> OpenECH(const ClientHello& outer, std::string_view outerMsg,
                                           const std::vector<ECHKey>& keys) {
  const Extension* e = outer.Find(ext::kECH);
  if (!e) return std::optional<std::string>();
  Reader r(e->data);
  uint8_t type;
  if (!r.U8(type)) return Fail(Error("tls: malformed ECH extension"));
  if (type != 0) return std::optional<std::string>();
  uint16_t kdf, aead;
  uint8_t configId;
  std::string_view enc, payload;
  if (!r.U16(kdf) || !r.U16(aead) || !r.U8(configId) || !r.Vec(2, enc) || !r.Vec(2, payload) || !r.Empty() ||
      payload.empty())
    return Fail(Error("tls: malformed ECH extension"));
  // The additional data is the outer hello as sent, its payload zeroed.
  size_t at = outerMsg.find(e->data);
  if (at == std::string_view::npos || at < 4) return Fail(Error("tls: malformed ECH extension"));
  std::string aad(outerMsg.substr(4));
  // The payload is the extension's last field, so it ends where the data ends. With the data at
  // 204, 300 bytes long, and a 240-byte payload, it starts at 204 - 4 + 300 - 240 = 260 in aad.
  size_t payloadAt = at - 4 + e->data.size() - payload.size();
  aad.replace(payloadAt, payload.size(), payload.size(), '\0');
  // The config id is a single byte that several keys may share, so a key that fails setup or does
  // not open the payload just gives way to the next.
  for (const auto& k : keys) {
    auto parsed = ech::ParseECHConfig(bytes(k.config));
    if (!parsed || parsed->skip) continue;
    const auto& cfg = parsed->config;
    if (cfg.ConfigID != configId || !hpke::KEMSupported(cfg.KemID)) continue;
    bool listed = std::any_of(cfg.SymmetricCipherSuite.begin(), cfg.SymmetricCipherSuite.end(),
                              [&](const auto& s) { return s.KDFID == kdf && s.AEADID == aead; });
    if (!listed) continue;
    auto ctx = hpke::SetupBaseR(cfg.KemID, kdf, aead, enc, k.privateKey, hpkeInfo(str(cfg.raw)));
    if (!ctx) continue;
    auto plain = (*ctx)->Open(aad, payload);
    if (!plain) continue;
    auto inner = DecodeECHInner(outer, *plain);
    // The payload has opened, so this was the right key; a malformed inner hello ends the search
    // with an error.
    if (!inner) return Fail(inner.error());
    return std::optional<std::string>(std::move(*inner));
  }
  return std::optional<std::string>();
}

}  // namespace korvel::tls
