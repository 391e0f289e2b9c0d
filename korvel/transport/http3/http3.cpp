#include "korvel/transport/http3/http3.h"

#include <nghttp3/nghttp3.h>

#include <map>
#include <mutex>

#include "korvel/common/base/runtime.h"

namespace korvel::http3 {

Body Body::Of(std::shared_ptr<const std::string> s) {
  Body b;
  b.length = s->size();
  b.chunk = [s](uint64_t off, size_t max) {
    return View(reinterpret_cast<const uint8_t*>(s->data()) + off, std::min<size_t>(max, s->size() - off));
  };
  return b;
}

namespace {

struct Exchange {
  Request req;
  Response resp;
  std::function<void(View)> sink;
  Reply reply;
  uint64_t bodySent = 0;
  bool ended = false, replied = false;
};

struct Entry {
  quic::StreamPtr st;
  std::shared_ptr<Exchange> x;  // request streams only
  bool readDone = false, writeDone = false;
};

std::string str(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// Views only: the bytes stay the caller's until nghttp3 copied them (literals, or strings outliving the call).
nghttp3_nv nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

// nghttp3 is not thread-safe: every call into it is made under mu. Stream writes happen outside the lock, one
// flusher at a time, so the bytes of a stream go out in nghttp3's order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(quic::QuicConnPtr conn, bool server, Handler h) : q(std::move(conn)), isServer(server), handler(std::move(h)) {}
  ~Session() {
    if (h3) nghttp3_conn_del(h3);
  }

  Error Init() {
    nghttp3_callbacks cb{};
    cb.recv_header = onHeader;
    cb.recv_data = onData;
    cb.end_stream = onEndStream;
    cb.stop_sending = onStopSending;
    cb.reset_stream = onResetStream;
    nghttp3_settings set;
    nghttp3_settings_default(&set);
    set.qpack_max_dtable_capacity = 0;
    set.qpack_encoder_max_dtable_capacity = 0;
    set.qpack_blocked_streams = 0;
    int rv = isServer ? nghttp3_conn_server_new(&h3, &cb, &set, nghttp3_mem_default(), this)
                      : nghttp3_conn_client_new(&h3, &cb, &set, nghttp3_mem_default(), this);
    if (rv != 0) return Error(std::string("http3: ") + nghttp3_strerror(rv));
    if (isServer) nghttp3_conn_set_max_client_streams_bidi(h3, 1 << 20);
    quic::StreamPtr uni[3];
    for (auto& u : uni) {
      auto s = q->OpenUniStream();
      if (!s) return s.error();
      u = *s;
      entries[int64_t(u->ID())] = Entry{u, nullptr};
    }
    if ((rv = nghttp3_conn_bind_control_stream(h3, int64_t(uni[0]->ID()))) != 0 ||
        (rv = nghttp3_conn_bind_qpack_streams(h3, int64_t(uni[1]->ID()), int64_t(uni[2]->ID()))) != 0)
      return Error(std::string("http3: ") + nghttp3_strerror(rv));
    return {};
  }

  void Start() {
    runtime::Spawn(peerUniStreams(shared_from_this()));
    runtime::Spawn(flush(shared_from_this()));
  }

  // Hands whatever nghttp3 has to send to the streams.
  static Task<void> flush(std::shared_ptr<Session> self) {
    {
      std::lock_guard lk(self->mu);
      if (self->flushing) {
        self->again = true;
        co_return;
      }
      self->flushing = true;
    }
    for (;;) {
      Bytes out;
      int64_t sid = -1;
      int fin = 0;
      quic::StreamPtr st;
      {
        std::lock_guard lk(self->mu);
        nghttp3_vec vec[16];
        auto n = nghttp3_conn_writev_stream(self->h3, &sid, &fin, vec, 16);
        if (n < 0) {
          self->flushing = false;
          self->failLocked(int(n));
          co_return;
        }
        if (sid < 0) {
          if (self->again) {
            self->again = false;
            continue;
          }
          self->flushing = false;
          co_return;
        }
        for (nghttp3_ssize i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
        // Our stream copies what it takes, so nghttp3 may let go of it at once.
        nghttp3_conn_add_write_offset(self->h3, sid, out.size());
        nghttp3_conn_add_ack_offset(self->h3, sid, out.size());
        auto it = self->entries.find(sid);
        if (it != self->entries.end()) st = it->second.st;
      }
      if (!st) continue;
      bool ok = true;
      if (!out.empty()) ok = bool(co_await st->Write(std::as_bytes(std::span(out))));
      if (fin || !ok) {
        if (ok) st->CloseWrite();
        std::lock_guard lk(self->mu);
        if (!ok) nghttp3_conn_shutdown_stream_write(self->h3, sid);
        self->doneLocked(sid, false);
      }
    }
  }

  // Feeds one stream of the peer's (or a request stream) to nghttp3 until its end.
  static Task<void> read(std::shared_ptr<Session> self, quic::StreamPtr st) {
    std::vector<std::byte> buf(64 * 1024);
    auto sid = int64_t(st->ID());
    for (;;) {
      auto r = co_await st->Read(buf);
      bool fin = !r && r.error().Is(ErrEOF());
      if (!r && !fin) {
        std::lock_guard lk(self->mu);
        if (self->h3) nghttp3_conn_close_stream(self->h3, sid, NGHTTP3_H3_NO_ERROR);
        self->entries.erase(sid);
        co_return;
      }
      size_t n = r ? *r : 0;
      std::shared_ptr<Exchange> answer;
      {
        std::lock_guard lk(self->mu);
        auto rv = nghttp3_conn_read_stream(self->h3, sid, reinterpret_cast<const uint8_t*>(buf.data()), n, fin);
        if (rv < 0) {
          self->failLocked(int(rv));
          co_return;
        }
        auto it = self->entries.find(sid);
        if (it != self->entries.end() && it->second.x && self->isServer && it->second.x->ended &&
            !it->second.x->replied)
          answer = it->second.x;
      }
      if (answer) self->reply(sid, *answer);
      // A flush may write a long body: it runs on its own so that reading goes on meanwhile.
      runtime::Spawn(flush(self));
      if (fin) {
        std::lock_guard lk(self->mu);
        self->doneLocked(sid, true);
        co_return;
      }
    }
  }

  void reply(int64_t sid, Exchange& x) {
    Reply r = handler ? handler(x.req) : Reply{404, {}, {}};
    std::lock_guard lk(mu);
    x.replied = true;
    x.reply = std::move(r);
    std::string status = std::to_string(x.reply.status);
    std::string len = std::to_string(x.reply.body.length);
    std::vector<nghttp3_nv> nva{nv(":status", status)};
    if (x.reply.body.chunk) nva.push_back(nv("content-length", len));
    for (auto& h : x.reply.headers) nva.push_back(nv(h.name, h.value));
    nghttp3_data_reader dr{readBody};
    nghttp3_conn_set_stream_user_data(h3, sid, &x);
    int rv = nghttp3_conn_submit_response(h3, sid, nva.data(), nva.size(), x.reply.body.chunk ? &dr : nullptr);
    if (rv != 0) failLocked(rv);
  }

  static Task<void> peerUniStreams(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->q->AcceptUniStream();
      if (!s) co_return;
      {
        std::lock_guard lk(self->mu);
        self->entries[int64_t((*s)->ID())] = Entry{*s, nullptr};
      }
      runtime::Spawn(read(self, *s));
    }
  }

  // The stream's side is finished; both finished (or a peer's unidirectional stream read): nghttp3 and we let go.
  void doneLocked(int64_t sid, bool readSide) {
    auto it = entries.find(sid);
    if (it == entries.end()) return;
    (readSide ? it->second.readDone : it->second.writeDone) = true;
    bool uniPeer = (sid & 2) && ((sid & 1) == (isServer ? 0 : 1));
    if (uniPeer || (it->second.readDone && it->second.writeDone)) {
      nghttp3_conn_close_stream(h3, sid, NGHTTP3_H3_NO_ERROR);
      entries.erase(it);
    }
  }

  void failLocked(int liberr) {
    if (failed) return;
    failed = Error(std::string("http3: ") + nghttp3_strerror(liberr));
    q->CloseWithError(nghttp3_err_infer_quic_app_error_code(liberr), nghttp3_strerror(liberr));
  }

  static Session& of(void* ud) { return *static_cast<Session*>(ud); }
  Exchange* exchange(int64_t sid) {
    auto it = entries.find(sid);
    return it == entries.end() ? nullptr : it->second.x.get();
  }

  static int onHeader(nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                      void*) {
    Session& s = of(ud);
    Exchange* x = s.exchange(sid);
    if (!x) return 0;
    std::string n = str(name), v = str(value);
    if (s.isServer) {
      if (n == ":method") x->req.method = v;
      else if (n == ":scheme") x->req.scheme = v;
      else if (n == ":authority") x->req.authority = v;
      else if (n == ":path") x->req.path = v;
      else if (n.empty() || n[0] != ':') x->req.headers.push_back({n, v});
    } else if (n == ":status") {
      x->resp.status = std::atoi(v.c_str());
    } else if (n.empty() || n[0] != ':') {
      x->resp.headers.push_back({n, v});
    }
    return 0;
  }
  static int onData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* ud, void*) {
    Exchange* x = of(ud).exchange(sid);
    if (x && x->sink) x->sink(View(data, len));
    return 0;
  }
  static int onEndStream(nghttp3_conn*, int64_t sid, void* ud, void*) {
    if (Exchange* x = of(ud).exchange(sid)) x->ended = true;
    return 0;
  }
  static int onStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
    auto it = of(ud).entries.find(sid);
    if (it != of(ud).entries.end()) it->second.st->CancelRead(code);
    return 0;
  }
  static int onResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
    auto it = of(ud).entries.find(sid);
    if (it != of(ud).entries.end()) it->second.st->CancelWrite(code);
    return 0;
  }
  static nghttp3_ssize readBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* sud) {
    auto* x = static_cast<Exchange*>(sud);
    Body& b = x->reply.body;
    size_t k = 0;
    while (k < veccnt && x->bodySent < b.length) {
      View v = b.chunk(x->bodySent, size_t(std::min<uint64_t>(b.length - x->bodySent, 64 * 1024)));
      if (v.empty()) break;
      vec[k++] = {const_cast<uint8_t*>(v.data()), v.size()};
      x->bodySent += v.size();
    }
    if (x->bodySent >= b.length) *flags |= NGHTTP3_DATA_FLAG_EOF;
    return nghttp3_ssize(k);
  }

  std::mutex mu;
  nghttp3_conn* h3 = nullptr;
  quic::QuicConnPtr q;
  bool isServer;
  Handler handler;
  std::map<int64_t, Entry> entries;
  bool flushing = false, again = false;
  Error failed;
};

Result<std::shared_ptr<Client>> Client::New(quic::QuicConnPtr conn) {
  auto s = std::make_shared<Session>(std::move(conn), false, nullptr);
  if (auto e = s->Init()) return Fail(e);
  s->Start();
  return std::shared_ptr<Client>(new Client(s));
}

Client::~Client() = default;

const quic::QuicConnPtr& Client::Conn() const { return s_->q; }

Task<Result<Response>> Client::Get(std::string authority, std::string path, std::function<void(View)> sink) {
  auto st = co_await s_->q->OpenStreamSync();
  if (!st) co_return Fail(st.error());
  auto sid = int64_t((*st)->ID());
  auto x = std::make_shared<Exchange>();
  x->sink = std::move(sink);
  {
    std::lock_guard lk(s_->mu);
    if (s_->failed) co_return Fail(s_->failed);
    s_->entries[sid] = Entry{*st, x};
    nghttp3_nv nva[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", authority), nv(":path", path)};
    int rv = nghttp3_conn_submit_request(s_->h3, sid, nva, 4, nullptr, x.get());
    if (rv != 0) co_return Fail(std::string("http3: ") + nghttp3_strerror(rv));
  }
  runtime::Spawn(Session::flush(s_));
  co_await Session::read(s_, *st);
  std::lock_guard lk(s_->mu);
  if (s_->failed) co_return Fail(s_->failed);
  if (!x->ended || x->resp.status == 0) {
    // The connection's end says why, when it ended (a 0-RTT refusal above all: the caller sends again).
    if (Error e = s_->q->Err()) co_return Fail(e);
    co_return Fail("http3: the response ended early");
  }
  co_return x->resp;
}

Task<void> Serve(quic::QuicConnPtr conn, Handler handler) {
  auto s = std::make_shared<Session>(conn, true, std::move(handler));
  if (s->Init()) {
    conn->CloseWithError(NGHTTP3_H3_INTERNAL_ERROR, "");
    co_return;
  }
  s->Start();
  for (;;) {
    auto st = co_await conn->AcceptStream();
    if (!st) break;
    {
      std::lock_guard lk(s->mu);
      s->entries[int64_t((*st)->ID())] = Entry{*st, std::make_shared<Exchange>()};
    }
    runtime::Spawn(Session::read(s, *st));
  }
}

}  // namespace korvel::http3
