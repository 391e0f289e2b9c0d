/*
 * Turns a client hello into handshake bytes and back, and edits it in between. The raw data of
 * each entry in the extensions vector is the one state that getters and setters share: the typed
 * views parse it again at each call, and the setters write it back whole. Marshal sizes the
 * padding entry last, from the encoded length, so edits made after it need a new Marshal.
 * ParseClientHello fills the same structure from the wire but leaves keyShares empty, since a
 * hello carries no private keys.
 */
#include "korvel/component/tls/hello.h"

#include <algorithm>

#include "korvel/component/tls/wire.h"

namespace korvel::tls {
namespace {

std::vector<uint16_t> u16s(std::string_view body) {
  std::vector<uint16_t> out;
  Reader r(body);
  uint16_t v;
  while (r.U16(v)) out.push_back(v);
  return out;
}

std::string encode(const ClientHello& h, const std::vector<Extension>& exts) {
  std::string body;
  PutU16(body, h.legacyVersion);
  body += h.random;
  PutVec(body, 1, h.sessionId);
  // The prefix counts bytes, not suites: three suites write 6.
  PutU16(body, static_cast<unsigned>(h.cipherSuites.size() * 2));
  for (uint16_t s : h.cipherSuites) PutU16(body, s);
  PutVec(body, 1, h.compressionMethods);
  std::string e;
  for (const auto& x : exts) {
    PutU16(e, x.type);
    PutVec(e, 2, x.data);
  }
  PutVec(body, 2, e);
  std::string msg;
  PutU8(msg, 1);
  // The body is built first because its length goes in front. The length leaves out the four
  // header bytes, so a 508-byte body makes a 512-byte message.
  PutU24(msg, body.size());
  return msg + body;
}

}  // namespace

// The mask wants 0xa in the low half of both bytes, and the second test wants equal bytes: 0x1a1a
// passes, while 0x1a2a passes the mask only.
bool IsGREASE(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// lenBytes is the width of the length prefix, not a count. Two groups with lenBytes 2 give 00 04
// and then four bytes.
std::string U16List(const std::vector<uint16_t>& v, size_t lenBytes) {
  std::string body;
  for (uint16_t x : v) PutU16(body, x);
  std::string out;
  PutVec(out, lenBytes, body);
  return out;
}

// Lengths nest: one byte before each name, two before the list. The single name h2 gives 00 03 02
// 68 32.
std::string ALPNData(const std::vector<std::string>& protos) {
  std::string body;
  for (const auto& p : protos) PutVec(body, 1, p);
  std::string out;
  PutVec(out, 2, body);
  return out;
}

std::string ServerNameData(const std::string& hostName) {
  std::string entry;
  PutU8(entry, 0);
  PutVec(entry, 2, hostName);
  std::string data;
  PutVec(data, 2, entry);
  return data;
}

std::string KeyShareData(const std::vector<std::pair<uint16_t, std::string>>& shares) {
  std::string body;
  for (const auto& [g, k] : shares) {
    PutU16(body, g);
    PutVec(body, 2, k);
  }
  std::string out;
  PutVec(out, 2, body);
  return out;
}

std::string ClientHello::Marshal() {
  auto pad = std::find_if(extensions.begin(), extensions.end(), [](const Extension& e) { return e.type == ext::kPadding; });
  if (pad != extensions.end() && padding == PaddingStyle::Boring) {
    // Hellos of 256 to 511 bytes meet middleboxes that mishandle them; they are padded to 512.
    std::vector<Extension> without;
    for (const auto& e : extensions)
      if (e.type != ext::kPadding) without.push_back(e);
    std::string unpadded = encode(*this, without);
    // Cleared even when the unpadded form is returned: the entry keeps its place in the vector, so
    // a later Marshal can fill it again.
    pad->data.clear();
    if (unpadded.size() <= 0xff || unpadded.size() >= 0x200) return unpadded;
    size_t n = 0x200 - unpadded.size();
    // The extension's own four-byte header takes part of the gap. 500 bytes leave a gap of 12, so
    // 8 zeros bring the message to 512. A gap under 5 cannot hold the header and a byte of data,
    // so 510 bytes become 515.
    n = n >= 5 ? n - 4 : 1;
    pad->data.assign(n, '\0');
  }
  return encode(*this, extensions);
}

// The pointer refers into the vector, so adding or erasing an extension can invalidate it.
Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const { return const_cast<ClientHello*>(this)->Find(type); }

std::vector<uint16_t> ClientHello::SupportedGroups() const {
  const Extension* e = Find(ext::kSupportedGroups);
  if (!e || e->data.size() < 2) return {};
  return u16s(std::string_view(e->data).substr(2));
}

std::vector<uint16_t> ClientHello::SupportedVersions() const {
  const Extension* e = Find(ext::kSupportedVersions);
  if (!e || e->data.empty()) return {};
  // This list has a one-byte length prefix, where groups and signature algorithms have two.
  return u16s(std::string_view(e->data).substr(1));
}

std::vector<uint16_t> ClientHello::SignatureAlgorithms() const {
  const Extension* e = Find(ext::kSignatureAlgorithms);
  if (!e || e->data.size() < 2) return {};
  return u16s(std::string_view(e->data).substr(2));
}

// Keeps the order of the offer. Key bytes are read only to step over them, and a truncated entry
// ends the list.
std::vector<uint16_t> ClientHello::KeyShareGroups() const {
  std::vector<uint16_t> out;
  const Extension* e = Find(ext::kKeyShare);
  if (!e) return out;
  Reader r(e->data);
  std::string_view list;
  if (!r.Vec(2, list)) return out;
  Reader l(list);
  uint16_t g;
  std::string_view k;
  while (l.U16(g) && l.Vec(2, k)) out.push_back(g);
  return out;
}

std::vector<std::string> ClientHello::ALPN() const {
  std::vector<std::string> out;
  const Extension* e = Find(ext::kALPN);
  if (!e) return out;
  Reader r(e->data);
  std::string_view list, p;
  if (!r.Vec(2, list)) return out;
  Reader l(list);
  while (l.Vec(1, p)) out.emplace_back(p);
  return out;
}

std::string ClientHello::ServerName() const {
  const Extension* e = Find(ext::kServerName);
  if (!e) return {};
  Reader r(e->data);
  std::string_view list, name;
  uint8_t kind;
  if (!r.Vec(2, list)) return {};
  Reader l(list);
  if (!l.U8(kind) || kind != 0 || !l.Vec(2, name)) return {};
  return std::string(name);
}

void ClientHello::SetALPN(const std::vector<std::string>& protos) {
  if (Extension* e = Find(ext::kALPN)) {
    e->data = ALPNData(protos);
    return;
  }
  extensions.push_back({ext::kALPN, ALPNData(protos)});
}

void ClientHello::SetServerName(const std::string& name) {
  if (name.empty()) {
    std::erase_if(extensions, [](const Extension& e) { return e.type == ext::kServerName; });
    return;
  }
  // Replaces an existing name only; a hello without the extension stays without it, whereas
  // SetALPN appends a missing one.
  if (Extension* e = Find(ext::kServerName)) e->data = ServerNameData(name);
}

void ClientHello::RemoveGroup(uint16_t group) {
  if (Extension* e = Find(ext::kSupportedGroups)) {
    auto groups = SupportedGroups();
    std::erase(groups, group);
    e->data = U16List(groups, 2);
  }
  if (Extension* e = Find(ext::kKeyShare)) {
    // The shares are copied out because k points into e->data, which is replaced below.
    std::vector<std::pair<uint16_t, std::string>> kept;
    Reader r(e->data);
    std::string_view list, k;
    if (r.Vec(2, list)) {
      Reader l(list);
      uint16_t g;
      while (l.U16(g) && l.Vec(2, k))
        if (g != group) kept.emplace_back(g, std::string(k));
    }
    e->data = KeyShareData(kept);
  }
  // The private key goes with its public share, so keyShares offers no group that key_share has
  // lost.
  keyShares.erase(group);
}

Result<ClientHello> ParseClientHello(std::string_view msg) {
  Reader r(msg);
  uint8_t type;
  uint32_t len;
  const Error bad("tls: malformed ClientHello");
  if (!r.U8(type) || type != 1 || !r.U24(len) || len != r.Left()) return Fail(bad);
  ClientHello h;
  std::string_view random, sid, suites, comp, exts;
  if (!r.U16(h.legacyVersion) || !r.Bytes(32, random) || !r.Vec(1, sid) || sid.size() > 32 || !r.Vec(2, suites) ||
      suites.size() % 2 || !r.Vec(1, comp) || comp.empty())
    return Fail(bad);
  h.random = random;
  h.sessionId = sid;
  h.cipherSuites = u16s(suites);
  h.compressionMethods = comp;
  // A hello may end after the compression methods. If an extensions block follows, it must fill
  // the rest of the message exactly.
  if (!r.Empty()) {
    if (!r.Vec(2, exts) || !r.Empty()) return Fail(bad);
    Reader e(exts);
    while (!e.Empty()) {
      Extension x;
      std::string_view data;
      if (!e.U16(x.type) || !e.Vec(2, data)) return Fail(bad);
      for (const auto& prev : h.extensions)
        if (prev.type == x.type) return Fail(Error("tls: duplicate extension in ClientHello"));
      x.data = data;
      h.extensions.push_back(std::move(x));
    }
  }
  return h;
}

}  // namespace korvel::tls
