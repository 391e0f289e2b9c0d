/*
 * Serves an HTTP rendezvous where one peer registers a named realm and others ask to be connected
 * to it. Registering yields a session token; the peer then keeps an event stream open, and a
 * connect request queues a "punch" event there and waits for the peer's answer, posted under the
 * same nonce. The state sits in one server object whose mutex is released before each wait or
 * reply. Sessions live 60 seconds from the last heartbeat, and ExpireLoop removes stale ones.
 * Listener opens the sockets, with or without TLS, and runs that loop until Close.
 */
#include "korvel/listener/hysteria2_realm/realm.h"

#include <re2/re2.h>
#include <sodium.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"

namespace korvel::listener::hysteria2_realm {

namespace json = boost::json;
namespace http = ::korvel::http;
using namespace std::chrono_literals;

namespace {

// In seconds; also sent to the peer as "ttl", so it must send a heartbeat within this time.
constexpr int kTTL = 60;
constexpr size_t kMaxAddresses = 8, kMaxEvents = 16, kMaxPending = 16, kMaxBody = 4096;
constexpr auto kConnectWait = 10s;

// One server-sent event. The data goes out as a single "data:" line, so it must hold no raw line
// break; serialized JSON has none.
struct sessionEvent {
  std::string kind;
  std::string data;  // JSON text
};

using AddressList = std::vector<std::string>;

// Shared by the server's maps and by requests in progress, so it can outlive its removal; closed
// tells such a holder that it is over. The id, realmID and clientIP are set before the session
// enters the maps and stay fixed, while addresses, expires, closed and pending are touched only
// under the server's mutex.
struct session {
  std::string id, realmID;
  AddressList addresses;
  std::chrono::system_clock::time_point expires;
  Chan<sessionEvent> events{kMaxEvents};
  bool closed = false;
  std::string clientIP;
  std::map<std::string, Chan<AddressList>> pending;
};
using sessionPtr = std::shared_ptr<session>;

std::string hexToken() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

std::string digestOf(std::string_view t) {
  uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Equal in time that depends on neither text.
bool sameToken(std::string_view a, std::string_view b) {
  // Both digests are 32 bytes whatever the tokens' lengths, which the fixed-size comparison needs.
  auto da = digestOf(a), db = digestOf(b);
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

json::array toJSON(const AddressList& l) {
  json::array a;
  for (const auto& s : l) a.emplace_back(s);
  return a;
}

// Unmap brings an IPv4 address written in IPv6-mapped form to plain IPv4, so that one client is
// not counted under two texts.
std::string ipText(std::string_view host) {
  auto ip = IP::Parse(host);
  if (!ip) return std::string(host);
  return ip->Unmap().String();
}

// An empty Error means the list is good: 1 to 8 entries, each of which parses as an address with a
// port.
Error checkAddresses(const AddressList& l) {
  if (l.empty()) return Error("at least one address required");
  if (l.size() > kMaxAddresses) return Errorf("too many addresses (max %d)", int64_t(kMaxAddresses));
  for (const auto& a : l)
    if (!AddrPort::Parse(a)) return Errorf("invalid address: %s", a);
  return {};
}

// n counts characters, so 32 stands for 16 bytes. Both letter cases pass and the text is not
// normalized, so an answer must repeat a nonce in the same case to be found.
Error checkHex(std::string_view field, const std::string& v, size_t n) {
  if (v.size() != n) return Errorf("%s must be %d hex characters", field, int64_t(n));
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Errorf("%s must be valid hex", field);
  return {};
}

// The string list under key, or none when the member is absent; an error when it is not a list of strings.
Result<std::optional<AddressList>> listMember(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return std::optional<AddressList>();
  // JSON null is not an array and fails here; only a missing member gives none.
  if (!v->is_array()) return Fail("invalid json");
  AddressList out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Fail("invalid json");
    out.emplace_back(e.as_string());
  }
  return std::optional(std::move(out));
}

Result<std::optional<std::string>> stringMember(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail("invalid json");
  return std::optional(std::string(v->as_string()));
}

}  // namespace

// The match is exact, case included: "bearer x" gives an empty text, which both token checks
// refuse.
std::string bearerToken(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (authorization.substr(0, prefix.size()) != prefix) return "";
  return std::string(authorization.substr(prefix.size()));
}

std::string quoteName(std::string_view name) { return Quote(name); }

// Wait gives true when the time has passed and false when the context ended first; ExpireLoop and
// the connect route depend on that difference.
Clock Clock::System() {
  return {[] { return std::chrono::system_clock::now(); },
          [](ContextPtr ctx, std::chrono::nanoseconds d) -> net::Task<bool> {
            auto r = co_await FirstOf(Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)),
                                      ctx->Wait());
            co_return r.index() == 0;
          }};
}

// The state behind API. The mutex guards the three maps and the changing fields of the sessions;
// the settings are filled in by API::New and only read afterwards. Each session in realms is also
// in sessions and counted once in ipCounts, so registering and removeLocked must change all three
// together.
struct server {
  std::mutex mu;
  std::map<std::string, sessionPtr> realms;
  // Keyed by the token's digest: a lookup's time says nothing about the tokens.
  std::map<std::string, sessionPtr> sessions;
  std::map<std::string, int64_t> ipCounts;
  std::string realmToken;
  int64_t maxRealms = 0, maxRealmsPerIP = 0;
  std::string proxyHeader;
  std::unique_ptr<RE2> realmIDPattern;
  Clock clock;

  // The caller holds mu. The closed flag lets a second call return at once, so the sweep and a
  // DELETE that meet on one session lower the IP's count only once.
  void removeLocked(const sessionPtr& s) {
    if (s->closed) return;
    s->closed = true;
    s->events.Close();
    auto r = realms.find(s->realmID);
    if (r != realms.end() && r->second == s) realms.erase(r);
    if (auto c = ipCounts.find(s->clientIP); c != ipCounts.end() && --c->second <= 0) ipCounts.erase(c);
    sessions.erase(digestOf(s->id));
    // Wakes the connect requests still waiting, which then answer 404 instead of running into
    // their timeout.
    for (auto& [nonce, q] : s->pending) q.Close();
    s->pending.clear();
  }

  // The caller holds mu. A session past its time is dead at once, even before the sweep has
  // removed it.
  bool live(const sessionPtr& s) const { return !s->closed && clock.Now() < s->expires; }

  // The live session of this token for this realm, or none.
  sessionPtr sessionOf(const std::string& token, const std::string& realm) {
    if (token.empty()) return nullptr;
    std::lock_guard lk(mu);
    auto it = sessions.find(digestOf(token));
    if (it == sessions.end()) return nullptr;
    return it->second->realmID == realm && live(it->second) ? it->second : nullptr;
  }

  // The address used for logs and the per-IP limit. With a proxy header configured, the first
  // entry of its comma-separated list counts, without spaces, port or brackets; if the header is
  // absent or that entry is no IP, the connection's own address is used.
  std::string clientIP(const http::ServerRequest& r) const {
    if (!proxyHeader.empty() && r.Headers.Has(proxyHeader)) {
      std::string v = r.Headers.Get(proxyHeader);
      v = v.substr(0, v.find(','));
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      while (!v.empty() && v.back() == ' ') v.pop_back();
      std::string host = v;
      if (auto hp = HostPort::Parse(v)) host = hp->AddrString();
      if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (auto ip = IP::Parse(host)) return ip->Unmap().String();
    }
    return ipText(r.RemoteAddr.AddrString());
  }
};

namespace {

// Takes its arguments by reference, so the caller must await it in the same expression that makes
// them. The length is taken after the line break is added.
net::Task<void> writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
  std::string body = json::serialize(v) + "\n";
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  co_await w.Write(std::as_bytes(std::span(body)));
}

net::Task<void> writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  json::object o;
  o["error"] = code;
  o["message"] = message;
  co_await writeJSON(w, status, o);
}

// The body, or none when it is over the limit or cannot be read.
net::Task<std::optional<std::string>> readBody(http::ServerRequest& r) {
  std::string out;
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto n = co_await r.Body->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return out;
      co_return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    // 4096 bytes pass and 4097 do not; the check after each read of up to 1024 bytes keeps the
    // text at 5120 at most.
    if (out.size() > kMaxBody) co_return std::nullopt;
  }
}

// The body as a JSON object; none for anything else.
net::Task<std::optional<json::object>> readObject(http::ServerRequest& r, bool optional, bool& empty) {
  auto body = co_await readBody(r);
  empty = false;
  if (!body) co_return std::nullopt;
  if (body->empty() && optional) {
    empty = true;
    co_return json::object();
  }
  boost::system::error_code ec;
  auto v = json::parse(*body, ec);
  if (ec || !v.is_object()) co_return std::nullopt;
  co_return v.as_object();
}

void logLine(std::string_view outcome, const std::string& realm, const std::string& ip, int64_t addrs = -1) {
  if (addrs >= 0)
    log::Debugln("[RealmServer] %s realm=%s ip=%s addresses=%d", outcome, quoteName(realm), ip, addrs);
  else
    log::Debugln("[RealmServer] %s realm=%s ip=%s", outcome, quoteName(realm), ip);
}

}  // namespace

Result<std::shared_ptr<API>> API::New(const config::Hysteria2RealmServer& cfg, Clock clock) {
  if (sodium_init() < 0) return Fail("realm: no random source");
  auto s = std::make_shared<server>();
  RE2::Options ro;
  ro.set_log_errors(false);
  s->realmIDPattern = std::make_unique<RE2>(cfg.RealmNamePattern, ro);
  if (!s->realmIDPattern->ok())
    return Fail(Errorf("invalid realm name pattern %q: %v", cfg.RealmNamePattern, s->realmIDPattern->error()));
  s->realmToken = cfg.Token;
  s->maxRealms = cfg.MaxRealms;
  s->maxRealmsPerIP = cfg.MaxRealmsPerIP;
  s->proxyHeader = cfg.TrustedProxyHeader;
  s->clock = std::move(clock);
  auto a = std::make_shared<API>();
  a->s_ = std::move(s);
  return a;
}

API::~API() = default;

void API::ExpireNow() {
  auto& s = *s_;
  std::lock_guard lk(s.mu);
  auto now = s.clock.Now();
  // Collected first, because removeLocked erases from the map this loop walks.
  std::vector<sessionPtr> expired;
  for (auto& [id, ss] : s.sessions)
    if (ss->expires < now) expired.push_back(ss);
  for (auto& ss : expired) {
    if (ss->closed || !(ss->expires < now)) continue;
    logLine("expired", ss->realmID, ss->clientIP);
    s.removeLocked(ss);
  }
}

net::Task<void> API::ExpireLoop(ContextPtr ctx) {
  auto self = s_;
  for (;;) {
    if (!co_await self->clock.Wait(ctx, 1s)) co_return;
    ExpireNow();
  }
}

// Checks go from the outside in: unknown path 404, wrong method 405, bad realm name 400, then the
// route's own token and body checks. Registering and connecting need the realm token, the other
// routes the session token handed out by registering. No reply is written while the mutex is held.
net::Task<void> API::Serve(http::ResponseWriter& w, http::ServerRequest& r) {
  auto s = s_;
  // Routes: /v1/{id}, /v1/{id}/events, /v1/{id}/heartbeat, /v1/{id}/connect, /v1/{id}/connects/{nonce}.
  std::string_view p = r.Path;
  std::vector<std::string_view> parts;
  if (p.substr(0, 4) == "/v1/") {
    p.remove_prefix(4);
    // Splits at each slash: "/v1/home/connects/ab" gives home, connects, ab. A trailing slash adds
    // an empty part, so "/v1/home/" has two parts, fits no route and gets 404.
    while (true) {
      auto slash = p.find('/');
      parts.push_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
  }
  enum class route { none, realm, events, heartbeat, connect, connectResponse } rt = route::none;
  if (!parts.empty() && !parts[0].empty()) {
    if (parts.size() == 1) rt = route::realm;
    else if (parts.size() == 2 && parts[1] == "events") rt = route::events;
    else if (parts.size() == 2 && parts[1] == "heartbeat") rt = route::heartbeat;
    else if (parts.size() == 2 && parts[1] == "connect") rt = route::connect;
    else if (parts.size() == 3 && parts[1] == "connects" && !parts[2].empty()) rt = route::connectResponse;
  }
  if (rt == route::none) {
    co_await writeError(w, 404, "not_found", "unknown path");
    co_return;
  }
  const std::string& m = r.Method;
  bool allowed = (rt == route::realm && (m == "POST" || m == "DELETE")) || (rt == route::events && m == "GET") ||
                 ((rt == route::heartbeat || rt == route::connect || rt == route::connectResponse) && m == "POST");
  if (!allowed) {
    co_await writeError(w, 405, "bad_request", "method not allowed");
    co_return;
  }
  const std::string realm(parts[0]);
  const std::string ip = s->clientIP(r);
  // PartialMatch accepts a match anywhere in the name, so a pattern meant for the whole name needs
  // its own ^ and $.
  if (!RE2::PartialMatch(realm, *s->realmIDPattern)) {
    logLine("invalid realm name", realm, ip);
    co_await writeError(w, 400, "bad_request", "invalid realm name");
    co_return;
  }
  const std::string token = bearerToken(r.Headers.Get("Authorization"));
  // With no realm token configured nobody passes, so registering and connecting are both refused.
  auto realmTokenOk = [&] { return !s->realmToken.empty() && sameToken(token, s->realmToken); };

  if (rt == route::realm && m == "POST") {
    if (!realmTokenOk()) {
      logLine("register refused: invalid realm token", realm, ip);
      co_await writeError(w, 401, "invalid_token", "invalid realm token");
      co_return;
    }
    bool empty = false;
    auto body = co_await readObject(r, false, empty);
    std::optional<AddressList> addrs;
    if (body) {
      auto l = listMember(*body, "addresses");
      // A missing member becomes an empty list, so it is refused as "at least one address
      // required" and not as invalid JSON.
      if (l) addrs = l->value_or(AddressList());
    }
    if (!addrs) {
      co_await writeError(w, 400, "bad_request", "invalid json");
      co_return;
    }
    if (auto e = checkAddresses(*addrs)) {
      co_await writeError(w, 400, "bad_request", e.Text());
      co_return;
    }
    sessionPtr ss;
    int status = 200;
    std::string code, msg;
    {
      // One lock covers the limit checks and the insertion, so two requests cannot both take the
      // last place or the same name.
      std::lock_guard lk(s->mu);
      // An expired realm counts as taken until the sweep, which runs every second, has removed it.
      if (s->realms.count(realm)) {
        status = 409, code = "realm_taken", msg = "realm already registered";
      } else if (s->maxRealms > 0 && int64_t(s->realms.size()) >= s->maxRealms) {
        status = 429, code = "realm_limit_reached", msg = "global realm limit reached";
      } else if (s->maxRealmsPerIP > 0 && s->ipCounts[ip] >= s->maxRealmsPerIP) {
        status = 429, code = "ip_limit_reached", msg = "per-ip realm limit reached";
      } else {
        ss = std::make_shared<session>();
        // This id is the session token itself. The client gets it in the reply, while the sessions
        // map is keyed by its digest.
        ss->id = hexToken();
        ss->realmID = realm;
        ss->addresses = *addrs;
        ss->expires = s->clock.Now() + std::chrono::seconds(kTTL);
        ss->clientIP = ip;
        s->realms[realm] = ss;
        s->sessions[digestOf(ss->id)] = ss;
        ++s->ipCounts[ip];
      }
      if (auto c = s->ipCounts.find(ip); c != s->ipCounts.end() && c->second == 0) s->ipCounts.erase(c);
    }
    if (!ss) {
      logLine("register refused: " + msg, realm, ip, int64_t(addrs->size()));
      co_await writeError(w, status, code, msg);
      co_return;
    }
    logLine("registered", realm, ip, int64_t(addrs->size()));
    json::object o;
    o["session_id"] = ss->id;
    o["ttl"] = kTTL;
    co_await writeJSON(w, 200, o);
    co_return;
  }

  if (rt == route::connect) {
    if (!realmTokenOk()) {
      logLine("connect refused: invalid realm token", realm, ip);
      co_await writeError(w, 401, "invalid_token", "invalid realm token");
      co_return;
    }
    bool empty = false;
    auto body = co_await readObject(r, false, empty);
    std::optional<AddressList> addrs;
    std::optional<std::string> nonce, obfs;
    bool ok = bool(body);
    if (ok) {
      auto l = listMember(*body, "addresses");
      auto n = stringMember(*body, "nonce");
      auto o = stringMember(*body, "obfs");
      ok = l && n && o;
      if (ok) {
        addrs = l->value_or(AddressList());
        nonce = n->value_or("");
        obfs = o->value_or("");
      }
    }
    if (!ok) {
      co_await writeError(w, 400, "bad_request", "invalid json");
      co_return;
    }
    Error bad = checkAddresses(*addrs);
    if (!bad) bad = checkHex("nonce", *nonce, 32);
    if (!bad) bad = checkHex("obfs", *obfs, 64);
    if (bad) {
      co_await writeError(w, 400, "bad_request", bad.Text());
      co_return;
    }
    sessionPtr ss;
    AddressList stored;
    // Room for one answer, so the peer's request can deliver it without waiting while it holds the
    // lock.
    Chan<AddressList> answer{1};
    int status = 0;
    std::string code, msg;
    {
      std::lock_guard lk(s->mu);
      auto it = s->realms.find(realm);
      if (it == s->realms.end() || !s->live(it->second)) {
        status = 404, code = "realm_not_found", msg = "realm not registered";
      } else {
        ss = it->second;
        stored = ss->addresses;
        // A second attempt with a nonce still in use is refused, since both would wait under one
        // key.
        if (ss->closed || ss->pending.size() >= kMaxPending || ss->pending.count(*nonce)) {
          status = 503, code = "rate_limited", msg = "too many in-flight connect attempts";
        } else {
          ss->pending.emplace(*nonce, answer);
          json::object ev;
          ev["addresses"] = toJSON(*addrs);
          ev["nonce"] = *nonce;
          ev["obfs"] = *obfs;
          // The attempt is entered before the event is sent and taken back if the queue is full,
          // so no waiter stays for an event the peer cannot see.
          if (!ss->events.TrySend(sessionEvent{"punch", json::serialize(ev)})) {
            ss->pending.erase(*nonce);
            status = 503, code = "rate_limited", msg = "server event buffer full";
          }
        }
      }
    }
    if (status) {
      logLine("connect refused: " + msg, realm, ip, int64_t(addrs->size()));
      co_await writeError(w, status, code, msg);
      co_return;
    }
    logLine("punch queued", realm, ip, int64_t(addrs->size()));
    // The first of: the server peer's answer (or the session's end), 10 s, the client going away.
    auto waitFor = [](Chan<AddressList> answer, ContextPtr done, Clock clock)
        -> net::Task<std::variant<std::optional<AddressList>, int>> {
      // Index 0 carries the answer, or none when the session closed the channel; otherwise 1 is
      // the timeout and 2 the client leaving.
      auto r = co_await FirstOf(answer.Recv(), clock.Wait(done, kConnectWait));
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::get<1>(r) ? 1 : 2;
    };
    auto got = co_await waitFor(answer, r.Done, s->clock);
    bool ended = false;
    {
      std::lock_guard lk(s->mu);
      // A timed-out attempt must give its place back, or 16 of them would block the realm. An
      // answered one was already removed by the connects route.
      auto it = ss->pending.find(*nonce);
      if (it != ss->pending.end()) ss->pending.erase(it);
      ended = ss->closed;
    }
    if (got.index() == 1 && std::get<1>(got) == 2) {
      logLine("connect abandoned by the client", realm, ip);
      co_return;
    }
    if (got.index() == 0) {
      auto& v = std::get<0>(got);
      if (!v) {
        logLine("connect failed: session ended", realm, ip);
        co_await writeError(w, 404, "realm_not_found", "realm not registered");
        co_return;
      }
      if (!v->empty()) stored = *v;
    } else if (ended) {
      // Timed out, and the session was removed meanwhile, so the stored addresses no longer stand
      // for anything.
      co_await writeError(w, 404, "realm_not_found", "realm not registered");
      co_return;
    }
    // A plain timeout also ends here, with status 200 and the addresses registered when the event
    // was queued.
    logLine("connect answered", realm, ip, int64_t(stored.size()));
    json::object o;
    o["addresses"] = toJSON(stored);
    o["nonce"] = *nonce;
    o["obfs"] = *obfs;
    co_await writeJSON(w, 200, o);
    co_return;
  }

  if (rt == route::connectResponse) {
    const std::string nonce(parts[2]);
    if (auto e = checkHex("nonce", nonce, 32)) {
      co_await writeError(w, 400, "bad_request", e.Text());
      co_return;
    }
  }
  // Every other route needs the session.
  auto ss = s->sessionOf(token, realm);
  // The lock is free again after sessionOf, so the session may be closed at any point from here;
  // the routes that change it look again under the lock.
  if (!ss) {
    logLine("refused: invalid session token", realm, ip);
    co_await writeError(w, 401, "invalid_token", "invalid session token");
    co_return;
  }

  if (rt == route::realm) {  // DELETE
    {
      std::lock_guard lk(s->mu);
      s->removeLocked(ss);
    }
    logLine("deregistered", realm, ip);
    w.WriteHeader(204);
    co_await w.Flush();
    co_return;
  }

  if (rt == route::heartbeat) {
    bool empty = false;
    auto body = co_await readObject(r, true, empty);
    std::optional<AddressList> addrs;
    bool ok = bool(body);
    if (ok && !empty) {
      auto l = listMember(*body, "addresses");
      ok = bool(l);
      // An absent member leaves addrs unset and keeps the stored addresses; an empty list is set
      // and then refused.
      if (ok) addrs = *l;
    }
    if (!ok) {
      co_await writeError(w, 400, "bad_request", "invalid json");
      co_return;
    }
    if (addrs) {
      if (auto e = checkAddresses(*addrs)) {
        co_await writeError(w, 400, "bad_request", e.Text());
        co_return;
      }
    }
    {
      std::lock_guard lk(s->mu);
      if (ss->closed) ok = false;
      else {
        // Counts from now: a heartbeat at second 50 moves the end from 60 to 110.
        ss->expires = s->clock.Now() + std::chrono::seconds(kTTL);
        if (addrs) ss->addresses = *addrs;
      }
    }
    if (!ok) {
      co_await writeError(w, 401, "invalid_token", "invalid session token");
      co_return;
    }
    json::object ack;
    ack["ttl"] = kTTL;
    // The result is ignored: if the queue is full the event is lost, but the HTTP reply carries
    // the same ttl.
    ss->events.TrySend(sessionEvent{"heartbeat_ack", json::serialize(ack)});
    logLine("heartbeat", realm, ip, addrs ? int64_t(addrs->size()) : -1);
    co_await writeJSON(w, 200, ack);
    co_return;
  }

  if (rt == route::connectResponse) {
    const std::string nonce(parts[2]);
    bool empty = false;
    auto body = co_await readObject(r, false, empty);
    std::optional<AddressList> addrs;
    if (body) {
      auto l = listMember(*body, "addresses");
      if (l) addrs = l->value_or(AddressList());
    }
    if (!addrs) {
      co_await writeError(w, 400, "bad_request", "invalid json");
      co_return;
    }
    if (auto e = checkAddresses(*addrs)) {
      co_await writeError(w, 400, "bad_request", e.Text());
      co_return;
    }
    bool delivered = false;
    {
      std::lock_guard lk(s->mu);
      auto it = ss->pending.find(nonce);
      if (s->live(ss) && it != ss->pending.end()) {
        // Erasing the entry under the same lock makes this the only answer: a second one for the
        // nonce finds nothing and gets 404.
        it->second.TrySend(*addrs);
        ss->pending.erase(it);
        delivered = true;
      }
    }
    if (!delivered) {
      logLine("connect response refused: no pending attempt", realm, ip);
      co_await writeError(w, 404, "attempt_not_found", "no pending attempt for nonce");
      co_return;
    }
    logLine("connect response", realm, ip, int64_t(addrs->size()));
    w.WriteHeader(204);
    co_await w.Flush();
    co_return;
  }

  // The event stream.
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  co_await w.Flush();
  logLine("event stream opened", realm, ip);
  for (;;) {
    auto ev = co_await FirstOf(ss->events.Recv(), r.Done->Wait());
    if (ev.index() == 1) break;
    auto& e = std::get<0>(ev);
    if (!e) break;
    std::string text = "event: " + e->kind + "\ndata: " + e->data + "\n\n";
    auto wr = co_await w.Write(std::as_bytes(std::span(text)));
    if (!wr) break;
    if (co_await w.Flush()) break;
  }
  // Leaving the stream does not end the session: events queue up, to 16, until a new stream or the
  // expiry.
  logLine("event stream closed", realm, ip);
}

// All sockets are opened before Start, so a failure on a later address closes the earlier ones
// before any connection is served.
Result<std::shared_ptr<Listener>> Listener::New(const config::Hysteria2RealmServer& cfg, Clock clock) {
  auto api = API::New(cfg, clock);
  if (!api) return Fail(api.error());
  auto l = std::make_shared<Listener>();
  l->config_ = cfg;
  l->api_ = *api;

  TLSServerConfig tls;
  tls.Time = [] { return ntp::Now(); };
  // TLS needs both texts; with only one of them the sockets serve plain HTTP.
  const bool certificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (certificate) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return Fail(loader.error());
    tls.Certificate = std::move(*loader);
  }
  if (auto e = SetClientAuth(tls, cfg.ClientAuthType, cfg.ClientAuthCert)) return Fail(e);
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    auto sock = inbound::ListenContext(Context::Background(), "tcp", addr);
    if (!sock) {
      l->Close();
      return Fail(sock.error());
    }
    net::ListenerPtr s = *sock;
    if (certificate) {
      auto t = cfg.EchKey.empty() ? NewTLSListener(s, tls) : NewEngineTLSListener(s, tls, cfg.EchKey);
      if (!t) {
        // Not yet in sockets_, so l->Close() would miss it.
        s->Close();
        l->Close();
        return Fail(t.error());
      }
      s = *t;
    } else if (auto a = s->Addr(); a.IsValid() && !a.Addr().IsLoopback()) {
      log::Warnln("[RealmServer] serving plain HTTP at %s: realm and session tokens travel in clear", a.String());
    }
    l->sockets_.Add(s);
  }
  // The callback holds the API and not the Listener, which would otherwise keep itself alive
  // through its own sockets_ and never reach its destructor.
  auto api2 = l->api_;
  l->sockets_.Start([api2](net::ConnPtr c) {
    http::ServerOptions so;
    so.IdleTimeout = 10s;
    so.MaxHeaderBytes = 16384;
    http::Handler h = [api2](http::ResponseWriter& w, http::ServerRequest& r) { return api2->Serve(w, r); };
    runtime::Spawn(http::ServeConn(std::move(c), std::move(h), so));
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  l->cancel_ = cancel;
  runtime::Spawn(l->api_->ExpireLoop(ctx));
  return l;
}

Listener::~Listener() { Close(); }

Error Listener::Close() {
  // Only the first call acts, so the destructor may follow an explicit Close.
  if (closed_.exchange(true)) return {};
  auto e = sockets_.Close();
  // Empty when New failed before the loop was started.
  if (cancel_) cancel_();
  return e;
}

}  // namespace korvel::listener::hysteria2_realm
