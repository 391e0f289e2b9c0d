/*
 * Sorts accepted connections into tunnel requests, which are served or refused, and other traffic,
 * which goes back to the caller with the bytes read so far in front. HandleConn reads four bytes,
 * then the head, settles the mode and leaves stream and poll requests to routeSessionRequest,
 * which verifies them and picks the action. sessionAuthorize stores one end of a pipe in sessions_
 * under a new token and hands the other end to the caller; later requests reach the pipe by that
 * token. mu_ guards sessions_, and pipes are closed after it is released, as a close callback
 * locks it again.
 */
#include "korvel/transport/sudoku/obfs/httpmask/server.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "korvel/transport/sudoku/obfs/httpmask/stream.h"

namespace korvel::sudoku::httpmask {

namespace {

std::string_view trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A request target as a request URI: an absolute path or an absolute URI.
struct requestURI {
  std::string path;
  std::map<std::string, std::string> first;  // the first value of each query parameter
};
// A leading slash selects the origin form, anything else must parse as an absolute URI; nullopt
// means the parser refused it.
std::optional<requestURI> parseRequestURI(std::string_view target) {
  requestURI out;
  auto take = [&](auto&& u) {
    out.path = std::string(u.path());
    for (auto p : u.params()) {
      std::string k(p.key);
      // A key without a value is stored as an empty string, which queryFirst also gives for a
      // missing key, so callers treat "?token" like no token at all.
      if (!out.first.count(k)) out.first[k] = p.has_value ? std::string(p.value) : std::string();
    }
  };
  if (target.starts_with("/")) {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    take(*u);
    return out;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::nullopt;
  take(*u);
  return out;
}

std::string queryFirst(const requestURI& u, const std::string& key) {
  auto it = u.first.find(key);
  return it == u.first.end() ? std::string() : it->second;
}

bool isAllowedBasePath(std::string_view p) { return std::find(maskPaths.begin(), maskPaths.end(), p) != maskPaths.end(); }

// The Authorization header comes before the auth query parameter, and an empty header counts as
// missing. The lower-case lookup works because readHTTPHeader lowers the names.
std::string tokenValue(const httpRequestHeader& h, const requestURI& u) {
  auto it = h.headers.find("authorization");
  if (it != h.headers.end() && !it->second.empty()) return it->second;
  return queryFirst(u, "auth");
}

// Reads up to four bytes; the count and the error that stopped it short.
net::Task<std::pair<size_t, Error>> readPrefix(net::Conn& c, std::span<std::byte> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    // Bytes that came before the error stay counted in got, so HandleConn can still replay them.
    if (!r) co_return std::pair{got, r.error()};
    got += *r;
  }
  co_return std::pair{got, Error()};
}

}  // namespace

// Copies what the reader took from its source but has not handed out; without it a replay would
// have a gap after the head.
Bytes readAllBuffered(net::BufReader& r) {
  auto un = r.Unread();
  auto* p = reinterpret_cast<const uint8_t*>(un.data());
  return Bytes(p, p + un.size());
}

// Reads the request line, then header lines up to the first empty one, while the raw bytes gather
// in out.consumed. Both the failing and the successful way out fill out.ahead, so that consumed
// followed by ahead gives back what was read, in order.
net::Task<readHeaderResult> readHTTPHeader(net::BufReader& r) {
  readHeaderResult out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    out.ahead = readAllBuffered(r);
  };
  // Each line is checked against the limit once it is in, so that a pass-through replays it whole.
  auto readOne = [&]() -> net::Task<Error> {
    Error e = co_await readHeadLine(r, out.consumed);
    if (e) co_return e;
    if (out.consumed.size() > kMaxHeaderBytes) co_return Error("http header too large");
    co_return Error();
  };
  size_t start = 0;
  if (auto e = co_await readOne()) {
    fail(e);
    co_return out;
  }
  // The view points into out.consumed, whose storage may move when the next line is appended, so
  // its parts are copied into h before reading on.
  std::string_view line = trimCRLF({reinterpret_cast<const char*>(out.consumed.data()), out.consumed.size()});
  httpRequestHeader h;
  // For "GET /session HTTP/1.1" sp1 is 3 and sp2 is 12, so the target is the 8 characters from
  // index 4. Further spaces would stay in proto.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    fail(Error("invalid request line"));
    co_return out;
  }
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.proto = std::string(line.substr(sp2 + 1));
  for (;;) {
    // consumed keeps growing over the whole head, so start marks where the new line begins.
    start = out.consumed.size();
    if (auto e = co_await readOne()) {
      fail(e);
      co_return out;
    }
    std::string_view l = trimCRLF(
        {reinterpret_cast<const char*>(out.consumed.data()) + start, out.consumed.size() - start});
    if (l.empty()) break;
    auto colon = l.find(':');
    // A line without a colon or with an empty name is skipped and does not fail the head; its
    // bytes stay in consumed for a replay.
    if (colon == std::string_view::npos) continue;
    auto name = asciiLower(trimSpace(l.substr(0, colon)));
    if (name.empty()) continue;
    h.headers.emplace(std::move(name), std::string(trimSpace(l.substr(colon + 1))));
  }
  out.head = std::move(h);
  out.ahead = readAllBuffered(r);
  co_return out;
}

// Gives out the replay first and turns to c_ on a later call, so one read never mixes the two.
// With 4 bytes held and room for 3, the reads give 3, then 1, then whatever c_ has.
net::Task<Result<size_t>> preBufferedConn::Read(std::span<std::byte> b) {
  if (off_ < buf_.size()) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    // The replay's memory is released once it is used up; GetBufferedAndRecorded answers from
    // recorded_, a copy of its own.
    if (off_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      off_ = 0;
    }
    co_return n;
  }
  if (ended_) co_return Fail(ended_);
  co_return co_await c_->Read(b);
}

Error preBufferedConn::CloseWrite() {
  auto e = c_->CloseWrite();
  // A conn that cannot half-close counts as success here; other errors are passed on.
  return e.Is(net::ErrCloseWriteUnsupported()) ? Error() : e;
}

Error preBufferedConn::CloseRead() {
  // Looks for a half pipe through nested wrappers of this class; over another kind of conn the
  // call does nothing and reports no error.
  if (auto* h = dynamic_cast<halfPipeConn*>(c_.get())) return h->CloseRead();
  if (auto* p = dynamic_cast<preBufferedConn*>(c_.get())) return p->CloseRead();
  return {};
}

std::optional<Bytes> preBufferedConn::GetBufferedAndRecorded() const {
  if (recorded_.empty()) return std::nullopt;
  return recorded_;
}

std::shared_ptr<preBufferedConn> newPreBufferedConn(net::ConnPtr c, Bytes replay) {
  return std::make_shared<preBufferedConn>(std::move(c), std::move(replay), false);
}

std::shared_ptr<preBufferedConn> newRejectedPreBufferedConn(net::ConnPtr c, Bytes replay) {
  return std::make_shared<preBufferedConn>(std::move(c), std::move(replay), true);
}

net::Task<Error> writeSimpleHTTPResponse(net::Conn& w, int code, std::string_view body) {
  std::string reason(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(code))));
  if (code == 413) reason = "Request Entity Too Large";  // the older phrase, as the tunnel's clients know it
  std::string b(body.empty() ? std::string_view(reason) : body);
  // The line end is cut before the length is taken, so Content-Length matches what is sent: "bad
  // request" gives 11.
  b = std::string(trimCRLF(b));
  auto resp = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", code,
      reason, b.size(), b);
  co_return co_await net::WriteFull(w, std::as_bytes(std::span(resp.data(), resp.size())));
}

Result<std::string> newSessionToken() {
  // libsodium's source cannot fail once initialised; a failed initialisation is the error.
  if (sodium_init() < 0) return Fail("session token: no randomness");
  uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  return encodeBase64URL(raw);
}

TunnelServerPtr NewTunnelServer(std::string_view mode, std::string_view pathRoot, std::string_view authKey,
                                std::chrono::seconds skew, bool passThroughOnReject,
                                std::chrono::nanoseconds pullReadTimeout, std::chrono::nanoseconds sessionTTL,
                                std::shared_ptr<const TunnelServerEarlyHandshake> earlyHandshake) {
  // The server must be owned by a shared_ptr, since sessionAuthorize and reapLater call
  // weak_from_this.
  auto s = std::make_shared<TunnelServer>(TunnelServer::Private{});
  s->mode = normalizeTunnelMode(mode);
  s->pathRoot = normalizePathRoot(pathRoot);
  s->passThroughOnReject = passThroughOnReject;
  s->auth = newTunnelAuth(authKey, skew);
  if (pullReadTimeout.count() > 0) s->pullReadTimeout = pullReadTimeout;
  if (sessionTTL.count() > 0) s->sessionTTL = sessionTTL;
  s->earlyHandshake = std::move(earlyHandshake);
  s->clock = systemTunnelClock();
  std::tie(s->life_, s->end_) = Context::WithCancel(Context::Background());
  return s;
}

TunnelServer::~TunnelServer() {
  // Reapers hold life_ and a weak pointer while they wait, so they do not keep the server from
  // getting here, and cancelling life_ ends their waits.
  if (end_) end_();
}

// With passThroughOnReject nothing is written: the conn goes back marked as rejected, with replay
// in front, so replay must hold every byte read so far. Otherwise the client gets the answer and
// the conn is closed.
net::Task<HandleOutcome> TunnelServer::reject(net::ConnPtr c, Bytes replay, int code, std::string_view text) {
  if (passThroughOnReject) co_return HandleOutcome{HandlePassThrough, newRejectedPreBufferedConn(c, std::move(replay)), {}};
  co_await writeSimpleHTTPResponse(*c, code, text);
  c->Close();
  co_return HandleOutcome{HandleDone, nullptr, {}};
}

net::Task<HandleOutcome> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return HandleOutcome{HandleDone, nullptr, Error("nil conn")};
  // One deadline spans the prefix and the head together. It is cleared before the conn is handed
  // on, as it would otherwise cut off later reads.
  c->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(headReadTimeout));
  std::array<std::byte, 4> prefix{};
  // No structured bindings in coroutines: g++ 12 mislays them in the frame.
  auto pr = co_await readPrefix(*c, prefix);
  size_t got = pr.first;
  Error readErr = pr.second;
  if (readErr) {
    c->SetReadDeadline({});
    // With no byte read there is nothing to replay and the error is returned; after one to three
    // bytes the conn is passed through with them in front.
    if (got == 0) co_return HandleOutcome{HandleDone, nullptr, readErr};
    auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
    auto pc = newPreBufferedConn(c, Bytes(p, p + got));
    // Only an end of stream is kept as final. After another error, such as a time-out, later reads
    // go to the socket again.
    if (readErr.Is(ErrEOF())) pc->setEnded(readErr);
    co_return HandleOutcome{HandlePassThrough, pc, {}};
  }
  auto* p4 = reinterpret_cast<const uint8_t*>(prefix.data());
  Bytes first(p4, p4 + 4);
  auto pc = newPreBufferedConn(c, first);
  if (!LooksLikeHTTPRequestStart({reinterpret_cast<const char*>(p4), 4})) {
    c->SetReadDeadline({});
    co_return HandleOutcome{HandlePassThrough, pc, {}};
  }
  // The reader sits on pc, not c, so the four prefix bytes come through again and the request line
  // is whole.
  net::BufReader br(pc, 4096);
  auto rh = co_await readHTTPHeader(br);
  c->SetReadDeadline({});
  if (rh.err) {
    Bytes replay;
    // consumed normally starts with the prefix already, and adding first as well would replay
    // those four bytes twice.
    if (!(rh.consumed.size() >= 4 && std::equal(first.begin(), first.end(), rh.consumed.begin())))
      replay = first;
    replay.insert(replay.end(), rh.consumed.begin(), rh.consumed.end());
    replay.insert(replay.end(), rh.ahead.begin(), rh.ahead.end());
    co_return HandleOutcome{HandlePassThrough, newPreBufferedConn(c, std::move(replay)), {}};
  }
  const auto& h = *rh.head;
  std::string word;
  if (auto it = h.headers.find("x-sudoku-tunnel"); it != h.headers.end()) word = asciiLower(trimSpace(it->second));
  if (word.empty() && auth) {
    if (auto u = parseRequestURI(h.target)) {
      auto stripped = stripPathRoot(pathRoot, u->path);
      const std::string& path = stripped.first;
      if (stripped.second && isAllowedBasePath(path)) {
        auto v = tokenValue(h, *u);
        auto now = clock.Now();
        // Without the header the mode is worked out by verifying the value as both stream and
        // poll. Exactly one must match; if both or neither do, word stays empty and the request
        // passes through.
        bool s = auth->verifyValue(v, "stream", h.method, path, now);
        bool pl = auth->verifyValue(v, "poll", h.method, path, now);
        if (s && !pl) word = "stream";
        if (pl && !s) word = "poll";
      }
    }
  }
  // A new wrapper goes around c, because pc has already given its prefix to br; those bytes are
  // now part of consumed.
  if (word.empty()) co_return HandleOutcome{HandlePassThrough, newPreBufferedConn(c, concat(rh.consumed, rh.ahead)), {}};
  bool served = false;
  // The server's mode must equal the requested word or be "auto": a "stream" request to a "poll"
  // server gets 404, and "legacy" refuses every word.
  if (mode != "legacy") {
    if (word == "ws" && (mode == "ws" || mode == "auto")) {
      co_return co_await handleWS(c, h, std::move(rh.consumed), std::move(rh.ahead));
    } else if (word == "stream" && (mode == "stream" || mode == "auto")) {
      served = true;
    } else if (word == "poll" && (mode == "poll" || mode == "auto")) {
      served = true;
    }
  }
  if (!served) co_return co_await reject(c, concat(rh.consumed, rh.ahead), 404, "not found");
  // h refers into rh, which stays alive in this coroutine's frame while the call is awaited, so
  // only the two byte buffers are moved out.
  co_return co_await routeSessionRequest(c, h, std::move(rh.consumed), std::move(rh.ahead), word);
}

net::Task<HandleOutcome> TunnelServer::routeSessionRequest(net::ConnPtr c, const httpRequestHeader& h,
                                                           Bytes consumed, Bytes ahead,
                                                           std::string_view handlerMode) {
  // The full copy is made up front because a refusal further down may have to replay the request.
  Bytes all = concat(consumed, ahead);
  auto u = parseRequestURI(h.target);
  if (!u) co_return co_await reject(c, std::move(all), 400, "bad request");
  auto stripped = stripPathRoot(pathRoot, u->path);
  const std::string& path = stripped.first;
  if (!stripped.second || !isAllowedBasePath(path)) co_return co_await reject(c, std::move(all), 404, "not found");
  // A failed check gets the same 404 as an unknown path, so the answer does not tell the two
  // apart.
  if (!verifyValue(auth, tokenValue(h, *u), handlerMode, h.method, path, clock.Now()))
    co_return co_await reject(c, std::move(all), 404, "not found");

  std::string method = h.method;
  // Only the comparisons below use the upper-case form; verification above saw the method as it
  // was sent.
  for (auto& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string token = queryFirst(*u, "token");
  bool closeQ = queryFirst(*u, "close") == "1", finQ = queryFirst(*u, "fin") == "1";
  if (method == "GET") {
    // A GET without a token opens a session and must name /session; one with a token pulls and
    // must name /stream.
    if (token.empty()) {
      if (path != "/session") co_return co_await reject(c, std::move(all), 400, "bad request");
      auto ed = parseEarlyDataQuery(h.target);
      if (!ed) co_return co_await reject(c, std::move(all), 400, "bad request");
      co_return co_await sessionAuthorize(c, std::move(*ed));
    }
    if (path != "/stream") co_return co_await reject(c, std::move(all), 400, "bad request");
    co_return co_await pullSession(c, token, handlerMode == "poll");
  }
  if (method == "POST") {
    if (path == "/api/v1/upload" && !token.empty()) {
      // This has to come before the body is read, while all still holds every byte taken from the
      // conn and the request can be replayed.
      if (passThroughOnReject && !sessionHas(token)) co_return co_await reject(c, std::move(all), 404, "not found");
      if (closeQ || finQ) {
        // close wins when both are set: it drops the session, while fin ends just the write side.
        // Both do nothing for an unknown token, and the answer is still 200.
        if (closeQ) {
          sessionClose(token);
        } else {
          sessionCloseWrite(token);
        }
        co_await writeSimpleHTTPResponse(*c, 200, "OK");
        c->Close();
        co_return HandleOutcome{HandleDone, nullptr, {}};
      }
      // Body bytes that arrived together with the head are in ahead, so they are put in front of
      // the socket for the body reader.
      auto body = newRequestBodyReader(newPreBufferedConn(c, std::move(ahead)), h.headers);
      if (!body) {
        co_await writeSimpleHTTPResponse(*c, 400, "bad request");
        c->Close();
        co_return HandleOutcome{HandleDone, nullptr, {}};
      }
      if (handlerMode == "poll") co_return co_await pollPush(c, token, *body);
      co_return co_await streamPush(c, token, *body);
    }
    // What gets here is a POST that is no upload with a token. Poll mode has no use for it; stream
    // mode takes it as the duplex request, on whichever allowed path it came.
    if (handlerMode == "poll") co_return co_await reject(c, std::move(all), 400, "bad request");
    co_return co_await streamDuplex(c, h.headers, std::move(ahead));
  }
  co_return co_await reject(c, std::move(all), 400, "bad request");
}

// Runs the early handshake, if there is one, before the session becomes visible, so a failure
// there only has to close the two pipe ends. After that come the map entry, the reaper and the
// answer with the token.
net::Task<HandleOutcome> TunnelServer::sessionAuthorize(net::ConnPtr c, Bytes early) {
  auto tok = newSessionToken();
  if (!tok) {
    co_await writeSimpleHTTPResponse(*c, 500, "internal error");
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  auto ends = newHalfPipe();
  halfPipePtr first = ends.first, second = ends.second;
  // Once the Sudoku server is done with its end, the session goes: the client's next request is refused and its
  // conn ends, where downloads of a finished stream would otherwise come back empty for as long as it polls.
  first->setOnClose([weak = weak_from_this(), token = *tok] {
    // The server is held weakly, so a conn that outlives it neither keeps it alive nor calls into
    // a destroyed object.
    if (auto self = weak.lock()) self->sessionClose(token);
  });
  net::ConnPtr handed = first;
  Bytes response;
  if (!early.empty() && earlyHandshake && earlyHandshake->Prepare) {
    auto prep = earlyHandshake->Prepare(early);
    if (!prep) {
      first->Close();
      second->Close();
      if (passThroughOnReject) co_return HandleOutcome{HandlePassThrough, newRejectedPreBufferedConn(c, {}), {}};
      co_await writeSimpleHTTPResponse(*c, 404, "not found");
      c->Close();
      co_return HandleOutcome{HandleDone, nullptr, {}};
    }
    response = std::move(prep->ResponsePayload);
    if (prep->WrapConn) {
      auto w = prep->WrapConn(first);
      if (!w) {
        first->Close();
        second->Close();
        co_await writeSimpleHTTPResponse(*c, 500, "internal error");
        c->Close();
        co_return HandleOutcome{HandleDone, nullptr, {}};
      }
      // A result that is fine but holds no conn leaves the plain pipe end as the one handed out.
      if (*w) handed = wrapEarlyHandshakeConn(*w, prep->UserHash);
    }
  }
  {
    std::lock_guard lk(mu_);
    // Stored before the response is written, since the client may use the token as soon as it has
    // read it.
    sessions_[*tok] = tunnelSession{second, clock.Now()};
  }
  reapLater(*tok);
  auto resp = tokenHTTPResponseWithEarlyData(*tok, response);
  Error we = co_await net::WriteFull(*c, std::as_bytes(std::span(resp.data(), resp.size())));
  // This conn carried just the token; the tunnel runs over the pipe, which later requests fill and
  // drain.
  c->Close();
  if (we) {
    // Nobody learnt the token: the session would only wait for its reaper.
    sessionClose(*tok);
    // sessionClose has closed the stored end; this end is closed here because the caller never
    // receives it.
    first->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  co_return HandleOutcome{HandleStartTunnel, handed, {}};
}

// Starts one coroutine per session that sleeps, checks how long the session has been idle, and
// then either removes it or sleeps again.
void TunnelServer::reapLater(std::string token) {
  if (sessionTTL.count() <= 0) return;
  std::weak_ptr<TunnelServer> weak = weak_from_this();
  // The clock's functions are copied out so that the coroutine can wait without touching the
  // server, which may be gone by then.
  auto wait = clock.Wait;
  auto now = clock.Now;
  auto ttl = sessionTTL;
  auto life = life_;
  boost::asio::co_spawn(
      runtime::Strand(),
      [weak, token, wait, now, ttl, life]() -> net::Task<void> {
        std::chrono::nanoseconds d = ttl;
        for (;;) {
          if (!co_await wait(life, d)) co_return;
          // The strong pointer lasts for one round and is dropped before the next wait, or the
          // reaper would keep the server alive.
          auto self = weak.lock();
          if (!self) co_return;
          halfPipePtr gone;
          {
            std::lock_guard lk(self->mu_);
            auto it = self->sessions_.find(token);
            // The session was closed in another way, so there is nothing left to watch.
            if (it == self->sessions_.end()) co_return;
            auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - it->second.lastActive);
            if (idle >= ttl) {
              gone = it->second.conn;
              self->sessions_.erase(it);
            } else {
              // Sleeps for the rest of the idle time: with a ttl of 120 s and 50 s idle, the next
              // check is 70 s away. The 50 ms floor keeps a tiny remainder from causing a run of
              // very short waits.
              d = std::max<std::chrono::nanoseconds>(ttl - idle, std::chrono::milliseconds(50));
            }
          }
          if (gone) {
            gone->Close();
            co_return;
          }
        }
      },
      boost::asio::detached);
}

bool TunnelServer::sessionHas(const std::string& token) {
  std::lock_guard lk(mu_);
  return sessions_.count(token) != 0;
}

// A lookup counts as activity: it renews lastActive and so puts off the reaper, which sessionHas
// does not. The copy returned carries its own conn pointer and stays usable after the entry is
// erased.
std::optional<tunnelSession> TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  it->second.lastActive = clock.Now();
  return it->second;
}

// The entry is erased before the pipe is closed, so a close callback that comes back here with the
// same token finds nothing and returns.
void TunnelServer::sessionClose(const std::string& token) {
  halfPipePtr c;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    c = it->second.conn;
    sessions_.erase(it);
  }
  c->Close();
}

// Going through sessionGet renews the idle time as well. The entry stays in the map, so the token
// remains valid until the session is closed or reaped.
void TunnelServer::sessionCloseWrite(const std::string& token) {
  auto s = sessionGet(token);
  if (!s) return;
  s->conn->CloseWrite();
}

size_t TunnelServer::sessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace korvel::sudoku::httpmask
