/*
 * Runs the server side of HTTP/2 on one connection with nghttp2, a handler task per request.
 * ServeH2 starts the session, then run() feeds received bytes to nghttp2, whose callbacks fill an
 * srvStream and queue it once its header block is complete. serve() hands the handler an h2Body
 * that drains the received chunks and an h2Writer that appends to the stream's output, which
 * nghttp2 pulls through readOut when frames are sent. The receive loop, handlers and shutdown
 * share the session and stream state under mu_, and the one-slot channels wake whoever waits for a
 * change.
 */
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/http/h2_send.h"
#include "korvel/component/http/server.h"

namespace korvel::http {
namespace {

// Allocated once and left alive to the end of the process, so a task that outlasts static
// destruction can still return it.
const Error& errStreamClosed() {
  static const Error* e = new Error("http2: stream closed");
  return *e;
}

// Shared by the session's stream map, the serving task, the body and the writer, so it outlives
// its entry in the map: a handler may still hold it after the peer has reset the stream.
struct srvStream {
  int32_t id = 0;
  ServerRequest req;
  std::string method, path, authority, scheme;
  // Request body, as received.
  std::deque<std::string> in;
  bool inEnded = false;
  bool discard = false;  // the handler is done: what still comes is given back to the window at once
  // One slot with TrySend: a signal raised while nobody waits is kept for the next Recv, and
  // several collapse into one. A wakeup therefore proves nothing by itself, and waiters look at
  // the state again under mu_.
  Chan<int> inSig{1};
  // Response.
  bool started = false;  // the handler runs
  bool submitted = false;
  int status = 0;
  Header headers;
  std::string out;
  // Bytes of out before this offset have been handed to nghttp2; the two being equal means the
  // output is drained.
  size_t outOff = 0;
  bool outEOF = false;
  Chan<int> outSig{1};
  bool closed = false;
  // Why the stream closed before its request body ended; Read reports it once the queued bytes are
  // used up.
  Error err;
  CancelFunc end;  // ends the request's Done context
  // Wakes a blocked body read and a blocked write alike, as a closed stream ends both.
  void signal() {
    inSig.TrySend(0);
    outSig.TrySend(0);
  }
};
using srvStreamPtr = std::shared_ptr<srvStream>;

class h2Server;

class h2Body final : public Reader {
 public:
  h2Body(std::shared_ptr<h2Server> s, srvStreamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;

 private:
  std::shared_ptr<h2Server> s_;
  srvStreamPtr st_;
};

class h2Server final : public std::enable_shared_from_this<h2Server> {
 public:
  // Does no work on the session: start() must succeed before run(), and the object must be owned
  // by a shared_ptr, since run() calls weak_from_this() and shared_from_this().
  h2Server(net::ConnPtr c, Handler h, ServerOptions opt) : c_(std::move(c)), h_(std::move(h)), opt_(opt) {}
  ~h2Server() {
    if (s_) nghttp2_session_del(s_);
  }

  Error start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    // The window is given back as the handler reads the body, not as it arrives: a client pushing faster than
    // the handler's destination takes is held to the window instead of queueing without bound here.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 copies the callbacks and the options, so both can be freed right after this call,
    // whether it succeeded or not.
    int rv = nghttp2_session_server_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, detail::kH2StreamWindow}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 2);
    // Stream 0 means the connection. Its window is separate from the streams' and SETTINGS cannot
    // change it, so it is raised on its own.
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, detail::kH2ConnectionWindow);
    return {};
  }

  Task<void> run() {
    Context::Registration stopReg;
    if (opt_.Shutdown) {
      // Weak, so that the registration does not keep a finished server alive. The work is spawned
      // because the callback is no coroutine and cannot await the flush.
      std::weak_ptr<h2Server> weak = weak_from_this();
      stopReg = opt_.Shutdown->AfterFunc([weak] {
        if (auto self = weak.lock()) runtime::Spawn(goAway(self));
      });
    }
    struct unregister {
      Context::Registration& r;
      ~unregister() { r.Stop(); }
    } unreg{stopReg};
    // Sends the SETTINGS and window update queued by start() before the first read.
    if (auto e = co_await flush()) co_return die();
    std::vector<uint8_t> buf(32768);
    for (;;) {
      bool idle;
      {
        std::lock_guard lk(mu_);
        idle = streams_.empty();
      }
      // The idle limit applies while no stream is open; with one open the read has no deadline, so
      // a slow handler or a long response is not cut off.
      c_->SetReadDeadline(idle ? net::Clock::now() + opt_.IdleTimeout : net::Deadline{});
      auto r = co_await c_->Read(std::as_writable_bytes(std::span(buf)));
      if (!r) break;
      ssize_t rv;
      std::vector<srvStreamPtr> ready;
      {
        std::lock_guard lk(mu_);
        rv = nghttp2_session_mem_recv(s_, buf.data(), *r);
        // Takes the requests completed by this receive, so their tasks are spawned after mu_ is
        // released.
        ready.swap(ready_);
      }
      if (rv < 0) break;
      // Each task holds a shared_ptr to the server, which keeps the session valid for handlers
      // still running after run() has returned.
      for (auto& st : ready) runtime::Spawn(serve(shared_from_this(), st));
      // Receiving also queues replies, such as SETTINGS and PING acknowledgements and window
      // updates; without this flush they would wait for some handler to write.
      if (auto e = co_await flush()) break;
    }
    die();
  }

  // Response side, for the writer.
  Task<Error> submitAndSend(const srvStreamPtr& st, std::span<const std::byte> data, bool eof, bool wait) {
    {
      std::lock_guard lk(mu_);
      if (st->closed || dead_) co_return errStreamClosed();
      if (!data.empty()) st->out.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (eof) st->outEOF = true;
      if (!st->submitted) {
        st->submitted = true;
        if (!st->status) st->status = 200;
        std::vector<std::pair<std::string, std::string>> f = {{":status", std::to_string(st->status)}};
        for (const auto& [k, vs] : st->headers.All()) {
          // HTTP/2 requires lower-case field names and forbids the connection-level fields skipped
          // here: "Content-Type" goes out as "content-type", "Connection" is dropped.
          std::string lower = k;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "upgrade")
            continue;
          for (const auto& v : vs) f.emplace_back(lower, v);
        }
        std::vector<nghttp2_nv> nva;
        // The entries point into the strings of f, so f must be complete first: growing it would
        // move them. nghttp2 copies names and values on submit, so f may go afterwards.
        for (auto& [n, v] : f)
          nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                         v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prd{};
        prd.read_callback = readOut;
        nghttp2_submit_response(s_, st->id, nva.data(), nva.size(), &prd);
      } else {
        // readOut may have deferred this stream for lack of data; nghttp2 does not ask it again
        // until it is resumed.
        nghttp2_session_resume_data(s_, st->id);
      }
    }
    if (auto e = co_await flush()) {
      die();
      co_return e;
    }
    // A write returns once the session has taken its bytes (flow control holds it back).
    while (wait) {
      {
        std::lock_guard lk(mu_);
        if (st->closed || dead_) co_return errStreamClosed();
        if (st->outOff == st->out.size()) {
          // Reclaims the buffer once everything is taken. Both must be reset together, since
          // readOut subtracts outOff from the size.
          st->out.clear();
          st->outOff = 0;
          break;
        }
      }
      co_await st->outSig.Recv();
    }
    co_return Error();
  }

  // Guards the session, the stream map and the streams' queues and flags. The nghttp2 callbacks
  // run inside calls made with it held, so they must not lock it again. It is released before each
  // co_await, as a coroutine may resume on another thread.
  std::mutex mu_;
  bool dead_ = false;

 private:
  static Task<void> serve(std::shared_ptr<h2Server> self, srvStreamPtr st);

  // Graceful end: GOAWAY naming the last stream taken (nghttp2 then ignores newer ones), then the connection
  // closes once the open streams are done and what they sent is written.
  static Task<void> goAway(std::shared_ptr<h2Server> self) {
    {
      std::lock_guard lk(self->mu_);
      // A connection already dead or already stopping needs no second GOAWAY.
      if (self->dead_ || self->stopping_) co_return;
      self->stopping_ = true;
      nghttp2_submit_goaway(self->s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->s_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    if (co_await self->flush()) co_return self->die();
    for (;;) {
      {
        std::lock_guard lk(self->mu_);
        if (self->dead_) co_return;
        if (self->streams_.empty()) break;
      }
      // May wake for an earlier emptying of the map, so the loop checks streams_ again.
      co_await self->streamGone_.Recv();
    }
    // The last stream closed as its frames were taken for sending: wait for the sender in progress, then send
    // whatever is left.
    co_await self->turn_.Send(0);
    Error e;
    for (;;) {
      std::string out;
      {
        std::lock_guard lk(self->mu_);
        for (; !self->dead_;) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(self->s_, &p);
          if (n <= 0) break;
          // Copied because the pointer from nghttp2 is valid only until its next send call, and
          // the write happens after mu_ is released.
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
      }
      if (out.empty()) break;
      if ((e = co_await net::WriteFull(*self->c_, std::as_bytes(std::span(out.data(), out.size()))))) break;
    }
    self->turn_.TryRecv();
    self->die();
  }

  Task<Error> flush() { return detail::SendQueuedFrames(s_, mu_, turn_, dead_, *c_); }

  // n bytes of stream id taken by its reader, with mu_ held; true when a WINDOW_UPDATE waits to be sent.
  bool consume(int32_t id, size_t n) {
    if (n == 0 || dead_) return false;
    nghttp2_session_consume(s_, id, n);
    return nghttp2_session_want_write(s_) != 0;
  }

  // The handler has returned: the body it left unread, and whatever still comes, no longer hold the window.
  bool discardBody(const srvStreamPtr& st) {
    // Counting the queue, clearing it and setting discard happen under one lock, so a chunk
    // arriving meanwhile is credited once: either counted here or by onData.
    std::lock_guard lk(mu_);
    size_t unread = 0;
    for (const auto& d : st->in) unread += d.size();
    st->in.clear();
    st->discard = true;
    return consume(st->id, unread);
  }

  // Safe to reach from several tasks: the first call sets dead_ and does the work, later ones
  // return.
  void die() {
    std::map<int32_t, srvStreamPtr> streams;
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      streams.swap(streams_);
      for (auto& [id, st] : streams) st->closed = true;
    }
    for (auto& [id, st] : streams) {
      st->signal();
      if (st->end) st->end();
    }
    streamGone_.TrySend(0);
    c_->Close();
  }

  srvStreamPtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<h2Server*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<srvStream>();
    st->id = f->hd.stream_id;
    self->streams_[st->id] = st;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<h2Server*>(ud);
    auto st = self->find(f->hd.stream_id);
    if (!st || st->started) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (n == ":scheme") {
      st->scheme = v;
    } else if (!n.empty() && n[0] != ':') {
      st->req.Headers.Add(n, v);
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<h2Server*>(ud);
    auto st = self->find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !st->started) {
      st->started = true;
      auto& r = st->req;
      auto done = Context::WithCancel(Context::Background());
      r.Done = done.first;
      st->end = done.second;
      r.Method = st->method;
      r.Target = st->path;
      r.Path = st->path.substr(0, st->path.find('?'));
      r.Proto = "HTTP/2.0";
      r.Host = st->authority.empty() ? r.Headers.Get("Host") : st->authority;
      r.Headers.Del("Host");
      auto cl = r.Headers.Get("Content-Length");
      r.ContentLength = -1;
      if (!cl.empty()) {
        try {
          r.ContentLength = std::stoll(cl);
        } catch (...) {
        }
      }
      r.RemoteAddr = self->c_->RemoteAddr();
      r.LocalAddr = self->c_->LocalAddr();
      self->ready_.push_back(st);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->inEnded = true;
      st->inSig.TrySend(0);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<h2Server*>(ud);
    auto st = self->find(id);
    if (!st || st->discard) {
      // run()'s flush after this receive sends the update.
      nghttp2_session_consume(self->s_, id, len);
      return 0;
    }
    st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    st->inSig.TrySend(0);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<h2Server*>(ud);
    auto st = self->find(id);
    if (!st) return 0;
    st->closed = true;
    if (!st->inEnded) {
      st->err = code != NGHTTP2_NO_ERROR ? Error(std::string("stream error: ") + nghttp2_http2_strerror(code))
                                         : Error("client disconnected");
    }
    st->signal();
    if (st->end) st->end();
    self->streams_.erase(id);
    if (self->streams_.empty()) self->streamGone_.TrySend(0);
    return 0;
  }

  static ssize_t readOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void*);

  friend class h2Body;
  net::ConnPtr c_;
  Handler h_;
  ServerOptions opt_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, srvStreamPtr> streams_;
  std::vector<srvStreamPtr> ready_;
  Chan<int> turn_{1};
  bool stopping_ = false;
  Chan<int> streamGone_{1};
};

ssize_t h2Server::readOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
  auto* self = static_cast<h2Server*>(ud);
  auto st = self->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  (void)s;
  size_t n = std::min(length, st->out.size() - st->outOff);
  if (n) std::memcpy(buf, st->out.data() + st->outOff, n);
  st->outOff += n;
  bool drained = st->outOff == st->out.size();
  if (drained) st->outSig.TrySend(0);
  if (drained && st->outEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

Task<Result<size_t>> h2Body::Read(std::span<std::byte> b) {
  for (;;) {
    size_t n = 0;
    bool update = false;
    {
      std::lock_guard lk(s_->mu_);
      if (!st_->in.empty()) {
        auto& front = st_->in.front();
        n = std::min(b.size(), front.size());
        std::memcpy(b.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) st_->in.pop_front();
        update = s_->consume(st_->id, n);
      }
    }
    if (n > 0) {
      if (update) (void)co_await s_->flush();
      co_return n;
    }
    {
      std::lock_guard lk(s_->mu_);
      if (!st_->in.empty()) continue;  // came while the update went out
      if (st_->inEnded) co_return Fail(ErrEOF());
      if (st_->closed || s_->dead_) co_return Fail(st_->err ? st_->err : errStreamClosed());
    }
    co_await st_->inSig.Recv();
  }
}

class h2Writer final : public ResponseWriter {
 public:
  h2Writer(std::shared_ptr<h2Server> s, srvStreamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  Header& Headers() override { return st_->headers; }
  void WriteHeader(int code) override {
    std::lock_guard lk(s_->mu_);
    if (!st_->status) st_->status = code;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (auto e = co_await s_->submitAndSend(st_, b, false, true)) co_return Fail(e);
    co_return b.size();
  }
  Task<Error> Flush() override {
    const std::span<const std::byte> none;
    co_return co_await s_->submitAndSend(st_, none, false, false);
  }

 private:
  std::shared_ptr<h2Server> s_;
  srvStreamPtr st_;
};

Task<void> h2Server::serve(std::shared_ptr<h2Server> self, srvStreamPtr st) {
  st->req.Body = std::make_shared<h2Body>(self, st);
  h2Writer w(self, st);
  co_await self->h_(w, st->req);
  st->end();
  if (self->discardBody(st)) (void)co_await self->flush();
  const std::span<const std::byte> none;
  co_await self->submitAndSend(st, none, true, false);
  // The body refers to the stream: a stream that kept it would never be freed.
  st->req.Body.reset();
}

}  // namespace

Task<void> ServeH2(net::ConnPtr conn, Handler h, ServerOptions opt) {
  auto s = std::make_shared<h2Server>(conn, std::move(h), opt);
  if (s->start()) {
    conn->Close();
    co_return;
  }
  co_await s->run();
}

}  // namespace korvel::http
