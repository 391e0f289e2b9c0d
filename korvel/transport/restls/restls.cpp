#include "korvel/transport/restls/restls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/format.h"
#include "korvel/common/crypto/blake3/blake3.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"
#include "korvel/component/tls/record.h"
#include "korvel/component/tls/tls12.h"
#include "korvel/transport/shadowtls/record.h"
#include "korvel/transport/shadowtls/shadowtls.h"

namespace korvel::restls {
namespace {

constexpr std::string_view kDefaultClientScript = "250?100<1,350~100<1,600~100,300~200,300~100";
constexpr size_t kMaxPlain = 16384;
constexpr size_t kHeader = 12;  // AUTH_HMAC, MASKED_DATA_LEN, MASKED_COMMAND
constexpr std::string_view kHRR = "\xcf\x21\xad\x74\xe5\x9a\x61\x11\xbe\x1d\x8c\x02\x1e\x65\xb8\x91\xc2\xa2\x11\x16"
                                  "\x7a\xbb\x8c\x5e\x07\x9e\x09\xe2\xc8\xa8\x33\x9c";

uint32_t randU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}
int randBelow(int n) { return n <= 0 ? 0 : static_cast<int>(randU32() % static_cast<uint32_t>(n)); }

std::span<const uint8_t> u8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct unlock {
  net::packet::AsyncMutex& m;
  ~unlock() { m.Unlock(); }
};

blake3::Hasher prefixState(const RecordKeys& k, uint64_t counter) {
  blake3::Hasher h{std::span<const uint8_t, 32>(k.Secret)};
  h.Update(u8(k.ServerRandom));
  h.Update(u8(k.ClientToServer ? "client-to-server" : "server-to-client"));
  uint8_t c[8];
  for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  h.Update(c);
  return h;
}

// KH over every key share (group, key bytes) of the hello, in order, and every PSK identity.
Result<std::string> sessionIdFor(const tls::ClientHello& h, const std::array<uint8_t, 32>& secret) {
  blake3::Hasher kh{std::span<const uint8_t, 32>(secret)};
  const auto* ks = h.Find(tls::ext::kKeyShare);
  if (!ks || ks->data.size() < 2) return Fail(Error("restls: the hello offers no key share"));
  std::string_view d = ks->data;
  size_t p = 2, end = std::min(d.size(), 2 + (size_t(uint8_t(d[0])) << 8 | uint8_t(d[1])));
  while (p + 4 <= end) {
    const size_t len = size_t(uint8_t(d[p + 2])) << 8 | uint8_t(d[p + 3]);
    if (p + 4 + len > end) return Fail(Error("restls: malformed key share"));
    kh.Update(u8(d.substr(p, 2)));
    kh.Update(u8(d.substr(p + 4, len)));
    p += 4 + len;
  }
  if (const auto* psk = h.Find(tls::ext::kPreSharedKey); psk && psk->data.size() >= 2) {
    std::string_view q = psk->data;
    size_t i = 2, stop = std::min(q.size(), 2 + (size_t(uint8_t(q[0])) << 8 | uint8_t(q[1])));
    while (i + 2 <= stop) {
      const size_t len = size_t(uint8_t(q[i])) << 8 | uint8_t(q[i + 1]);
      if (i + 2 + len + 4 > stop) break;
      kh.Update(u8(q.substr(i + 2, len)));
      i += 2 + len + 4;
    }
  }
  uint8_t out[16];
  kh.Finalize(out);
  return std::string(reinterpret_cast<const char*>(out), 16) + tls::RandomBytes(16);
}

// TLS 1.2: the session id commits to a pre-made ECDHE key of each curve the server may choose, as slots of a
// truncated KH of its public key, and to the ticket offered, when there is one.
std::string slotsFor(const std::array<uint8_t, 32>& secret, const std::array<std::string, 3>& publics,
                     std::string_view ticket) {
  auto kh = [&](std::string_view in, size_t n) {
    blake3::Hasher h{std::span<const uint8_t, 32>(secret)};
    h.Update(u8(in));
    uint8_t out[32];
    h.Finalize(out);
    return std::string(reinterpret_cast<const char*>(out), n);
  };
  if (!ticket.empty()) return kh(publics[0], 8) + kh(publics[1], 8) + kh(publics[2], 8) + kh(ticket, 8);
  return kh(publics[0], 11) + kh(publics[1], 11) + kh(publics[2], 10);
}

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

bool isGCM12(uint16_t suite) { return suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c; }

// Whether the server's first TLS 1.2 record under its keys (its Finished) opens, from the master secret.
bool opensFinished12(uint16_t suite, std::string_view master, std::string_view clientRandom,
                     std::string_view serverRandom, std::string_view record) {
  const tls::Suite12* s = tls::TLS12Suite(suite);
  if (!s || master.empty() || record.size() < 5) return false;
  std::string kb = tls::PRF12(s->prf, master, "key expansion", std::string(serverRandom) + std::string(clientRandom),
                              2 * s->keyLen + 2 * s->ivLen);
  auto aead = tls::AEAD::New(s->aead, std::string_view(kb).substr(s->keyLen, s->keyLen));
  std::string iv = kb.substr(2 * s->keyLen + s->ivLen, s->ivLen);
  OPENSSL_cleanse(kb.data(), kb.size());
  if (!aead) return false;
  std::string_view body = record.substr(5);
  std::string nonce = iv;
  if (s->ivLen == 4) {
    if (body.size() < 8 + tls::AEAD::kTagLen) return false;
    nonce.append(body.substr(0, 8));
    body.remove_prefix(8);
  } else if (body.size() < tls::AEAD::kTagLen) {
    return false;
  }
  // Sequence number 0, a handshake record.
  std::string aad(8, '\0');
  const size_t len = body.size() - tls::AEAD::kTagLen;
  aad += std::string{'\x16', '\x03', '\x03', static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  return (*aead)->Open(nonce, aad, body).has_value();
}

}  // namespace

Error ErrUnauthenticated() { return Error("restls: the server could not be authenticated"); }

std::array<uint8_t, 32> SecretOf(std::string_view password) {
  auto v = blake3::DeriveKey("restls-traffic-key", u8(password), 32);
  std::array<uint8_t, 32> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

Result<std::vector<ScriptLine>> ParseScript(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  std::vector<ScriptLine> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? s.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto bad = [&] { return Fail(Errorf("restls: invalid script line %q", item)); };
    size_t i = 0;
    auto number = [&](int& v) {
      size_t start = i;
      long long n = 0;
      while (i < item.size() && item[i] >= '0' && item[i] <= '9' && i - start < 9) n = n * 10 + (item[i++] - '0');
      if (i == start || (i < item.size() && item[i] >= '0' && item[i] <= '9')) return false;
      v = static_cast<int>(n);
      return true;
    };
    ScriptLine l;
    if (!number(l.Len)) return bad();
    if (i < item.size() && (item[i] == '~' || item[i] == '?')) {
      const char kind = item[i++];
      if (!number(l.Span)) return bad();
      if (kind == '?') {
        l.Len += randBelow(l.Span);
        l.Span = 0;
      } else {
        l.Redraw = true;
      }
    }
    if (i < item.size() && item[i] == '<') {
      ++i;
      if (!number(l.Response)) return bad();
    }
    if (i != item.size()) return bad();
    if (l.Len + l.Span > 32768) return Fail(Errorf("restls: script line %q is longer than 32768", item));
    if (l.Response > 255) return bad();
    out.push_back(l);
  }
  return out;
}

Result<ConfigPtr> NewRestlsConfig(std::string host, std::string_view password, std::string_view versionHint,
                                  std::string_view script, const std::string& clientFingerprint) {
  auto c = std::make_shared<Config>();
  std::string hint(versionHint);
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char x) { return std::tolower(x); });
  if (hint == "tls12") c->TLS12 = true;
  else if (hint != "tls13") return Fail(Errorf("restls: invalid version hint %q", std::string(versionHint)));
  auto lines = ParseScript(script.empty() ? kDefaultClientScript : script);
  if (!lines) return Fail(lines.error());
  c->Script = std::move(*lines);
  c->Host = std::move(host);
  c->Secret = SecretOf(password);
  if (auto [id, known] = tls::GetFingerprint(clientFingerprint); known) c->Identity = id;
  return ConfigPtr(std::move(c));
}

std::string SealRecord(const RecordKeys& k, uint64_t counter, std::string_view data, size_t padding,
                       uint16_t command, std::string_view clientFinished) {
  std::string body(data);
  std::string pad = tls::RandomBytes(padding);
  body += pad;
  auto p = prefixState(k, counter);
  auto m = p;
  m.Update(u8(std::string_view(body).substr(0, std::min<size_t>(32, body.size()))));
  uint8_t mask[4];
  m.Finalize(mask);
  const uint16_t len = static_cast<uint16_t>(data.size());
  uint8_t masked[4] = {uint8_t((len >> 8) ^ mask[0]), uint8_t((len & 0xff) ^ mask[1]), uint8_t((command >> 8) ^ mask[2]),
                       uint8_t((command & 0xff) ^ mask[3])};
  const std::string nonce = k.ExplicitNonce ? be64(counter + 1) : std::string();
  const std::string header = shadowtls::Header(shadowtls::kAppData, nonce.size() + kHeader + body.size());
  auto a = p;
  if (!clientFinished.empty()) a.Update(u8(clientFinished));
  a.Update(u8(header));
  a.Update(u8(nonce));
  a.Update(masked);
  a.Update(u8(body));
  uint8_t auth[8];
  a.Finalize(auth);
  std::string out = header + nonce;
  out.append(reinterpret_cast<const char*>(auth), 8);
  out.append(reinterpret_cast<const char*>(masked), 4);
  out += body;
  return out;
}

std::optional<Opened> OpenRecord(const RecordKeys& k, uint64_t counter, std::string_view r,
                                 std::string_view clientFinished) {
  const size_t front = 5 + (k.ExplicitNonce ? 8 : 0);
  if (r.size() < front + kHeader || r[0] != shadowtls::kAppData) return std::nullopt;
  if (k.ExplicitNonce && be64(counter + 1) != r.substr(5, 8)) return std::nullopt;
  std::string_view body = r.substr(front + kHeader);
  auto p = prefixState(k, counter);
  auto a = p;
  if (!clientFinished.empty()) a.Update(u8(clientFinished));
  a.Update(u8(r.substr(0, front)));
  a.Update(u8(r.substr(front + 8, 4)));
  a.Update(u8(body));
  uint8_t auth[8];
  a.Finalize(auth);
  if (CRYPTO_memcmp(auth, r.data() + front, 8) != 0) return std::nullopt;
  auto m = p;
  m.Update(u8(body.substr(0, std::min<size_t>(32, body.size()))));
  uint8_t mask[4];
  m.Finalize(mask);
  const uint8_t* h = reinterpret_cast<const uint8_t*>(r.data() + front + 8);
  const size_t len = size_t(h[0] ^ mask[0]) << 8 | (h[1] ^ mask[1]);
  const uint16_t cmd = uint16_t((h[2] ^ mask[2]) << 8 | (h[3] ^ mask[3]));
  if (len > body.size()) return std::nullopt;
  return Opened{std::string(body.substr(0, len)), cmd};
}

struct Restls::state {
  net::ConnPtr conn;
  ConfigPtr cfg;
  // Opens the real server's records that still come (tickets); the whole connection when not authenticated.
  std::unique_ptr<tls::ClientSession> session;
  bool authenticated = true;
  RecordKeys out, in;
  std::string clientFinished;  // absorbed by the first record sent, then cleared
  uint64_t sent = 0, received = 0;
  // TLS 1.2 GCM whose server numbers its explicit nonces from 0: the node renumbers the real server's records it
  // relays, which get the nonce the real server gave them back before they are opened.
  bool parrot = false;
  uint64_t realSeq = 1;
  net::packet::AsyncMutex wmu;
  std::string pending;
  bool waitingPeer = false;  // under wmu
  std::string queued;        // under wmu
  int owed = 0;              // under wmu

  // The record for the next line of the script, carrying up to all of data; how much of data it took.
  std::pair<std::string, size_t> next(std::string_view data) {
    const ScriptLine* line = sent < cfg->Script.size() ? &cfg->Script[sent] : nullptr;
    int target = 0;
    if (line) target = line->Len + (line->Redraw ? randBelow(line->Span) : 0);
    const size_t room = kMaxPlain - kHeader;
    size_t n = std::min(data.size(), room), pad = 0;
    if (target > 0) {
      n = std::min(n, static_cast<size_t>(target));
      pad = std::min(static_cast<size_t>(target) - n, room - n);
    } else if (data.empty()) {
      pad = 19 + static_cast<size_t>(randBelow(100));
    }
    const uint16_t cmd = line && line->Response > 0 ? uint16_t(0x0100 | line->Response) : 0;
    auto rec = SealRecord(out, sent, data.substr(0, n), pad, cmd, clientFinished);
    clientFinished.clear();
    ++sent;
    if (cmd) waitingPeer = true;
    return {std::move(rec), n};
  }

  // Under wmu, data queued behind what waits: first the replies the peer asked for, whether or not this side
  // waits for the peer itself, each carrying what is queued (empty ones only when nothing is); then records for
  // the rest until one asks for replies, after which the rest waits for the peer's record.
  net::Task<Error> send(std::string_view data) {
    queued.append(data);
    std::string recs;
    size_t at = 0;
    const std::string_view q = queued;
    for (; owed > 0; --owed) {
      auto [rec, n] = next(q.substr(at));
      recs += rec;
      at += n;
    }
    while (at < q.size() && !waitingPeer) {
      auto [rec, n] = next(q.substr(at));
      recs += rec;
      at += n;
    }
    queued.erase(0, at);
    if (recs.empty()) co_return Error();
    auto c = conn;
    co_return co_await shadowtls::WriteString(*c, recs);
  }

  // Under wmu: what the TLS session has to send.
  net::Task<Error> flushSession() {
    std::string out = session->TakeOutput();
    if (out.empty()) co_return Error();
    auto c = conn;
    co_return co_await shadowtls::WriteString(*c, out);
  }
};

Restls::Restls(std::shared_ptr<state> s) : s_(std::move(s)) {}
Restls::~Restls() = default;

// A record that asked for replies holds the next ones back, queued, until the peer sent one: the write itself
// returns, as the peer's record can only be read once the caller reads.
net::Task<Result<size_t>> Restls::Write(std::span<const std::byte> b) {
  auto s = s_;
  co_await s->wmu.Lock();
  unlock g{s->wmu};
  const std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
  if (!s->authenticated) {
    if (auto e = s->session->Write(data)) co_return Fail(e);
    if (auto e = co_await s->flushSession()) co_return Fail(e);
    co_return b.size();
  }
  if (auto e = co_await s->send(data)) co_return Fail(e);
  co_return b.size();
}

net::Task<Result<size_t>> Restls::Read(std::span<std::byte> b) {
  auto s = s_;
  while (s->pending.empty()) {
    if (!s->authenticated) {
      s->pending = s->session->TakeAppData();
      if (!s->pending.empty()) break;
      if (s->session->PeerClosed()) co_return Fail(ErrEOF());
    }
    auto c = s->conn;
    auto rec = co_await shadowtls::ReadRecord(*c);
    if (!rec) co_return Fail(rec.error());
    if (!s->authenticated) {
      Error fed = s->session->Feed(*rec);
      co_await s->wmu.Lock();
      unlock g{s->wmu};
      if (auto e = co_await s->flushSession()) co_return Fail(e);
      if (fed) co_return Fail(fed);
      continue;
    }
    const char type = (*rec)[0];
    if (type == shadowtls::kAlert) co_return Fail(ErrEOF());
    if (type != shadowtls::kAppData) co_return Fail(Error("restls: unexpected record type"));
    const uint64_t n = s->received++;
    auto opened = OpenRecord(s->in, n, *rec, {});
    if (!opened) {
      // The real server's own records (tickets) still come through the node: the session takes them.
      if (s->session) {
        if (s->parrot && rec->size() >= 13) rec->replace(5, 8, be64(s->realSeq++));
        if (s->session->Feed(*rec)) s->session.reset();
        else (void)s->session->TakeAppData();
      }
      continue;
    }
    if (opened->Command != 0 && (opened->Command >> 8) != 1)
      co_return Fail(Errorf("restls: invalid command %d", int{opened->Command}));
    {
      co_await s->wmu.Lock();
      unlock g{s->wmu};
      s->waitingPeer = false;
      if (opened->Command != 0) s->owed += opened->Command & 0xff;
      if (!s->queued.empty() || s->owed > 0)
        if (auto e = co_await s->send(std::string_view())) co_return Fail(e);
    }
    s->pending = std::move(opened->Data);
  }
  const size_t n = std::min(b.size(), s->pending.size());
  std::memcpy(b.data(), s->pending.data(), n);
  s->pending.erase(0, n);
  co_return n;
}

Error Restls::Close() { return s_->conn->Close(); }
HostPort Restls::LocalAddr() const { return s_->conn->LocalAddr(); }
HostPort Restls::RemoteAddr() const { return s_->conn->RemoteAddr(); }
Error Restls::SetReadDeadline(net::Deadline t) { return s_->conn->SetReadDeadline(t); }
Error Restls::SetWriteDeadline(net::Deadline t) { return s_->conn->SetWriteDeadline(t); }
net::Wrapper* Restls::Upstream() const { return s_->conn.get(); }
bool Restls::Authenticated() const { return s_->authenticated; }

net::Task<Error> Restls::CloseNotify() {
  auto s = s_;
  co_await s->wmu.Lock();
  unlock g{s->wmu};
  if (!s->session) co_return Error();
  s->session->CloseNotify();
  co_return co_await s->flushSession();
}

net::Task<Result<RestlsPtr>> Handshake(ContextPtr, net::ConnPtr conn, ConfigPtr cfg) {
  auto tlsCfg = std::make_shared<ca::TLSConfig>();
  tlsCfg->ServerName = cfg->Host;
  auto done = ca::GetTLSConfig({tlsCfg, "", false, "", ""});
  if (!done) co_return Fail(done.error());
  const tls::ClientHelloID id = cfg->Identity.value_or(tls::ClientHelloID{"Chrome", "106", {}, {}});
  auto hello = tls::BuildHello(id, {cfg->Host, {}, {}});
  if (!hello) co_return Fail(hello.error());
  tls::ClientSession::Options o;
  // TLS 1.2: one key per curve the server may pick, committed to by the session id; TLS 1.3: no resumption, so
  // that the session id binds the key shares alone.
  auto keys12 = std::make_shared<std::map<uint16_t, std::unique_ptr<tls::KeyShare>>>();
  if (cfg->TLS12) {
    std::array<std::string, 3> publics;
    const uint16_t groups[] = {tls::kX25519, tls::kSecp256r1, tls::kSecp384r1};
    for (size_t i = 0; i < 3; ++i) {
      auto k = tls::KeyShare::Generate(groups[i]);
      if (!k) co_return Fail(k.error());
      publics[i] = (*k)->Public();
      (*keys12)[groups[i]] = std::move(*k);
    }
    // A ticket of an earlier connection is offered for resumption.
    tls::Session12Ptr resume;
    {
      std::lock_guard l(cfg->Sessions->mu);
      resume = cfg->Sessions->session;
    }
    auto* ticketExt = hello->Find(tls::ext::kSessionTicket);
    if (resume && ticketExt) {
      ticketExt->data = resume->ticket;
      o.session12 = resume;
    }
    hello->sessionId = slotsFor(cfg->Secret, publics, ticketExt ? std::string_view(ticketExt->data) : "");
    o.onSession12 = [sessions = cfg->Sessions](tls::Session12Ptr s) {
      std::lock_guard l(sessions->mu);
      sessions->session = std::move(s);
    };
    o.tls12Key = [keys12](uint16_t group) -> std::unique_ptr<tls::KeyShare> {
      auto it = keys12->find(group);
      return it == keys12->end() ? nullptr : std::move(it->second);
    };
  } else {
    std::erase_if(hello->extensions, [](const tls::Extension& e) { return e.type == tls::ext::kPreSharedKey; });
    auto sid = sessionIdFor(*hello, cfg->Secret);
    if (!sid) co_return Fail(sid.error());
    hello->sessionId = std::move(*sid);
  }
  // The keys the node's masked record is tried under: TLS 1.3's server handshake secret, TLS 1.2's master.
  struct secrets {
    uint16_t suite = 0;
    std::string handshakeRead, master;
  };
  auto sec = std::make_shared<secrets>();
  o.onSecret = [sec](const tls::SecretEvent& e) {
    if (e.level == tls::Level::Handshake && e.direction == tls::Direction::Read) {
      sec->suite = e.suite;
      sec->handshakeRead = e.secret;
    } else if (e.level == tls::Level::Application && e.direction == tls::Direction::Write && sec->master.empty()) {
      sec->master = e.secret;
    }
  };
  o.config = *done;
  o.serverName = cfg->Host;
  auto session = std::make_unique<tls::ClientSession>(std::move(o), std::move(*hello));
  if (auto e = session->Start()) co_return Fail(e);
  const std::string clientRandom = session->Hello().random;

  auto st = std::make_shared<Restls::state>();
  st->conn = conn;
  st->cfg = cfg;
  std::string random;
  bool tls13 = false, first = true, ccs = false, masked = false, authenticated = true;
  for (;;) {
    std::string out = session->TakeOutput();
    if (session->HandshakeDone()) {
      // The client's Finished when it comes last: TLS 1.3's, and TLS 1.2's when the session was resumed (the
      // encrypted handshake record after its change_cipher_spec).
      const char finishedType = tls13 ? shadowtls::kAppData : shadowtls::kHandshake;
      for (size_t p = 0; p + 5 <= out.size();) {
        const size_t len = size_t(uint8_t(out[p + 3])) << 8 | uint8_t(out[p + 4]);
        if (out[p] == finishedType) st->clientFinished = out.substr(p, 5 + len);
        p += 5 + len;
      }
      if (!out.empty())
        if (auto e = co_await shadowtls::WriteString(*conn, out)) co_return Fail(e);
      break;
    }
    if (!out.empty())
      if (auto e = co_await shadowtls::WriteString(*conn, out)) co_return Fail(e);
    auto rec = co_await shadowtls::ReadRecord(*conn);
    if (!rec) co_return Fail(rec.error());
    std::string r = std::move(*rec);
    if (first) {
      first = false;
      if (!shadowtls::wire::ParseServerHello(r, random, tls13)) co_return Fail(Error("restls: no ServerHello"));
      // A node never asks for another hello: this is the real server alone.
      if (random == kHRR) authenticated = false;
    } else if (r[0] == shadowtls::kCCS) {
      ccs = true;
    } else if (authenticated && ccs && !masked && r[0] == (tls13 ? shadowtls::kAppData : shadowtls::kHandshake)) {
      // The node proves itself by masking the real server's first encrypted record: TLS 1.3's
      // EncryptedExtensions from its first byte, TLS 1.2's Finished from its first byte or, behind an explicit
      // nonce of 0 (AES-GCM), after it. A record that does not open unmasked is the real server's own.
      masked = true;
      blake3::Hasher kh{std::span<const uint8_t, 32>(cfg->Secret)};
      kh.Update(u8(random));
      uint8_t mask[16];
      kh.Finalize(mask);
      const uint16_t suite = session->State().suite;
      const bool zeroNonce = !tls13 && isGCM12(suite) && r.size() >= 13 && r.compare(5, 8, std::string(8, '\0')) == 0;
      const size_t at = 5 + (zeroNonce ? 8 : 0);
      std::string un = r;
      for (size_t i = 0; i < 16 && at + i < un.size(); ++i) un[at + i] = static_cast<char>(un[at + i] ^ mask[i]);
      bool opens = false;
      if (tls13) {
        auto rc = tls::RecordCipher::New(sec->suite, sec->handshakeRead);
        opens = rc && (*rc)->Open(un).has_value();
      } else {
        opens = opensFinished12(suite, sec->master, clientRandom, random, un);
      }
      if (opens) {
        r = std::move(un);
        st->parrot = zeroNonce;
      } else {
        authenticated = false;
      }
    }
    if (auto e = session->Feed(r)) {
      // The alert the session queued goes out, as any TLS client's would.
      std::string alert = session->TakeOutput();
      if (!alert.empty()) (void)co_await shadowtls::WriteString(*conn, alert);
      co_return Fail(e);
    }
  }
  sec->handshakeRead.clear();
  sec->master.clear();
  st->authenticated = authenticated && masked;
  const bool gcm12 = !tls13 && isGCM12(session->State().suite);
  st->out = RecordKeys{cfg->Secret, random, true, gcm12};
  st->in = RecordKeys{cfg->Secret, random, false, st->parrot};
  st->session = std::move(session);
  co_return std::make_shared<Restls>(std::move(st));
}

net::Task<Result<RestlsPtr>> NewRestls(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg) {
  auto r = co_await Handshake(std::move(ctx), std::move(conn), std::move(cfg));
  if (!r) co_return Fail(r.error());
  if (!(*r)->Authenticated()) {
    (void)co_await (*r)->CloseNotify();
    co_return Fail(ErrUnauthenticated());
  }
  co_return std::move(*r);
}

}  // namespace korvel::restls
