/*
 * Brings a client and a server behind NATs into direct UDP contact through an HTTP rendezvous
 * service. A RealmPacketConn wraps the UDP socket: its pump task hands STUN answers and known
 * punches to the coroutines waiting for them and queues other datagrams for ReadFrom, so QUIC can
 * use the same socket. RealmAPI learns public addresses over STUN and exchanges them with the
 * service. RealmServerPeer registers, renews and listens for punch events, while RealmConnect runs
 * the client side once. Both sides call Expect before the other can punch and Forget some seconds
 * later; mu_ guards the tables and the counter shared with the pump.
 */
#include "korvel/transport/hysteria2/realm.h"

#include <sodium.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"

namespace korvel::hysteria2 {

namespace json = boost::json;
namespace http = ::korvel::http;
using namespace std::chrono_literals;

namespace stun {

namespace {
// A success response is the request type with bit 0x0100 set.
constexpr uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020;

// Built by shifts, so neither host byte order nor the alignment of p matters; callers check that
// the bytes exist.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

Bytes BindingRequest(const TransactionID& id) {
  // Type, length 0, magic cookie, transaction ID.
  static constexpr uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // 8 fixed bytes plus the 12-byte transaction ID make the whole 20-byte STUN header; the length
  // field is 0 because no attributes follow.
  Bytes b(20);
  std::memcpy(b.data(), head, 8);
  std::memcpy(b.data() + 8, id.data(), id.size());
  return b;
}

std::optional<TransactionID> MessageTransaction(View b) {
  // The size test comes first so that the header reads stay in bounds. The two top bits are zero
  // in STUN but not in a QUIC packet, whose 0x40 bit is normally set, and the cookie settles the
  // rest.
  if (b.size() < 20 || (b[0] & 0xC0) != 0 || be32(b.data() + 4) != kMagicCookie) return std::nullopt;
  const size_t len = be16(b.data() + 2);
  // The length field counts only what follows the header and must match the datagram exactly: a
  // 32-byte message has to say 12.
  if (len % 4 != 0 || len != b.size() - 20) return std::nullopt;
  TransactionID id;
  std::memcpy(id.data(), b.data() + 8, 12);
  return id;
}

// Walks the attributes of a success response that carries the expected ID. None for another
// message type, a foreign ID, a broken attribute or no usable address.
std::optional<AddrPort> ParseBindingResponse(View b, const TransactionID& id) {
  auto got = MessageTransaction(b);
  if (!got || *got != id || be16(b.data()) != kBindingSuccess) return std::nullopt;
  std::optional<AddrPort> mapped, xored;
  for (size_t at = 20; at + 4 <= b.size();) {
    const uint16_t type = be16(b.data() + at), len = be16(b.data() + at + 2);
    const size_t value = at + 4;
    // An attribute that runs past the end rejects the whole response, even when an address was
    // already found.
    if (value + len > b.size()) return std::nullopt;
    // The value holds a reserved byte, the family, a two-byte port and then the address; 4 bytes
    // are needed before family and port can be read.
    if ((type == kMappedAddress || type == kXorMappedAddress) && len >= 4) {
      const uint8_t family = b[value + 1];
      uint16_t port = be16(b.data() + value + 2);
      // An unknown family gives n = 0, which skips the attribute but lets the walk go on.
      const size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
      if (n && len >= 4 + n) {
        uint8_t ip[16];
        std::memcpy(ip, b.data() + value + 4, n);
        if (type == kXorMappedAddress) {
          // The port is XORed with the upper half of the cookie, 0x2112: 0x3344 on the wire
          // becomes 0x1256.
          port ^= uint16_t(kMagicCookie >> 16);
          // The address is XORed with the cookie, then (IPv6) the transaction ID: bytes 4..19 of the header.
          for (size_t i = 0; i < n; ++i) ip[i] ^= b[4 + i];
          xored = AddrPort(IP::FromBytes(ip, n), port);
        } else {
          mapped = AddrPort(IP::FromBytes(ip, n), port);
        }
      }
    }
    // Values are padded to a multiple of 4 and the length leaves the padding out: a length of 5
    // advances by 8, a length of 8 by 8.
    at = value + ((len + 3u) & ~size_t(3));
  }
  // The XORed form wins because some NATs rewrite plain addresses they find in a payload.
  return xored ? xored : mapped;
}

}  // namespace stun

// Completing the TLS settings is the one step that can fail, and it comes before any argument is
// moved from.
Result<RealmConfig> NewRealmConfig(std::string serverURL, std::string token, std::string realmID,
                                   std::vector<std::string> stunServers, const tls::TLSConfig& tlsConfig,
                                   http::DialFunc dial, LookupFunc lookup) {
  auto completed = tlsConfig.ToStdConfig();
  if (!completed) return Fail(completed.error());
  http::TransportOptions to;
  to.Dial = std::move(dial);
  to.TLSConfig = *completed;
  to.ForceAttemptHTTP2 = true;
  to.MaxIdleConns = 100;
  to.IdleConnTimeout = 90s;
  to.TLSHandshakeTimeout = 10s;
  to.ExpectContinueTimeout = 1s;
  RealmConfig rc;
  rc.ServerURL = std::move(serverURL);
  rc.Token = std::move(token);
  rc.RealmID = std::move(realmID);
  rc.STUNServers = std::move(stunServers);
  rc.HTTP = std::make_shared<http::Transport>(std::move(to));
  rc.Lookup = std::move(lookup);
  return rc;
}

namespace {

// Both ends hash these exact bytes; a changed label makes the two sides stop recognising each
// other's punches.
constexpr std::string_view kPunchLabel = "hysteria2 realm punch";

// Keyed BLAKE2b with a 32-byte result over label, salt and nonce. Label and salt have fixed
// lengths, so joining the parts without separators stays unambiguous.
void punchTag(const uint8_t salt[16], View nonce, View key, uint8_t out[32]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key.data(), key.size(), 32);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(kPunchLabel.data()), kPunchLabel.size());
  crypto_generichash_update(&st, salt, 16);
  crypto_generichash_update(&st, nonce.data(), nonce.size());
  crypto_generichash_final(&st, out, 32);
}

std::string toHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// With no ignore set, sodium_hex2bin accepts hex digits alone, in either case. Empty text gives an
// empty result, so callers check the size they need.
std::optional<Bytes> fromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  size_t n = 0;
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr) != 0 || n != out.size())
    return std::nullopt;
  return out;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// Gives just the array; callers put it into the surrounding object.
std::string jsonAddresses(const std::vector<std::string>& addrs) {
  json::array a;
  for (const auto& s : addrs) a.emplace_back(s);
  return json::serialize(a);
}

// None unless v is an object whose "addresses" is an array of strings only; one other element
// rejects it all. An empty array gives an empty list, not none.
std::optional<std::vector<std::string>> addressesOf(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* a = o->if_contains("addresses");
  if (!a || !a->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : a->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

// Realm names come from the configuration: anything outside the unreserved set is percent-encoded.
std::string escapePath(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and c >> 4 must stay
  // within 0..15. The name "a b/c" becomes "a%20b%2Fc", so a slash cannot split the path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

// Sends a few punches to each address, spaced out so one lost datagram costs little.
net::Task<void> punchBurst(RealmPacketConnPtr sock, Bytes nonce, Bytes key, std::vector<HostPort> to) {
  // The gaps add up: rounds go out at about 0, 100, 300, 700 and 1500 ms.
  for (auto gap : {0ms, 100ms, 200ms, 400ms, 800ms}) {
    if (gap.count() && !co_await Sleep(gap)) co_return;
    for (const auto& a : to) {
      // Made anew for each datagram, so each carries its own random salt and tag.
      auto p = MakePunch(nonce, key);
      auto w = co_await sock->WriteTo(std::as_bytes(std::span(p)), a);
      // Only a closed socket ends the burst; after another error, such as an unreachable address,
      // the next address still gets its turn.
      if (!w && w.error().Is(ErrNetClosing())) co_return;
    }
  }
}

std::vector<HostPort> parseAddresses(const std::vector<std::string>& texts) {
  std::vector<HostPort> out;
  // Texts that do not parse as IP and port are left out, so the result can be shorter than the
  // input or empty.
  for (const auto& t : texts)
    if (auto a = AddrPort::Parse(t)) out.emplace_back(*a);
  return out;
}

}  // namespace

// Layout: 16 bytes of random salt, then the 32-byte tag computed over it. IsPunch relies on the
// same offsets.
Bytes MakePunch(View nonce, View key) {
  Bytes out(kPunchSize);
  randombytes_buf(out.data(), 16);
  punchTag(out.data(), nonce, key, out.data() + 16);
  return out;
}

// Recomputes the tag from the received salt. The length test must come first, as the reads below
// assume a full punch; the comparison takes constant time.
bool IsPunch(View d, View nonce, View key) {
  if (d.size() != kPunchSize) return false;
  uint8_t tag[32];
  punchTag(d.data(), nonce, key, tag);
  return sodium_memcmp(tag, d.data() + 16, 32) == 0;
}

// The socket layer.

std::shared_ptr<RealmPacketConn> RealmPacketConn::New(net::PacketConnPtr inner) {
  auto c = std::shared_ptr<RealmPacketConn>(new RealmPacketConn(inner));
  // The pump gets the connection as a weak pointer and the inner socket as a strong one. Dropping
  // the last outside reference can thus run the destructor, which closes the socket, and the pump
  // ends when its read returns.
  runtime::Spawn(pump(c, std::move(inner)));
  return c;
}

RealmPacketConn::~RealmPacketConn() { inner_->Close(); }

net::Task<void> RealmPacketConn::pump(std::weak_ptr<RealmPacketConn> weak, net::PacketConnPtr inner) {
  // No UDP payload is larger than this, so a read does not cut a datagram short.
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await inner->ReadFrom(buf);
    // Locked after the read and released on each pass; held across the await, it would keep the
    // connection alive for good.
    auto self = weak.lock();
    if (!self) co_return;
    if (!r) {
      // An expired deadline is not the end of the socket. Any other error closes the queue, and
      // ReadFrom then reports a closed connection.
      if (r.error().Timeout()) continue;
      self->queue_.Close();
      co_return;
    }
    View d(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
    if (self->takeOut(d, r->second)) continue;
    // The bytes are copied because the next read reuses buf. The result is ignored: a datagram the
    // queue does not take is lost, as UDP permits.
    self->queue_.TrySend(datagram{Bytes(d.begin(), d.end()), r->second});
  }
}

// True means the datagram was consumed here and must not reach the reader.
bool RealmPacketConn::takeOut(View d, const HostPort& from) {
  std::lock_guard lk(mu_);
  if (!stun_.empty()) {
    if (auto id = stun::MessageTransaction(d)) {
      auto it = stun_.find(*id);
      if (it != stun_.end()) {
        // A reply to a pending transaction is consumed even when it holds no usable address; Stun
        // then just goes on retrying.
        if (auto a = stun::ParseBindingResponse(d, *id)) it->second->TrySend(*a);
        ++taken_;
        return true;
      }
    }
  }
  // A punch does not name its nonce, so each expected one is tried; the cheap length test spares
  // other traffic the hashing.
  if (d.size() == kPunchSize) {
    for (auto& [nonce, e] : punches_) {
      if (IsPunch(d, nonce, e.key)) {
        // The channel has room for one entry, so the source of the first punch waits there while
        // repeats are swallowed.
        e.seen->TrySend(from);
        ++taken_;
        return true;
      }
    }
  }
  return false;
}

net::Task<Result<std::pair<size_t, HostPort>>> RealmPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto d = co_await queue_.Recv();
  if (!d) co_return Fail(ErrNetClosing());
  // As with recvfrom, the part of a datagram that does not fit the buffer is lost.
  const size_t n = std::min(buf.size(), d->data.size());
  std::memcpy(buf.data(), d->data.data(), n);
  co_return std::make_pair(n, d->from);
}

net::Task<Result<size_t>> RealmPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  co_return co_await inner_->WriteTo(buf, to);
}

Error RealmPacketConn::Close() {
  // Closing the queue ends pending and later reads; closing the inner socket then stops the pump.
  queue_.Close();
  return inner_->Close();
}

size_t RealmPacketConn::Taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

// Asks over this very socket, so the answer is the public address of its own NAT mapping. The pump
// reads the reply and passes it back through the channel.
net::Task<Result<AddrPort>> RealmPacketConn::Stun(AddrPort server, std::chrono::nanoseconds timeout) {
  stun::TransactionID id;
  randombytes_buf(id.data(), id.size());
  auto answer = std::make_shared<Chan<AddrPort>>(1);
  {
    std::lock_guard lk(mu_);
    // Registered before the first send, or a quick answer would pass to the reader as ordinary
    // traffic.
    stun_[id] = answer;
  }
  const auto req = stun::BindingRequest(id);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<AddrPort> got;
  // Resends with the same ID and doubling waits, so an answer to any copy counts. With a 3 s
  // timeout, sends fall at about 0, 250, 750 and 1750 ms, and the last wait is cut from 2000 to
  // 1250 ms.
  for (auto wait = std::chrono::nanoseconds(250ms); !got;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(req)), HostPort(server));
    // Other send errors are treated like a lost datagram: wait, then try again.
    if (!w && w.error().Is(ErrNetClosing())) break;
    auto r = co_await FirstOf(answer->Recv(), Sleep(std::min<std::chrono::nanoseconds>(wait, deadline - now)));
    if (r.index() == 0) got = std::get<0>(r);
    wait *= 2;
  }
  {
    std::lock_guard lk(mu_);
    stun_.erase(id);
  }
  if (!got) co_return Fail(Errorf("hysteria2 realm: STUN server %s did not answer", server.String()));
  co_return *got;
}

// Must run before the peer can punch, or early punches go to the reader. Repeating a nonce
// replaces its channel, and a waiter on the old one hears nothing more.
void RealmPacketConn::Expect(const Bytes& nonce, const Bytes& key) {
  std::lock_guard lk(mu_);
  punches_[nonce] = expected{key, std::make_shared<Chan<HostPort>>(1)};
}

void RealmPacketConn::Forget(const Bytes& nonce) {
  std::lock_guard lk(mu_);
  punches_.erase(nonce);
}

// None for a nonce that was never expected or already forgotten, and on timeout.
net::Task<std::optional<HostPort>> RealmPacketConn::WaitPunch(const Bytes& nonce, std::chrono::nanoseconds timeout) {
  std::shared_ptr<Chan<HostPort>> seen;
  {
    std::lock_guard lk(mu_);
    auto it = punches_.find(nonce);
    if (it == punches_.end()) co_return std::nullopt;
    // The shared channel is copied out so that the lock is not held across the await and a Forget
    // in between does not destroy it.
    seen = it->second.seen;
  }
  auto r = co_await FirstOf(seen->Recv(), Sleep(timeout));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

// The API.

const Error& RealmAPI::ErrSessionGone() {
  // One shared instance that callers test for with Is; it stands for a 401 on heartbeat or events.
  static const Error e("hysteria2 realm: session gone");
  return e;
}

// Errors cover the URL, the transport and reading the body. Any HTTP status comes back as a reply,
// since the expected code differs between calls.
net::Task<Result<RealmAPI::reply>> RealmAPI::call(ContextPtr ctx, std::string method, std::string path,
                                                  std::string bearer, std::string body) const {
  std::string base = cfg_.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Realm "a b" with path "/heartbeat" gives "/v1/a%20b/heartbeat" after the base, whose trailing
  // slashes were cut to avoid a double one.
  auto u = http::URL::Parse(base + "/v1/" + escapePath(cfg_.RealmID) + path);
  if (!u) co_return Fail(Error::Wrap("hysteria2 realm: server URL: " + u.error().Text(), {u.error()}));
  http::Request req;
  req.Method = std::move(method);
  req.Url = *u;
  if (!bearer.empty()) req.Headers.Set("Authorization", "Bearer " + bearer);
  if (!body.empty()) {
    req.Headers.Set("Content-Type", "application/json");
    req.Body = http::StringReader(std::move(body));
  }
  // The 20 s cover the body as well as the headers, so cancel may run only after ReadAll.
  auto [c, cancel] = Context::WithTimeout(ctx, 20s);
  auto resp = co_await cfg_.HTTP->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    co_return Fail(Error::Wrap("hysteria2 realm: " + resp.error().Text(), {resp.error()}));
  }
  auto text = co_await resp->Body->ReadAll(64 * 1024);
  resp->Body->Close();
  cancel();
  if (!text) co_return Fail(text.error());
  co_return reply{resp->StatusCode, std::move(*text)};
}

namespace {
// Adds the "message" string of a JSON body when there is one; otherwise the text ends after the
// status.
Error replyError(std::string_view op, int status, const std::string& body) {
  std::string msg;
  json::error_code ec;
  auto v = json::parse(body, ec);
  if (!ec && v.is_object())
    if (const auto* m = v.as_object().if_contains("message"); m && m->is_string()) msg = std::string(m->as_string());
  return Errorf("hysteria2 realm: %s: status %d %s", op, int64_t(status), msg);
}
}  // namespace

// Authorised by the configured token; the session ID it returns is the bearer for the other
// server-side calls.
net::Task<Result<std::string>> RealmAPI::Register(ContextPtr ctx, const std::vector<std::string>& addresses) const {
  auto r = co_await call(ctx, "POST", "", cfg_.Token, "{\"addresses\":" + jsonAddresses(addresses) + "}");
  if (!r) co_return Fail(r.error());
  if (r->status != 200) co_return Fail(replyError("register", r->status, r->body));
  json::error_code ec;
  auto v = json::parse(r->body, ec);
  const json::value* id = (!ec && v.is_object()) ? v.as_object().if_contains("session_id") : nullptr;
  // An empty ID counts as failure: call would leave out the Authorization header for it.
  if (!id || !id->is_string() || id->as_string().empty()) co_return Fail("hysteria2 realm: register: no session");
  co_return std::string(id->as_string());
}

net::Task<Error> RealmAPI::Heartbeat(ContextPtr ctx, const std::string& session,
                                     const std::vector<std::string>& addresses) const {
  // Without addresses the body is empty, so the request renews the session and announces nothing
  // new.
  auto r = co_await call(ctx, "POST", "/heartbeat", session,
                         addresses.empty() ? "" : "{\"addresses\":" + jsonAddresses(addresses) + "}");
  if (!r) co_return r.error();
  if (r->status == 401) co_return ErrSessionGone();
  if (r->status != 200) co_return replyError("heartbeat", r->status, r->body);
  co_return Error();
}

net::Task<Error> RealmAPI::Deregister(ContextPtr ctx, const std::string& session) const {
  auto r = co_await call(ctx, "DELETE", "", session, "");
  if (!r) co_return r.error();
  if (r->status != 204) co_return replyError("deregister", r->status, r->body);
  co_return Error();
}

// Does not go through call, whose 20 s limit and full body read would not suit a long-lived
// stream. ctx alone bounds it, and the caller must close the returned body.
net::Task<Result<http::BodyPtr>> RealmAPI::Events(ContextPtr ctx, const std::string& session) const {
  std::string base = cfg_.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto u = http::URL::Parse(base + "/v1/" + escapePath(cfg_.RealmID) + "/events");
  if (!u) co_return Fail(u.error());
  http::Request req;
  req.Url = *u;
  req.Headers.Set("Authorization", "Bearer " + session);
  req.Headers.Set("Accept", "text/event-stream");
  auto resp = co_await cfg_.HTTP->RoundTrip(ctx, std::move(req));
  if (!resp) co_return Fail(Error::Wrap("hysteria2 realm: " + resp.error().Text(), {resp.error()}));
  if (resp->StatusCode != 200) {
    auto text = co_await resp->Body->ReadAll(64 * 1024);
    resp->Body->Close();
    if (resp->StatusCode == 401) co_return Fail(ErrSessionGone());
    co_return Fail(replyError("events", resp->StatusCode, text ? *text : ""));
  }
  co_return resp->Body;
}

// Sends the client's addresses with the hex nonce and punch key, and returns the server's
// addresses, never an empty list.
net::Task<Result<std::vector<std::string>>> RealmAPI::Connect(ContextPtr ctx, const std::vector<std::string>& addresses,
                                                              const std::string& nonce, const std::string& obfs) const {
  json::object o;
  json::array a;
  for (const auto& s : addresses) a.emplace_back(s);
  o["addresses"] = std::move(a);
  o["nonce"] = nonce;
  o["obfs"] = obfs;
  auto r = co_await call(ctx, "POST", "/connect", cfg_.Token, json::serialize(o));
  if (!r) co_return Fail(r.error());
  if (r->status != 200) co_return Fail(replyError("connect", r->status, r->body));
  json::error_code ec;
  auto v = json::parse(r->body, ec);
  auto list = ec ? std::nullopt : addressesOf(v);
  if (!list || list->empty()) co_return Fail("hysteria2 realm: connect: no server address");
  co_return *list;
}

net::Task<Error> RealmAPI::ConnectResponse(ContextPtr ctx, const std::string& session, const std::string& nonce,
                                           const std::vector<std::string>& addresses) const {
  // The nonce enters the path unescaped, so it must be plain hex; the event handler passes it only
  // after fromHex has accepted it.
  auto r = co_await call(ctx, "POST", "/connects/" + nonce, session, "{\"addresses\":" + jsonAddresses(addresses) + "}");
  if (!r) co_return r.error();
  if (r->status != 204) co_return replyError("connect response", r->status, r->body);
  co_return Error();
}

// Accepts host with port, bare host or IP, and a bracketed IPv6 literal without port. Entries that
// cannot be resolved are skipped, so the list may be empty while the result is still a success.
net::Task<Result<std::vector<AddrPort>>> RealmAPI::stunServers(ContextPtr ctx) const {
  std::vector<AddrPort> out;
  for (const auto& s : cfg_.STUNServers) {
    std::string host = s;
    uint16_t port = stun::kDefaultPort;
    if (auto hp = HostPort::Parse(s)) {
      host = hp->AddrString();
      port = hp->Port();
    } else if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
      host = s.substr(1, s.size() - 2);
    }
    if (auto ip = IP::Parse(host)) {
      out.emplace_back(*ip, port);
      continue;
    }
    if (!cfg_.Lookup) continue;
    auto ips = co_await cfg_.Lookup(ctx, host, true, true);
    if (!ips || ips->empty()) {
      log::Warnln("[Hysteria2] realm: STUN server %s: %s", s, ips ? std::string("no address") : ips.error().Text());
      continue;
    }
    // Only the first address of a name is used.
    out.emplace_back(ips->front(), port);
  }
  co_return out;
}

// Each socket is asked separately, because a NAT maps each local port on its own. The queries run
// one after another: 2 sockets and 3 silent servers take about 18 s.
net::Task<Result<std::vector<std::string>>> RealmAPI::Discover(ContextPtr ctx,
                                                               const std::vector<RealmPacketConnPtr>& socks) const {
  auto servers = co_await stunServers(ctx);
  if (!servers) co_return Fail(servers.error());
  std::vector<std::string> out;
  auto add = [&out](const std::string& a) {
    // Keeps at most 8 distinct addresses in the order found; two servers reporting the same
    // mapping add one entry.
    if (out.size() < 8 && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  Error last;
  for (const auto& s : socks) {
    for (const auto& srv : *servers) {
      auto a = co_await s->Stun(srv, 3s);
      if (a) add(a->String());
      else last = a.error();
    }
    // With no STUN server to ask, the socket's own address serves, unless it is the wildcard,
    // which a peer cannot reach.
    if (servers->empty()) {
      auto own = s->LocalAddr();
      if (own.IsIP() && !own.Addr().IsUnspecified()) add(own.String());
    }
  }
  // One address is enough for success; errors of single servers surface only when nothing was
  // found.
  if (out.empty())
    co_return Fail(last ? last : Error("hysteria2 realm: no address to announce (no STUN server answered)"));
  co_return out;
}

// Reads one server-sent event. pending carries bytes received beyond the current event, so the
// caller must pass the same string each time. None on a read error, the end of the stream or an
// oversized event.
net::Task<std::optional<RealmEvent>> NextEvent(http::Body& body, std::string& pending) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto end = pending.find("\n\n");
    if (end != std::string::npos) {
      RealmEvent ev;
      // A view into pending: ev takes copies, and block must not be used after the erase below.
      std::string_view block(pending.data(), end);
      size_t at = 0;
      // For "event: punch", a newline and "data: {}", 21 bytes in all, at goes 0, 13, 22 and the
      // loop ends. Lines with other prefixes are ignored, so a block holding only those yields an
      // event of empty kind.
      while (at <= block.size()) {
        size_t nl = block.find('\n', at);
        if (nl == std::string_view::npos) nl = block.size();
        auto line = block.substr(at, nl - at);
        if (line.rfind("event:", 0) == 0) {
          line.remove_prefix(6);
          if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
          ev.kind = std::string(line);
        } else if (line.rfind("data:", 0) == 0) {
          line.remove_prefix(5);
          if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
          // Several data lines form one text joined by newlines: "a" and "b" become "a\nb".
          if (!ev.data.empty()) ev.data += '\n';
          ev.data += line;
        }
        at = nl + 1;
      }
      pending.erase(0, end + 2);
      co_return ev;
    }
    // An event is small; a stream that never ends one is not a realm server.
    if (pending.size() > 64 * 1024) co_return std::nullopt;
    auto n = co_await body.Read(buf);
    if (!n || *n == 0) co_return std::nullopt;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The server peer.

std::shared_ptr<RealmServerPeer> RealmServerPeer::Start(RealmConfig cfg, std::vector<RealmPacketConnPtr> sockets) {
  auto p = std::shared_ptr<RealmServerPeer>(new RealmServerPeer(std::move(cfg), std::move(sockets)));
  // Set before the task is spawned, since run reads ctx_ at its start.
  std::tie(p->ctx_, p->cancel_) = Context::WithCancel(Context::Background());
  runtime::Spawn(run(p));
  return p;
}

RealmServerPeer::~RealmServerPeer() { Close(); }

void RealmServerPeer::Close() {
  if (cancel_) cancel_();
}

net::Task<void> RealmServerPeer::run(std::shared_ptr<RealmServerPeer> self) {
  // The task holds only the context and what it needs; the peer going away cancels it.
  std::weak_ptr<RealmServerPeer> weak = self;
  ContextPtr ctx = self->ctx_;
  self.reset();
  auto backoff = std::chrono::nanoseconds(1s);
  while (!ctx->Done()) {
    // The strong reference lasts for one round of discovery, registration and serving.
    auto p = weak.lock();
    if (!p) co_return;
    auto addrs = co_await p->api_.Discover(ctx, p->sockets_);
    std::string quoted = Quote(p->api_.Config().RealmID);
    if (!addrs) {
      if (!ctx->Done()) log::Warnln("[Hysteria2] realm %s: %s", quoted, addrs.error().Text());
    } else {
      auto session = co_await p->api_.Register(ctx, *addrs);
      if (!session) {
        if (!ctx->Done()) log::Warnln("[Hysteria2] realm %s: %s", quoted, session.error().Text());
      } else {
        log::Infoln("[Hysteria2] realm %s registered with %d addresses", quoted, int64_t(addrs->size()));
        // A successful registration resets the wait, so a session that ends later is replaced
        // after about 1 s.
        backoff = 1s;
        auto [sctx, scancel] = Context::WithCancel(ctx);
        co_await p->serveSession(sctx, *session, *addrs);
        scancel();
        // Gone or closing: give the name back so a new registration is not refused as taken.
        auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 5s);
        // dctx derives from Background because after Close ctx is already cancelled and would stop
        // this request too.
        if (auto e = co_await p->api_.Deregister(dctx, *session); e && !e.Is(RealmAPI::ErrSessionGone()))
          log::Debugln("[Hysteria2] realm %s: %s", quoted, e.Text());
        dcancel();
      }
    }
    // Released before the wait so that the backoff does not keep the peer alive.
    p.reset();
    if (ctx->Done()) co_return;
    // Wrapped in WithContext so that a cancelled ctx ends the wait early.
    co_await WithContext(
        [](std::chrono::nanoseconds d) -> net::Task<Result<>> {
          co_await Sleep(d);
          co_return Result<>{};
        }(backoff),
        ctx);
    // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 30s);
  }
}

// Serves one session until the event stream ends or ctx is cancelled; run then deregisters and
// starts over.
net::Task<void> RealmServerPeer::serveSession(ContextPtr ctx, std::string session, std::vector<std::string> addrs) {
  // Shared with the heartbeat task, which replaces the list, and the punch tasks, which announce
  // it; these tasks are detached and may outlast this coroutine.
  auto addresses = std::make_shared<std::vector<std::string>>(std::move(addrs));
  auto self = shared_from_this();
  // Renewals, with the addresses learnt again each time; a lost session ends the event stream too.
  auto [hctx, hcancel] = Context::WithCancel(ctx);
  runtime::Spawn([](std::shared_ptr<RealmServerPeer> self, ContextPtr ctx, ContextPtr streamCtx, std::string session,
                    std::shared_ptr<std::vector<std::string>> addresses) -> net::Task<void> {
    std::weak_ptr<RealmServerPeer> weak = self;
    const auto every = self->api_.Config().HeartbeatInterval;
    self.reset();
    for (;;) {
      auto slept = co_await WithContext(
          [](std::chrono::nanoseconds d) -> net::Task<Result<>> {
            co_await Sleep(d);
            co_return Result<>{};
          }(every),
          ctx);
      if (!slept) co_return;
      auto p = weak.lock();
      if (!p) co_return;
      std::vector<std::string> now;
      // When discovery fails, now stays empty: the heartbeat still goes out, and the previous
      // addresses remain in use.
      if (auto fresh = co_await p->api_.Discover(ctx, p->sockets_)) now = *fresh;
      auto e = co_await p->api_.Heartbeat(ctx, session, now);
      if (e.Is(RealmAPI::ErrSessionGone())) {
        // streamCtx is the parent of this task's own context, so the wait for events ends as well
        // and run can register again.
        streamCtx->Cancel(e);
        co_return;
      }
      // Any other failure is only logged; the next interval tries again.
      if (e) log::Debugln("[Hysteria2] realm %s: %s", Quote(p->api_.Config().RealmID), e.Text());
      if (!now.empty()) *addresses = now;
    }
  }(self, hctx, ctx, session, addresses));

  auto body = co_await api_.Events(ctx, session);
  if (!body) {
    if (!ctx->Done()) log::Warnln("[Hysteria2] realm %s: %s", Quote(api_.Config().RealmID), body.error().Text());
    hcancel();
    co_return;
  }
  std::string pending;
  for (;;) {
    auto ev = co_await WithContext(
        [](http::BodyPtr b, std::string& pending) -> net::Task<Result<std::optional<RealmEvent>>> {
          co_return co_await NextEvent(*b, pending);
        }(*body, pending),
        ctx);
    if (!ev || !*ev) break;
    // Other kinds, including the empty kind of a block without an event line, are passed over.
    if ((*ev)->kind != "punch") continue;
    // Detached because the handler stays for over 5 s, and further clients must not wait for it.
    runtime::Spawn(
        [](std::shared_ptr<RealmServerPeer> self, ContextPtr ctx, std::string session, std::string data,
           std::shared_ptr<std::vector<std::string>> addresses) -> net::Task<void> {
          json::error_code ec;
          auto v = json::parse(data, ec);
          auto peer = ec ? std::nullopt : addressesOf(v);
          const json::object* o = ec ? nullptr : v.if_object();
          const json::value* n = o ? o->if_contains("nonce") : nullptr;
          const json::value* k = o ? o->if_contains("obfs") : nullptr;
          if (!peer || !n || !k || !n->is_string() || !k->is_string()) co_return;
          const std::string nonceHex(n->as_string());
          auto nonce = fromHex(nonceHex);
          auto key = fromHex(std::string_view(k->as_string()));
          // The sizes match what RealmConnect generates: a 16-byte nonce and a 32-byte key. An
          // event that fails these checks is dropped without a response.
          if (!nonce || nonce->size() != 16 || !key || key->size() != 32) co_return;
          auto to = parseAddresses(*peer);
          for (const auto& s : self->sockets_) {
            // Comes before the response, since the client may punch as soon as it learns the
            // addresses.
            s->Expect(*nonce, *key);
            // The burst opens the NAT from each socket towards the client while the response is
            // still on its way.
            runtime::Spawn(punchBurst(s, *nonce, *key, to));
          }
          auto e = co_await self->api_.ConnectResponse(ctx, session, nonceHex, *addresses);
          if (e) log::Debugln("[Hysteria2] realm %s: %s", Quote(self->api_.Config().RealmID), e.Text());
          else self->answered_.fetch_add(1);
          // The client's punches stay out of QUIC while they may still arrive.
          co_await Sleep(5s);
          for (const auto& s : self->sockets_) s->Forget(*nonce);
        }(self, ctx, session, std::move((*ev)->data), addresses));
  }
  (*body)->Close();
  // Stops the renewals before run gives the session back.
  hcancel();
}

// The client peer.

net::Task<Result<RealmMeeting>> RealmConnect(ContextPtr ctx, const RealmAPI& api, net::PacketConnPtr raw) {
  auto sock = RealmPacketConn::New(std::move(raw));
  // Every failure from here on closes the socket, which this function took over from the caller.
  auto fail = [&sock](Error e) -> Result<RealmMeeting> {
    sock->Close();
    return Fail(std::move(e));
  };
  const std::vector<RealmPacketConnPtr> socks{sock};
  // Must use the socket that will carry QUIC, as the discovered mapping belongs to it alone.
  auto mine = co_await api.Discover(ctx, socks);
  if (!mine) co_return fail(mine.error());
  const Bytes nonce = randomBytes(16), key = randomBytes(32);
  // Expected before Connect, because the server can start punching before the reply to that call
  // arrives.
  sock->Expect(nonce, key);
  const std::string nonceHex = toHex(nonce), keyHex = toHex(key);
  auto theirs = co_await api.Connect(ctx, *mine, nonceHex, keyHex);
  if (!theirs) co_return fail(theirs.error());
  auto to = parseAddresses(*theirs);
  if (to.empty()) co_return fail(Error("hysteria2 realm: connect: no usable server address"));
  // Runs in the background while WaitPunch listens; its last round, at about 1.5 s, falls within
  // the 3 s wait.
  runtime::Spawn(punchBurst(sock, nonce, key, to));
  // The address a punch came from is one the server's NAT lets through; without one, the first listed.
  auto seen = co_await sock->WaitPunch(nonce, 3s);
  RealmMeeting m{sock, seen ? *seen : to.front()};
  // Late punches stay out of QUIC for a while.
  runtime::Spawn([](std::weak_ptr<RealmPacketConn> weak, Bytes nonce) -> net::Task<void> {
    co_await Sleep(5s);
    // The weak pointer keeps this timer from holding the socket open after the caller has dropped
    // it.
    if (auto s = weak.lock()) s->Forget(nonce);
  }(sock, nonce));
  co_return m;
}

}  // namespace korvel::hysteria2
