/*
 * Answers the HTTP requests of the transport. Each one is checked for path, host and padding, then
 * taken as a streamed upload, a numbered packet, a download or a two-way stream, depending on
 * method, session id, sequence number and mode. Uploads and download of a session meet in a shared
 * queue, and a session whose download does not come in time is dropped. Downloads and two-way
 * streams become connections handled in a separate task, while the request coroutine stays until
 * they end because the response must outlive their writes.
 */
#include <charconv>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/transport/xhttp/internal.h"

namespace korvel::xhttp {
namespace {


Task<void> errorReply(http::ResponseWriter& w, int code, std::string_view msg) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // A length set earlier for another body would not match the text written below.
  w.Headers().Del("Content-Length");
  w.WriteHeader(code);
  std::string body = std::string(msg) + "\n";
  co_await w.Write(bytesOf(body));
}

// One exchange as a byte stream: writes go to the response (flushed at once), reads come from the request body.
class httpServerConn final : public net::Conn {
 public:
  httpServerConn(http::ResponseWriter& w, http::ReaderPtr body) : w_(&w), reader_(std::move(body)) {}

  // Sends and flushes one block while holding the token. Every path after the Recv puts the token
  // back, or the next Write and Finish would wait forever.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Writes are serialised against Close by a channel token, since a write suspends.
    co_await turn_.Recv();
    if (closed_) {
      turn_.TrySend(0);
      co_return Fail(ErrClosedPipe());
    }
    auto n = co_await w_->Write(b);
    if (n) {
      if (auto e = co_await w_->Flush()) n = Fail(e);
    }
    turn_.TrySend(0);
    co_return n;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (bodyClosed_) co_return Fail(ErrClosedPipe());
    // The copy keeps the reader alive while the read is suspended.
    auto r = reader_;
    co_return co_await r->Read(b);
  }
  // The exchange lets one caller alone close the channel, so Close may be repeated. A read already
  // under way is not interrupted; only later reads fail.
  Error Close() override {
    if (!closed_.exchange(true)) done_.Close();
    bodyClosed_ = true;
    return {};
  }
  Task<void> Wait() { co_await done_.Recv(); }
  // Closes and waits out a write still under way: the response it writes to ends when the handler returns.
  Task<void> Finish() {
    Close();
    co_await turn_.Recv();
    // The token goes back so that a late Write finds closed_ set and fails instead of hanging.
    turn_.TrySend(0);
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // Not owned, and valid only until the request handler returns, which is why serve calls Finish
  // last.
  http::ResponseWriter* w_;
  http::ReaderPtr reader_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> bodyClosed_{false};
  Chan<int> done_{0};
  // The slot starts full, so the first Write takes the token without waiting.
  Chan<int> turn_ = [] {
    Chan<int> c(1);
    c.TrySend(0);
    return c;
  }();
};

// Lets a connection read its upstream data from the session's queue. Closing it closes the queue,
// which also fails pushes still waiting for room.
class queueSource final : public byteSource {
 public:
  explicit queueSource(UploadQueuePtr q) : q_(std::move(q)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return q_->Read(b); }
  Error Close() override { return q_->Close(); }

 private:
  UploadQueuePtr q_;
};

// State shared by the requests that carry one session id. The flag once records that the download
// has come, and closing connected stops the expiry timer; a session still without the flag counts
// towards the limit on waiting ones.
struct httpSession {
  UploadQueuePtr uploadQueue;
  Chan<int> connected{0};
  std::atomic<bool> once{false};
  void markConnected() {
    if (!once.exchange(true)) connected.Close();
  }
};
using sessionPtr = std::shared_ptr<httpSession>;

struct requestHandler : std::enable_shared_from_this<requestHandler> {
  Config config;
  ConnHandler connHandler;
  http::Handler httpHandler;
  Range xPaddingBytes, scMaxEachPostBytes, scStreamUpServerSecs, scMaxBufferedPosts;
  ServerOptions opt;
  std::mutex mu;
  std::map<std::string, sessionPtr> sessions;

  // The session, made when new; none when too many sessions wait for their download.
  sessionPtr upsertSession(const std::string& id) {
    std::lock_guard lk(mu);
    // Known ids are found before the limit is applied, so packets of existing sessions still get
    // in when the limit is reached. With a limit of 2 and two sessions waiting, only a third, new
    // id is turned away.
    if (auto it = sessions.find(id); it != sessions.end()) return it->second;
    size_t waiting = 0;
    for (const auto& [k, s] : sessions)
      if (!s->once.load()) ++waiting;
    if (waiting >= opt.MaxUnconnectedSessions) return nullptr;
    auto s = std::make_shared<httpSession>();
    s->uploadQueue = std::make_shared<UploadQueue>(static_cast<int>(scMaxBufferedPosts.Max));
    sessions[id] = s;
    // The timer holds the handler weakly, so a sleeping timer does not keep it alive.
    runtime::Spawn(expire(weak_from_this(), id, s, opt.SessionTimeout));
    return s;
  }

  // Runs when a download's connection closes. Closing the queue first wakes its reader and any
  // push waiting for room; an id that is already gone is ignored.
  void deleteSession(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second->uploadQueue->Close();
    sessions.erase(it);
  }

  // Only the session it was started for: a later one under the same id has its own timer.
  static Task<void> expire(std::weak_ptr<requestHandler> weak, std::string id, sessionPtr s,
                           std::chrono::steady_clock::duration after) {
    auto r = co_await FirstOf(s->connected.Recv(), Sleep(after));
    // Index 0 means the download came first. From then on the connection's close callback removes
    // the session.
    if (r.index() == 0) co_return;
    auto h = weak.lock();
    if (!h) co_return;
    std::lock_guard lk(h->mu);
    auto it = h->sessions.find(id);
    if (it == h->sessions.end() || it->second != s) co_return;
    it->second->uploadQueue->Close();
    h->sessions.erase(it);
  }

  // Takes both by value so that the coroutine frame keeps the handler and the connection alive for
  // the whole run.
  static Task<void> runConn(ConnHandler h, net::ConnPtr c) { co_await h(std::move(c)); }

  // Writes runs of X of random length at random intervals, so a response that carries no other
  // data still shows traffic. It needs no stop signal: once c is closed, the next write fails and
  // ends the loop.
  static Task<void> keepAlive(std::shared_ptr<httpServerConn> c, Range pad, Range secs) {
    for (;;) {
      std::string x(static_cast<size_t>(std::max<int64_t>(0, pad.Rand())), 'X');
      auto w = co_await c->Write(bytesOf(x));
      if (!w) co_return;
      co_await Sleep(std::chrono::seconds(secs.Rand()));
    }
  }

  // Until the request ends or the exchange is closed.
  static Task<void> waitEnd(const http::ServerRequest& r, const std::shared_ptr<httpServerConn>& c) {
    if (r.Done) {
      co_await FirstOf(r.Done->Wait(), c->Wait());
    } else {
      co_await c->Wait();
    }
  }

  Task<void> serve(http::ResponseWriter& w, http::ServerRequest& r);
};

Task<void> requestHandler::serve(http::ResponseWriter& w, http::ServerRequest& r) {
  // Keeps the handler alive across the suspensions below and supplies the weak pointer for the
  // download's close callback.
  auto self = shared_from_this();
  const std::string p = config.NormalizedPath();
  const bool inPath = r.Path.starts_with(p);
  // Decided before any header is set, so the fallback gets an untouched response.
  if (httpHandler && !inPath) {
    co_await httpHandler(w, r);
    co_return;
  }
  if ((!config.Host.empty() && !equalHost(r.Host, config.Host)) || !inPath) {
    co_await errorReply(w, 404, "404 page not found");
    co_return;
  }
  config.WriteResponseHeader(w, r.Method, r.Headers);
  XPaddingConfig pc;
  pc.Length = xPaddingBytes.Rand();
  if (!config.XPaddingObfsMode) {
    pc.Placement = {"header", "", "X-Padding", ""};
  } else {
    pc.Placement = {config.XPaddingPlacement, config.XPaddingKey, config.XPaddingHeader, ""};
    pc.Method = config.XPaddingMethod;
  }
  config.ApplyXPaddingToResponse(w, pc);
  // Answered after the response headers are set but before the padding check, so an OPTIONS
  // request needs no padding.
  if (r.Method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  auto pad = config.ExtractXPaddingFromRequest(r, config.XPaddingObfsMode);
  if (!config.IsPaddingValid(pad, xPaddingBytes.Min, xPaddingBytes.Max, config.XPaddingMethod)) {
    co_await errorReply(w, 400, "invalid xpadding");
    co_return;
  }
  auto meta = config.ExtractMetaFromRequest(r, p);
  const std::string& s = meta.SessionID;
  const std::string& q = meta.Seq;
  sessionPtr session;
  if (!s.empty()) {
    // Uploads and the download may arrive in any order, so whichever comes first creates the
    // session.
    session = upsertSession(s);
    if (!session) {
      co_await errorReply(w, 503, "too many xhttp sessions");
      co_return;
    }
  }
  const std::string mode = config.NormalizedMode();
  const bool get = r.Method == "GET";

  // Streamed upload: the request body itself becomes the queue's reader. A second stream for the
  // same session is refused by Push and answered with 409.
  if (!get && !s.empty() && q.empty() && (mode == "auto" || mode == "stream-up")) {
    auto c = std::make_shared<httpServerConn>(w, r.Body);
    Packet pk;
    pk.Reader = c;
    if (auto e = co_await session->uploadQueue->Push(std::move(pk))) {
      co_await errorReply(w, 409, e.Text());
      co_return;
    }
    w.Headers().Set("X-Accel-Buffering", "no");
    w.Headers().Set("Cache-Control", "no-store");
    if (!config.NoSSEHeader) w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    co_await w.Flush();
    if (!r.Headers.Get("Referer").empty() && scStreamUpServerSecs.Max > 0)
      runtime::Spawn(keepAlive(c, xPaddingBytes, scStreamUpServerSecs));
    // Returning would end the request body that the queue is still reading, so the handler stays
    // until the client leaves or the reader is closed.
    co_await waitEnd(r, c);
    co_await c->Finish();
    co_return;
  }

  // Packet upload: the payload is gathered from headers, cookies or body, limited to L bytes, and
  // pushed under its sequence number.
  if (!get && !s.empty() && !q.empty() && (mode == "auto" || mode == "packet-up")) {
    const int64_t L = scMaxEachPostBytes.Max;
    const std::string P = config.GetNormalizedUplinkDataPlacement();
    const std::string K = config.UplinkDataKey;
    std::string headerData, cookieData, bodyData;
    if (P == "auto" || P == "header") {
      std::string joined;
      // Pieces are numbered from 0 and the first missing one ends the list: with 0, 1 and 3
      // present only 0 and 1 are used. They are joined before decoding, so a cut may fall anywhere
      // in the base64 text.
      for (int i = 0;; ++i) {
        std::string v = r.Headers.Get(http::CanonicalHeaderKey(K + "-" + std::to_string(i)));
        if (v.empty()) break;
        joined += v;
      }
      auto d = DecodeBase64(joined, Base64::RawURL, Base64Check::Exact);
      if (!d.ok) {
        co_await errorReply(w, 400, "invalid base64 in header's payload");
        co_return;
      }
      headerData = std::move(d.bytes);
    }
    if (P == "auto" || P == "cookie") {
      std::string joined;
      for (int i = 0;; ++i) {
        auto v = http::RequestCookie(r.Headers, K + "_" + std::to_string(i));
        if (!v) break;
        joined += *v;
      }
      auto d = DecodeBase64(joined, Base64::RawURL, Base64Check::Exact);
      if (!d.ok) {
        co_await errorReply(w, 400, "invalid base64 in cookies' payload");
        co_return;
      }
      cookieData = std::move(d.bytes);
    }
    if (P == "auto" || P == "body") {
      // Refuses a declared excess before reading anything. An undeclared length passes here and is
      // bounded by the loop below.
      if (r.ContentLength > L) {
        co_await errorReply(w, 413, "body too large");
        co_return;
      }
      std::string buf(static_cast<size_t>(std::min<int64_t>(L + 1, 1 << 16)), '\0');
      for (;;) {
        if (static_cast<int64_t>(bodyData.size()) > L) break;
        auto n = co_await r.Body->Read(std::as_writable_bytes(std::span(buf)));
        if (!n) {
          if (n.error().Is(ErrEOF())) break;
          co_await errorReply(w, 400, "failed to read body");
          co_return;
        }
        // Keeps at most L + 1 bytes, just enough for the size check to see an excess. With L = 10
        // and a body of 25 bytes, 11 are kept, the loop stops and the answer is 413.
        size_t room = static_cast<size_t>(L + 1) - bodyData.size();
        bodyData.append(buf.data(), std::min(*n, room));
      }
    }
    std::string payload;
    if (P == "header") payload = std::move(headerData);
    else if (P == "cookie") payload = std::move(cookieData);
    else if (P == "body") payload = std::move(bodyData);
    else if (P == "auto") payload = headerData + cookieData + bodyData;
    if (static_cast<int64_t>(payload.size()) > L) {
      co_await errorReply(w, 413, "body too large");
      co_return;
    }
    uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(q.data(), q.data() + q.size(), seq);
    // The whole text must be a number: "12a" parses as 12 but leaves a rest and is rejected.
    if (ec != std::errc() || ptr != q.data() + q.size()) {
      co_await errorReply(w, 400, "invalid xhttp seq");
      co_return;
    }
    // Noted before the payload is moved away.
    const bool empty = payload.empty();
    Packet pk;
    pk.Seq = seq;
    pk.Payload = std::move(payload);
    // Push may wait for room in the queue, which delays the answer and so slows a client that
    // sends faster than the data is read.
    if (auto e = co_await session->uploadQueue->Push(std::move(pk))) {
      co_await errorReply(w, 500, e.Text());
      co_return;
    }
    if (empty) w.Headers().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    co_return;
  }

  const bool streamOne = !get && s.empty() && q.empty() && (mode == "auto" || mode == "stream-up" || mode == "stream-one");
  const bool download = get && !s.empty() && q.empty() && (mode == "auto" || mode == "packet-up" || mode == "stream-up");
  if (!download && !streamOne) {
    co_await errorReply(w, 404, "404 page not found");
    co_return;
  }
  w.Headers().Set("X-Accel-Buffering", "no");
  w.Headers().Set("Cache-Control", "no-store");
  if (download && !config.NoSSEHeader) w.Headers().Set("Content-Type", "text/event-stream");
  // Must come before the connection is set up, since it stops the expiry timer that would
  // otherwise close the queue under a running download.
  if (download) session->markConnected();
  w.WriteHeader(200);
  w.WatchClient();
  // Sends the headers now, so the client need not wait for the connection handler's first write.
  co_await w.Flush();
  auto c = std::make_shared<httpServerConn>(w, r.Body);
  std::shared_ptr<splitConn> conn;
  if (download) {
    // The callback copies the session id and holds the handler weakly, so a long-lived connection
    // neither refers to this frame nor keeps the handler alive.
    std::weak_ptr<requestHandler> weak = self;
    conn = std::make_shared<splitConn>(std::make_shared<connSink>(c), std::make_shared<queueSource>(session->uploadQueue),
                                       [weak, s] {
                                         if (auto h = weak.lock()) h->deleteSession(s);
                                       });
  } else {
    // Both directions use this one exchange, so there is no session to remove on close.
    conn = std::make_shared<splitConn>(std::make_shared<connSink>(c), std::make_shared<connSource>(c), nullptr);
  }
  conn->addr->remoteAddr = r.RemoteAddr;
  conn->addr->localAddr = r.LocalAddr;
  // Deadlines fail single reads and writes here, as on any accepted connection.
  runtime::Spawn(runConn(connHandler, net::NewDeadlineConn(conn)));
  co_await waitEnd(r, c);
  // Closing conn first runs the session cleanup; Finish then waits for the last write, since w is
  // gone after the return.
  conn->Close();
  co_await c->Finish();
}

}  // namespace

// Compares hosts without regard to case or port: "Example.com:443" equals "example.com". Brackets
// come off an IPv6 literal, so "[::1]:80" gives "::1", and a bare "::1" is kept whole because a
// second colon means the first does not start a port.
bool equalHost(std::string_view a, std::string_view b) {
  auto hostOf = [](std::string_view s) {
    std::string l(s);
    for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!l.empty() && l.front() == '[') {
      size_t close = l.find(']');
      if (close != std::string::npos && (close + 1 == l.size() || l[close + 1] == ':')) return l.substr(1, close - 1);
      return l;
    }
    size_t colon = l.find(':');
    if (colon != std::string::npos && l.find(':', colon + 1) == std::string::npos) return l.substr(0, colon);
    return l;
  };
  return hostOf(a) == hostOf(b);
}

Result<http::Handler> NewServerHandler(const Config& cfg, ConnHandler connHandler, http::Handler fallback,
                                       ServerOptions opt) {
  auto h = std::make_shared<requestHandler>();
  h->config = cfg;
  h->connHandler = std::move(connHandler);
  h->httpHandler = std::move(fallback);
  h->opt = opt;
  // The ranges are worked out once here, so a bad setting fails the setup and not a later request.
  auto a = cfg.GetNormalizedXPaddingBytes();
  if (!a) return Fail(a.error());
  auto b = cfg.GetNormalizedScMaxEachPostBytes();
  if (!b) return Fail(b.error());
  auto c = cfg.GetNormalizedScStreamUpServerSecs();
  if (!c) return Fail(c.error());
  auto d = cfg.GetNormalizedScMaxBufferedPosts();
  if (!d) return Fail(d.error());
  h->xPaddingBytes = *a;
  h->scMaxEachPostBytes = *b;
  h->scStreamUpServerSecs = *c;
  h->scMaxBufferedPosts = *d;
  // The closure owns the handler. This shared ownership is what shared_from_this and the timers'
  // weak pointers rely on.
  return http::Handler([h](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> { return h->serve(w, r); });
}

}  // namespace korvel::xhttp
