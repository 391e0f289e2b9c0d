/*
 * Runs HTTP/3 over a QUIC connection for clients and servers, with nghttp3 doing the framing. A
 * Session holds the connection's state and an Exchange that of one request stream. Received bytes
 * go from a reader task through feedLocked into nghttp3, whose callbacks fill the Exchange that
 * body readers and head waiters watch. Outgoing body goes from the Exchange through nghttp3 and
 * pumpLocked into a queue per stream, which a writer task empties. The session's mutex guards this
 * state, methods named Locked expect it held, and Init must succeed before Start.
 */
#include "korvel/transport/http3/http3.h"

#include <nghttp3/nghttp3.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel::http3 {

namespace {

// Bytes a stream's writer may have queued (body not yet framed, frames not yet on QUIC) before writes wait,
// and bytes received but not yet read before the stream is no longer read.
constexpr size_t kOutHigh = 256 * 1024;
// A soft limit: reader tests it before a read, so the data of that read can take inBytes past it.
constexpr size_t kInHigh = 1024 * 1024;

// Copies the text, so the result does not depend on the lifetime of nghttp3's buffer.
std::string str(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// Views only: the bytes stay the caller's until nghttp3 copied them (nghttp3 copies at submission).
nghttp3_nv nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

// HTTP/3 field names must be lowercase. The cast is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fields HTTP/3 forbids (RFC 9114 §4.2); the Host header becomes :authority.
bool connectionSpecific(const std::string& n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "te";
}

Error libError(int rv) { return Error(std::string("http3: ") + nghttp3_strerror(rv)); }

// The channels used here hold one entry, and a waiter checks the state again under the lock after
// it wakes. A signal that meets one still pending therefore loses nothing.
void signal(Chan<bool>& c) { c.TrySend(true); }

// A task started under the session's lock: Spawn may run it at once on this thread, where it would take the
// lock again.
void spawnLater(Task<void> t) {
  boost::asio::post(runtime::Executor(), [t = std::move(t)]() mutable { runtime::Spawn(std::move(t)); });
}

}  // namespace

// One request stream's state, on either side. Guarded by the session's mutex.
class Exchange {
 public:
  int64_t sid = -1;
  quic::StreamPtr st;
  // Client: the response head; server: the request head.
  bool headDone = false;
  // On a client this goes back to 0 after an interim response, so it holds the final status once
  // headDone is set.
  int status = 0;
  http::Header headers;
  std::string method, scheme, authority, path, protocol;
  // Received body.
  std::deque<Bytes> in;
  // inOff is how much of in.front() was already read, and inBytes counts the unread bytes over all
  // chunks.
  size_t inOff = 0, inBytes = 0;
  // inEOF means the peer ended its side in order. readerGone means our side lost interest, after
  // which onData drops what still arrives.
  bool inEOF = false, readerGone = false;
  Error inErr;
  // inSig wakes body readers, headSig wakes waitHead, and drainSig wakes a reader task held back
  // by kInHigh.
  Chan<bool> inSig{1}, headSig{1}, drainSig{1};
  // Body to send: pending is not yet handed to nghttp3, handed waits for nghttp3's acknowledgement.
  std::deque<Bytes> pending, handed;
  // handedAcked counts acknowledged bytes of chunks still in handed, so pendingBytes + handedBytes
  // - handedAcked is what the exchange still has to send.
  size_t pendingBytes = 0, handedBytes = 0, handedAcked = 0;
  // outEOF says no more body will be added. outBlocked records that nghttp3 was told to wait and
  // needs a resume. outStarted stops a second response head.
  bool outEOF = false, outBlocked = false, outStarted = false;
  Error outErr;
  Chan<bool> spaceSig{1};
  // A full queue makes receiveDatagrams drop the newest datagram instead of waiting.
  Chan<Bytes> datagrams{64};
  // Server: the request's Done; ended on reset, at the connection's end and when the handler returns.
  ContextPtr done;
  CancelFunc endDone;
  // feedLocked runs again for each later piece of the stream, and this keeps it from starting the
  // handler twice.
  bool dispatched = false;
  Context::Registration ctxWatch;
  std::optional<net::Deadline> readDeadline, writeDeadline;
};

// nghttp3 is not thread-safe: every call into it is made under mu. What nghttp3 gives to send goes to a queue per
// stream and from there to the QUIC stream in a writer task of that stream, so that a stream held up by flow
// control holds up no other.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the session knows of one QUIC stream. x is null for unidirectional streams, which carry
  // no request.
  struct Entry {
    Entry() = default;
    Entry(quic::StreamPtr s, std::shared_ptr<Exchange> e) : st(std::move(s)), x(std::move(e)) {}
    quic::StreamPtr st;
    std::shared_ptr<Exchange> x;
    std::deque<Bytes> wq;
    size_t wqBytes = 0;
    // writing is true while a writer task owns the queue, so one task at a time writes and the
    // chunks keep their order. wfin asks for the stream's end and finSent records that a writer
    // took it on.
    bool wfin = false, finSent = false, writing = false, readDone = false, writeDone = false;
  };

  Session(quic::QuicConnPtr conn, bool server, Options o, http::Handler h)
      : q(std::move(conn)), isServer(server), opt(std::move(o)), handler(std::move(h)) {}
  ~Session() {
    if (h3) nghttp3_conn_del(h3);
  }

  // Sets up nghttp3 and opens the control stream and both QPACK streams. It must succeed before a
  // request is submitted, because nghttp3 needs these streams bound first.
  Error Init() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = onAcked;
    cb.recv_header = onHeader;
    cb.end_headers = onEndHeaders;
    cb.recv_data = onData;
    cb.end_stream = onEndStream;
    cb.stop_sending = onStopSending;
    cb.reset_stream = onResetStream;
    nghttp3_settings set;
    nghttp3_settings_default(&set);
    set.qpack_max_dtable_capacity = opt.qpackMaxTableCapacity;
    // Our own encoder stays off the dynamic table, so the field sections we send never wait at the
    // peer for table updates.
    set.qpack_encoder_max_dtable_capacity = 0;
    set.qpack_blocked_streams = opt.qpackBlockedStreams;
    set.max_field_section_size = opt.maxFieldSectionSize;
    // A server takes extended CONNECT.
    set.enable_connect_protocol = isServer ? 1 : 0;
    int rv = isServer ? nghttp3_conn_server_new(&h3, &cb, &set, nghttp3_mem_default(), this)
                      : nghttp3_conn_client_new(&h3, &cb, &set, nghttp3_mem_default(), this);
    if (rv != 0) return libError(rv);
    if (isServer) nghttp3_conn_set_max_client_streams_bidi(h3, 1 << 20);
    quic::StreamPtr uni[3];
    for (auto& u : uni) {
      auto s = q->OpenUniStream();
      if (!s) return s.error();
      u = *s;
      // pumpLocked discards output for a stream without an entry, so these must be in the map
      // before the first pump.
      entries[int64_t(u->ID())] = Entry{u, nullptr};
    }
    ctrlSid = int64_t(uni[0]->ID());
    // Binding queues nghttp3's SETTINGS, which stay inside nghttp3 until Start pumps them out.
    if ((rv = nghttp3_conn_bind_control_stream(h3, ctrlSid)) != 0 ||
        (rv = nghttp3_conn_bind_qpack_streams(h3, int64_t(uni[1]->ID()), int64_t(uni[2]->ID()))) != 0)
      return libError(rv);
    return {};
  }

  // The session must already be owned by a shared_ptr. Each task started here holds one, so the
  // session lives at least as long as they run.
  void Start() {
    auto self = shared_from_this();
    runtime::Spawn(acceptUni(self));
    runtime::Spawn(acceptBidi(self));
    runtime::Spawn(receiveDatagrams(self));
    runtime::Spawn(watchEnd(self));
    std::lock_guard lk(mu);
    if (isServer && opt.idleTimeout > opt.idleTimeout.zero()) {
      idleTimer = std::make_unique<boost::asio::steady_timer>(runtime::Executor());
      armIdleLocked();
    }
    // This first pump sends the control stream's head without waiting for a request.
    pumpLocked();
  }

  // The HTTP/3 idle time starts when no request is open; a request that opens stops it (a newer generation).
  void armIdleLocked() {
    if (!idleTimer || failed) return;
    // Cancelling a timer cannot recall a handler that has already expired and waits for the lock.
    // Such a handler finds a different idleGen and does nothing.
    const uint64_t gen = ++idleGen;
    idleTimer->expires_after(opt.idleTimeout);
    // A weak pointer keeps a long idle time from holding an otherwise finished session alive.
    std::weak_ptr<Session> weak = shared_from_this();
    idleTimer->async_wait([weak, gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu);
      if (self->idleGen != gen || self->openRequests > 0 || self->failed) return;
      self->q->CloseWithError(NGHTTP3_H3_NO_ERROR, "");
    });
  }

  // Balances the ++openRequests in feedLocked, so it must run exactly once for each dispatched
  // request.
  void requestEnded() {
    std::lock_guard lk(mu);
    if (--openRequests == 0) armIdleLocked();
  }

  void trace(std::string_view ev, int64_t sid, std::string_view detail) {
    if (opt.trace) opt.trace(ev, sid, detail);
  }

  // Takes what nghttp3 has to send into the streams' queues.
  void pumpLocked() {
    if (!h3 || failed) return;
    for (;;) {
      nghttp3_vec vec[16];
      int64_t sid = -1;
      int fin = 0;
      auto n = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (n < 0) {
        failLocked(int(n));
        return;
      }
      // nghttp3 reports no stream when it has nothing left to send, the loop's normal end.
      if (sid < 0) return;
      Bytes out;
      for (nghttp3_ssize i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
      // The queue copies what it takes, so nghttp3 may let go of it at once.
      size_t len = out.size();
      // This is needed even for an empty write that carries the end, or nghttp3 would offer that
      // end again.
      if (int rv = nghttp3_conn_add_write_offset(h3, sid, len); rv != 0) return failLocked(rv);
      // The acknowledgement runs onAcked within this call, which frees the chunks in handed. From
      // here on the bytes count against the write limit through wqBytes instead.
      if (int rv = nghttp3_conn_add_ack_offset(h3, sid, len); rv != 0) return failLocked(rv);
      auto it = entries.find(sid);
      if (it == entries.end()) {
        // Bytes for a stream already let go of are dropped and the loop goes on to the others. A
        // round that brought neither bytes nor an end must stop, or it could repeat forever.
        if (len == 0 && !fin) return;
        continue;
      }
      // Our SETTINGS are collected until the frame is whole, since they may come out of nghttp3 in
      // pieces, and then rewritten once with opt.settings. Later control stream bytes pass through
      // unchanged.
      if (sid == ctrlSid && !ctrlSpliced) {
        ctrlHead.insert(ctrlHead.end(), out.begin(), out.end());
        auto h = ReadControlHead(ctrlHead, SIZE_MAX);
        if (!h.done && !h.err) continue;
        auto spliced = SpliceSettings(ctrlHead, opt.settings);
        // If the splice fails, the head goes out as nghttp3 made it.
        out = spliced ? std::move(*spliced) : std::move(ctrlHead);
        ctrlSpliced = true;
        trace("settings-sent", sid, "");
      }
      queueLocked(it->second, sid, std::move(out), fin != 0);
      if (len == 0 && !fin) return;
    }
  }

  void queueLocked(Entry& e, int64_t sid, Bytes out, bool fin) {
    if (!out.empty()) {
      e.wqBytes += out.size();
      e.wq.push_back(std::move(out));
    }
    if (fin) e.wfin = true;
    if (!e.writing && (!e.wq.empty() || (e.wfin && !e.finSent))) {
      // Set here under the lock and not in the task, so a second call before the task runs does
      // not start another writer.
      e.writing = true;
      spawnLater(writer(shared_from_this(), sid, e.st));
    }
  }

  // Empties one stream's queue, taking a chunk under the lock and writing it without, so a stream
  // stalled by flow control does not hold up the session. Chunks queued during a write are picked
  // up by the next round.
  static Task<void> writer(std::shared_ptr<Session> self, int64_t sid, quic::StreamPtr st) {
    for (;;) {
      Bytes chunk;
      bool fin = false;
      std::shared_ptr<Exchange> x;
      {
        std::lock_guard lk(self->mu);
        auto it = self->entries.find(sid);
        if (it == self->entries.end()) co_return;
        auto& e = it->second;
        x = e.x;
        if (!e.wq.empty()) {
          chunk = std::move(e.wq.front());
          e.wq.pop_front();
          // The chunk being written stops counting against kOutHigh here, before the write
          // completes.
          e.wqBytes -= chunk.size();
        } else if (e.wfin && !e.finSent) {
          fin = true;
          // The end is taken only when the queue is empty, so it follows all the data.
          e.finSent = true;
        } else {
          // Cleared under the same lock that saw the empty queue. queueLocked thus either finds a
          // writer that will look again or starts a new one, and no chunk is left stranded.
          e.writing = false;
          co_return;
        }
      }
      if (!chunk.empty()) {
        auto r = co_await st->Write(std::as_bytes(std::span(chunk)));
        if (!r) {
          std::lock_guard lk(self->mu);
          // After a failed write nghttp3 must stop producing for this stream. The error is kept in
          // outErr and waiting body writers are woken to return it.
          if (self->h3) nghttp3_conn_shutdown_stream_write(self->h3, sid);
          if (x && !x->outErr) x->outErr = r.error();
          if (x) signal(x->spaceSig);
          auto it = self->entries.find(sid);
          if (it != self->entries.end()) {
            it->second.writing = false;
            it->second.wq.clear();
            it->second.wqBytes = 0;
          }
          self->doneLocked(sid, false);
          co_return;
        }
        if (x) signal(x->spaceSig);
      }
      if (fin) {
        st->CloseWrite();
        std::lock_guard lk(self->mu);
        auto it = self->entries.find(sid);
        if (it != self->entries.end()) it->second.writing = false;
        self->doneLocked(sid, false);
        co_return;
      }
    }
  }

  // Feeds a stream to nghttp3 until its end. prefix: bytes already read from it.
  static Task<void> reader(std::shared_ptr<Session> self, quic::StreamPtr st, Bytes prefix) {
    std::vector<std::byte> buf(64 * 1024);
    auto sid = int64_t(st->ID());
    // Bit 1 of a QUIC stream ID marks a unidirectional stream, as in 3 or 7. This task is started
    // only on request streams and on those the peer opened, so such a stream is the peer's.
    bool uniPeer = (sid & 2) != 0;
    // A peer's unidirectional stream: its head is held until its type, and for the control stream its
    // SETTINGS, is known.
    Bytes head = std::move(prefix);
    bool headPassed = !uniPeer;
    // classify may have read the first varint of a request stream, and nghttp3 must see those
    // bytes before the ones that follow.
    if (!uniPeer && !head.empty()) {
      std::lock_guard lk(self->mu);
      if (!self->feedLocked(sid, head, false)) co_return;
      head.clear();
    }
    for (;;) {
      std::shared_ptr<Exchange> x;
      {
        std::lock_guard lk(self->mu);
        auto it = self->entries.find(sid);
        // A request stream we let go of (reset, or both sides done) must not reach nghttp3 again: it would
        // take it for a new one.
        if (it == self->entries.end()) co_return;
        x = it->second.x;
      }
      // A reader that falls behind holds the stream back, and QUIC's flow control the peer.
      while (x) {
        {
          std::lock_guard lk(self->mu);
          // Waiting also ends when the reader has gone or the stream has failed, since inBytes
          // might then never fall through reading.
          if (x->inBytes < kInHigh || x->readerGone || x->inErr || self->failed) break;
        }
        co_await x->drainSig.Recv();
      }
      auto r = co_await st->Read(buf);
      // An orderly end arrives as ErrEOF and is passed on as fin, while other errors end the
      // stream as failed.
      bool fin = !r && r.error().Is(ErrEOF());
      if (!r && !fin) {
        std::lock_guard lk(self->mu);
        auto it = self->entries.find(sid);
        if (it != self->entries.end() && it->second.x) {
          auto& ex = *it->second.x;
          // A body that already ended in order keeps that result; a late read error does not
          // replace it.
          if (!ex.inEOF && !ex.inErr) ex.inErr = r.error();
          self->wakeLocked(ex);
        }
        if (self->h3) nghttp3_conn_shutdown_stream_read(self->h3, sid);
        self->doneLocked(sid, true);
        co_return;
      }
      size_t n = r ? *r : 0;
      // User callbacks are collected and run after the lock is released, so they may call back
      // into the session.
      std::vector<std::function<void()>> after;
      {
        std::lock_guard lk(self->mu);
        View data(reinterpret_cast<const uint8_t*>(buf.data()), n);
        if (!headPassed) {
          head.insert(head.end(), data.begin(), data.end());
          auto type = ReadVarint(head);
          if (!type && !fin) continue;
          if (type && type->value == 0x00) {
            auto h = ReadControlHead(head);
            // Waits for more until the SETTINGS are complete. A malformed or cut-off head is
            // passed on unchanged for nghttp3 to judge.
            if (!h.done && !h.err && !fin) continue;
            if (h.done) {
              self->peerSettings = h.settings;
              self->trace("settings-received", sid, "");
              if (self->opt.onPeerSettings) {
                auto cb = self->opt.onPeerSettings;
                auto s = h.settings;
                after.push_back([cb, s] { cb(s); });
              }
            }
          }
          headPassed = true;
          // data now points into head, so head may be cleared only after feedLocked returns.
          data = head;
        }
        if (!self->feedLocked(sid, data, fin)) co_return;
        head.clear();
      }
      for (auto& f : after) f();
      if (fin) {
        std::lock_guard lk(self->mu);
        self->doneLocked(sid, true);
        co_return;
      }
    }
  }

  // Gives received bytes to nghttp3 and acts on what its callbacks recorded. False tells the
  // reader task to stop, because the session failed or the stream is gone.
  bool feedLocked(int64_t sid, View data, bool fin) {
    if (!h3 || failed) return false;
    // A stream let go of while its read was under way (a reset on the request's end): nghttp3 has closed it and
    // would take what came for a new stream, a connection error.
    if (!entries.contains(sid)) return false;
    auto rv = nghttp3_conn_read_stream(h3, sid, data.data(), data.size(), fin);
    if (rv < 0) {
      failLocked(int(rv));
      return false;
    }
    auto it = entries.find(sid);
    if (it != entries.end() && it->second.x && isServer) {
      auto x = it->second.x;
      // The handler starts once the head is complete, while the body may still be on its way. The
      // new generation and the cancel stop a pending idle close.
      if (x->headDone && !x->dispatched) {
        x->dispatched = true;
        ++openRequests;
        ++idleGen;
        if (idleTimer) idleTimer->cancel();
        spawnLater(serveRequest(shared_from_this(), x));
      }
    }
    // Reading can itself produce output, such as QPACK decoder instructions, so what is ready is
    // sent at once.
    pumpLocked();
    return true;
  }

  // Wakes everything that may wait on the exchange. The state must be set before the call, because
  // the waiters decide by what they find.
  void wakeLocked(Exchange& x) {
    signal(x.inSig);
    signal(x.headSig);
    signal(x.spaceSig);
    signal(x.drainSig);
    // Only a failure ends the server request's context; a wake without an error leaves the handler
    // running.
    if (x.endDone && (x.inErr || failed)) x.endDone();
  }

  static Task<void> acceptUni(std::shared_ptr<Session> self) {
    for (;;) {
      auto s = co_await self->q->AcceptUniStream();
      if (!s) co_return;
      {
        std::lock_guard lk(self->mu);
        // The entry must exist before the reader starts, because reader and feedLocked give up on
        // a stream that has none.
        self->entries[int64_t((*s)->ID())] = Entry{*s, nullptr};
      }
      runtime::Spawn(reader(self, *s, {}));
    }
  }

  // Bidirectional streams the peer opens: requests (server), or claimed streams (either side).
  static Task<void> acceptBidi(std::shared_ptr<Session> self) {
    // A client that claims no stream types has no use for streams the server opens, so it does not
    // accept them.
    if (!self->isServer && self->opt.claimedStreamTypes.empty()) co_return;
    for (;;) {
      auto s = co_await self->q->AcceptStream();
      if (!s) co_return;
      // Each stream gets its own task, so one whose first bytes are slow does not hold up those
      // behind it.
      runtime::Spawn(classify(self, *s));
    }
  }

  // Reads the stream's first varint exactly, so that a claimed stream is handed over with nothing more read.
  static Task<void> classify(std::shared_ptr<Session> self, quic::StreamPtr st) {
    Bytes prefix;
    if (!self->opt.claimedStreamTypes.empty()) {
      uint8_t b[8];
      auto r = co_await st->Read(std::as_writable_bytes(std::span(b, 1)));
      if (!r || *r == 0) {
        st->CancelWrite(NGHTTP3_H3_REQUEST_INCOMPLETE);
        co_return;
      }
      // The top two bits of the first byte give the length: 0x41 asks for one more byte, and the
      // longest form just fills b.
      size_t want = VarintLen(b[0]), got = 1;
      while (got < want) {
        auto m = co_await st->Read(std::as_writable_bytes(std::span(b + got, want - got)));
        if (!m) {
          st->CancelWrite(NGHTTP3_H3_REQUEST_INCOMPLETE);
          co_return;
        }
        got += *m;
      }
      // If nobody claims the type, these bytes belong to the request and go to the reader as its
      // prefix.
      prefix.assign(b, b + want);
      auto type = ReadVarint(prefix);
      auto& cl = self->opt.claimedStreamTypes;
      if (type && std::find(cl.begin(), cl.end(), type->value) != cl.end() && self->opt.onClaimedStream) {
        self->trace("claimed", int64_t(st->ID()), std::to_string(type->value));
        // A claimed stream gets no entry and never reaches nghttp3; from here the callback has the
        // stream to itself.
        self->opt.onClaimedStream(type->value, st);
        co_return;
      }
    }
    if (!self->isServer) {
      // A server may open no request streams.
      st->CancelWrite(NGHTTP3_H3_STREAM_CREATION_ERROR);
      st->CancelRead(NGHTTP3_H3_STREAM_CREATION_ERROR);
      co_return;
    }
    auto x = std::make_shared<Exchange>();
    x->sid = int64_t(st->ID());
    x->st = st;
    {
      std::lock_guard lk(self->mu);
      self->entries[x->sid] = Entry{st, x};
    }
    runtime::Spawn(reader(self, st, std::move(prefix)));
  }

  static Task<void> receiveDatagrams(std::shared_ptr<Session> self) {
    for (;;) {
      auto d = co_await self->q->ReceiveDatagram();
      if (!d) co_return;
      // With this hook set the datagram is handed over unparsed, and the exchanges' datagram
      // queues stay unused.
      if (self->opt.onRawDatagram) {
        self->opt.onRawDatagram(std::move(*d));
        continue;
      }
      auto dg = ParseDatagram(*d);
      std::lock_guard lk(self->mu);
      if (!dg) {
        // RFC 9297 §2.1: a datagram that cannot be parsed is an H3_DATAGRAM_ERROR.
        self->q->CloseWithError(0x33, "malformed HTTP datagram");
        co_return;
      }
      auto it = self->entries.find(int64_t(dg->streamID));
      // Datagrams are unreliable by nature, so one for an unknown stream or a full queue is
      // dropped with a trace and the connection goes on.
      if (it == self->entries.end() || !it->second.x || !it->second.x->datagrams.TrySend(Bytes(dg->payload.begin(), dg->payload.end())))
        self->trace("datagram-dropped", int64_t(dg->streamID), "");
    }
  }

  // Waits for the connection to end and passes that end to the exchanges still in entries, which
  // frees tasks waiting for a head, data or space.
  static Task<void> watchEnd(std::shared_ptr<Session> self) {
    auto e = co_await self->q->Done();
    std::lock_guard lk(self->mu);
    // An earlier protocol error is the real cause and is kept over the close that followed it.
    if (!self->failed) self->failed = e ? e : Error("http3: connection closed");
    ++self->idleGen;
    if (self->idleTimer) self->idleTimer->cancel();
    for (auto& [sid, en] : self->entries)
      if (en.x) {
        // An exchange whose input ended in order gets no input error, so its buffered body can
        // still be read to the end.
        if (!en.x->inEOF && !en.x->inErr) en.x->inErr = self->failed;
        if (!en.x->outErr) en.x->outErr = self->failed;
        self->wakeLocked(*en.x);
        en.x->datagrams.Close();
      }
  }

  // The stream's side is finished; both finished (or a peer's unidirectional stream read): nghttp3 and we let go.
  void doneLocked(int64_t sid, bool readSide) {
    auto it = entries.find(sid);
    if (it == entries.end()) return;
    (readSide ? it->second.readDone : it->second.writeDone) = true;
    bool uni = (sid & 2) != 0;
    // Bit 0 tells who opened the stream: 2 is a client's unidirectional stream, so it is the
    // peer's for a server and our own for a client. Our own have no read side to finish, so their
    // entries stay.
    bool uniPeer = uni && ((sid & 1) == (isServer ? 0 : 1));
    if (uniPeer || (it->second.readDone && it->second.writeDone)) {
      // nghttp3 forgets the stream here. The entry is erased under the same lock, which is how
      // feedLocked knows to drop late bytes.
      if (h3) nghttp3_conn_close_stream(h3, sid, NGHTTP3_H3_NO_ERROR);
      if (it->second.x) it->second.x->datagrams.Close();
      entries.erase(it);
    }
  }

  // Records the first error and closes the connection with the code nghttp3 derives from it.
  // Waiting tasks are not woken here; watchEnd does that once the connection is done.
  void failLocked(int liberr) {
    if (failed) return;
    failed = libError(liberr);
    q->CloseWithError(nghttp3_err_infer_quic_app_error_code(liberr), nghttp3_strerror(liberr));
  }

  // Client: a request on a new stream. A body (or a tunnel) goes through the data reader.
  Result<std::shared_ptr<Exchange>> submitLocked(const quic::StreamPtr& st, std::vector<nghttp3_nv> nva,
                                                 bool withBody) {
    if (failed) return Fail(failed);
    auto x = std::make_shared<Exchange>();
    x->sid = int64_t(st->ID());
    x->st = st;
    x->outStarted = withBody;
    // The entry goes in before the submission, since the pump below looks the stream up there. A
    // failed submission takes it out again.
    entries[x->sid] = Entry{st, x};
    nghttp3_data_reader dr{readBody};
    int rv = nghttp3_conn_submit_request(h3, x->sid, nva.data(), nva.size(), withBody ? &dr : nullptr, x.get());
    if (rv != 0) {
      entries.erase(x->sid);
      return Fail(libError(rv));
    }
    if (!withBody) x->outEOF = true;
    pumpLocked();
    return x;
  }

  // Server: the response head, the body to follow through the data reader.
  void respondLocked(Exchange& x, int status, const http::Header& h) {
    // The first response wins, so a later call for the same exchange does nothing.
    if (x.outStarted || failed) return;
    x.outStarted = true;
    std::string st = std::to_string(status);
    std::vector<std::pair<std::string, std::string>> fields;
    for (auto& [k, vs] : h.All()) {
      auto n = lower(k);
      if (connectionSpecific(n)) continue;
      for (auto& v : vs) fields.emplace_back(n, v);
    }
    // Views are taken only after fields is complete, because a growing vector moves its strings
    // and would leave earlier views dangling.
    std::vector<nghttp3_nv> nva{nv(":status", st)};
    for (auto& [n, v] : fields) nva.push_back(nv(n, v));
    nghttp3_data_reader dr{readBody};
    // The stream may have been let go of while the handler was running, and nghttp3 no longer
    // knows it then.
    if (!entries.count(x.sid)) return;
    int rv = nghttp3_conn_submit_response(h3, x.sid, nva.data(), nva.size(), &dr);
    if (rv != 0) {
      // A stream the peer reset meanwhile is no reason to end the connection.
      if (nghttp3_err_is_fatal(rv)) failLocked(rv);
      return;
    }
    trace("response", x.sid, st);
    pumpLocked();
  }

  // More body (or its end) for nghttp3.
  void bodyMoreLocked(Exchange& x) {
    // nghttp3 skips a stream whose data callback returned WOULDBLOCK until it is resumed, so new
    // body would otherwise sit in pending.
    if (x.outBlocked && h3) {
      x.outBlocked = false;
      nghttp3_conn_resume_stream(h3, x.sid);
    }
    pumpLocked();
  }

  // Copies b into the exchange piece by piece, waiting while too much is queued. Success means
  // that all of b is queued, not that it was sent; after a failure a first part may already be on
  // its way.
  Task<Result<size_t>> writeBody(std::shared_ptr<Exchange> x, std::span<const std::byte> b) {
    size_t total = b.size();
    while (!b.empty()) {
      {
        std::unique_lock lk(mu);
        if (x->outErr) co_return Fail(x->outErr);
        if (failed) co_return Fail(failed);
        if (x->outEOF) co_return Fail(ErrClosedPipe());
        // The bytes are counted in each place they can wait: not yet handed over, handed but
        // unacknowledged, and in the stream's write queue.
        size_t queued = x->pendingBytes + x->handedBytes - x->handedAcked;
        auto it = entries.find(x->sid);
        if (it != entries.end()) queued += it->second.wqBytes;
        if (queued < kOutHigh) {
          // With 200000 bytes queued and 100000 to write, 62144 are taken to reach the limit of
          // 262144, and the other 37856 wait for space.
          size_t n = std::min(b.size(), kOutHigh - queued);
          auto p = reinterpret_cast<const uint8_t*>(b.data());
          x->pending.emplace_back(p, p + n);
          x->pendingBytes += n;
          b = b.subspan(n);
          bodyMoreLocked(*x);
          continue;
        }
      }
      if (x->writeDeadline) {
        // The time left is worked out anew for each wait, so several wakes do not stretch the
        // deadline.
        auto left = *x->writeDeadline - net::Clock::now();
        if (left <= net::Clock::duration::zero()) co_return Fail(ErrTimeout());
        auto r = co_await WithTimeout(recvSig(x->spaceSig), left);
        if (!r) co_return Fail(r.error());
      } else {
        co_await x->spaceSig.Recv();
      }
    }
    co_return total;
  }

  static Task<Result<>> recvSig(Chan<bool> c) {
    co_await c.Recv();
    co_return Result<>{};
  }

  // The end travels through nghttp3 behind the queued body, so data written earlier still goes
  // out. A second call does nothing.
  void endBodyLocked(Exchange& x) {
    if (x.outEOF) return;
    x.outEOF = true;
    bodyMoreLocked(x);
  }

  Task<Result<size_t>> readBody(std::shared_ptr<Exchange> x, std::span<std::byte> buf) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (!x->in.empty()) {
          size_t n = 0;
          // With chunks of 10 and 20 bytes and room for 15, this takes 10 and then 5, leaving
          // inOff = 5 and inBytes = 15.
          while (n < buf.size() && !x->in.empty()) {
            auto& f = x->in.front();
            size_t k = std::min(buf.size() - n, f.size() - x->inOff);
            std::memcpy(buf.data() + n, f.data() + x->inOff, k);
            n += k;
            x->inOff += k;
            if (x->inOff == f.size()) {
              x->in.pop_front();
              x->inOff = 0;
            }
          }
          x->inBytes -= n;
          if (x->inBytes < kInHigh) signal(x->drainSig);
          co_return n;
        }
        // Buffered data was served first, so an end or error shows up only after the last byte
        // before it was read.
        if (x->inEOF) co_return Fail(ErrEOF());
        if (x->inErr) co_return Fail(x->inErr);
        if (x->readerGone) co_return Fail(ErrClosedPipe());
      }
      if (x->readDeadline) {
        auto left = *x->readDeadline - net::Clock::now();
        if (left <= net::Clock::duration::zero()) co_return Fail(ErrTimeout());
        auto r = co_await WithTimeout(recvSig(x->inSig), left);
        if (!r) co_return Fail(r.error());
      } else {
        co_await x->inSig.Recv();
      }
    }
  }

  // The reader is done with the stream before its end: the peer is asked to stop sending.
  void stopReadingLocked(Exchange& x, uint64_t code) {
    if (x.readerGone) return;
    // Set before the drain signal, so a reader task held back by the input limit sees it and goes
    // on.
    x.readerGone = true;
    x.in.clear();
    x.inBytes = 0;
    signal(x.drainSig);
    // When the input has already ended or failed there is nothing to cancel, and only the buffered
    // data is dropped.
    if (!x.inEOF && !x.inErr) {
      x.st->CancelRead(code);
      if (h3) nghttp3_conn_shutdown_stream_read(h3, x.sid);
    }
  }

  // Ends both directions at once with why as the reason, keeping errors that were set earlier.
  // Repeating it is harmless to entries, because the entry is gone after the first time.
  void resetLocked(Exchange& x, uint64_t code, Error why) {
    if (!x.inEOF && !x.inErr) x.inErr = why;
    if (!x.outErr) x.outErr = why;
    x.st->CancelRead(code);
    x.st->CancelWrite(code);
    if (h3) {
      nghttp3_conn_shutdown_stream_read(h3, x.sid);
      nghttp3_conn_shutdown_stream_write(h3, x.sid);
    }
    wakeLocked(x);
    auto it = entries.find(x.sid);
    if (it != entries.end()) {
      // Unsent chunks are discarded. Marking the read side done makes doneLocked remove the entry
      // now, without waiting for the reader or writer task.
      it->second.wq.clear();
      it->second.wqBytes = 0;
      it->second.readDone = true;
      doneLocked(x.sid, false);
    }
  }

  Error sendDatagram(const Exchange& x, View payload) {
    auto d = PackDatagram(uint64_t(x.sid), payload);
    return q->SendDatagram(d);
  }

  static Task<void> serveRequest(std::shared_ptr<Session> self, std::shared_ptr<Exchange> x);

  // ud is the session pointer that Init gave nghttp3. The callbacks run inside nghttp3 calls made
  // with mu held, so they must not lock it again.
  static Session& of(void* ud) { return *static_cast<Session*>(ud); }
  std::shared_ptr<Exchange> exchange(int64_t sid) {
    auto it = entries.find(sid);
    return it == entries.end() ? nullptr : it->second.x;
  }

  static int onAcked(nghttp3_conn*, int64_t sid, uint64_t n, void* ud, void*) {
    auto x = of(ud).exchange(sid);
    if (!x) return 0;
    // Acknowledgements need not match chunk borders: with chunks of 100 and 50 bytes, 120
    // acknowledged frees the first and leaves handedAcked at 20.
    x->handedAcked += n;
    while (!x->handed.empty() && x->handedAcked >= x->handed.front().size()) {
      x->handedAcked -= x->handed.front().size();
      x->handedBytes -= x->handed.front().size();
      x->handed.pop_front();
    }
    return 0;
  }
  static int onHeader(nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                      void*) {
    Session& s = of(ud);
    auto x = s.exchange(sid);
    if (!x) return 0;
    std::string n = str(name), v = str(value);
    if (s.isServer) {
      // Pseudo-header fields go to their own members and others to headers; an unknown name
      // starting with a colon is ignored.
      if (n == ":method") x->method = v;
      else if (n == ":scheme") x->scheme = v;
      else if (n == ":authority") x->authority = v;
      else if (n == ":path") x->path = v;
      else if (n == ":protocol") x->protocol = v;
      else if (n.empty() || n[0] != ':') x->headers.Add(n, v);
    } else if (n == ":status") {
      x->status = std::atoi(v.c_str());
    } else if (n.empty() || n[0] != ':') {
      x->headers.Add(n, v);
    }
    return 0;
  }
  static int onEndHeaders(nghttp3_conn*, int64_t sid, int, void* ud, void*) {
    Session& s = of(ud);
    auto x = s.exchange(sid);
    if (!x) return 0;
    if (!s.isServer && x->status >= 100 && x->status < 200) {
      // An interim response: the final one follows.
      x->status = 0;
      x->headers = {};
      return 0;
    }
    // On a server feedLocked sees this flag after the read and starts the handler, while on a
    // client the signal wakes waitHead.
    x->headDone = true;
    if (!s.isServer) s.trace("response", sid, std::to_string(x->status));
    signal(x->headSig);
    return 0;
  }
  static int onData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* ud, void*) {
    auto x = of(ud).exchange(sid);
    if (!x || x->readerGone || len == 0) return 0;
    // The bytes are nghttp3's only during the callback, so they are copied.
    x->in.emplace_back(data, data + len);
    x->inBytes += len;
    signal(x->inSig);
    return 0;
  }
  static int onEndStream(nghttp3_conn*, int64_t sid, void* ud, void*) {
    if (auto x = of(ud).exchange(sid)) {
      x->inEOF = true;
      signal(x->inSig);
      // waitHead is woken as well, so that a stream ending before its head fails the request
      // instead of leaving it waiting.
      signal(x->headSig);
    }
    return 0;
  }
  static int onStopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
    Session& s = of(ud);
    auto it = s.entries.find(sid);
    if (it == s.entries.end()) return 0;
    it->second.st->CancelWrite(code);
    if (auto& x = it->second.x) {
      if (!x->outErr) x->outErr = Error("http3: the peer stopped reading the stream");
      signal(x->spaceSig);
    }
    return 0;
  }
  static int onResetStream(nghttp3_conn*, int64_t sid, uint64_t, void* ud, void*) {
    Session& s = of(ud);
    if (auto x = s.exchange(sid)) {
      if (!x->inEOF && !x->inErr) x->inErr = Error("http3: the peer reset the stream");
      s.wakeLocked(*x);
    }
    return 0;
  }
  static nghttp3_ssize readBody(nghttp3_conn* conn, int64_t sid, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* ud, void*) {
    auto x = of(ud).exchange(sid);
    (void)conn;
    if (!x) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    size_t k = 0;
    while (k < veccnt && !x->pending.empty()) {
      // nghttp3 keeps pointers to these bytes until they are acknowledged, so the chunk moves to
      // handed and onAcked frees it. Moving the vector leaves its storage in place.
      x->handed.push_back(std::move(x->pending.front()));
      x->pending.pop_front();
      auto& b = x->handed.back();
      x->pendingBytes -= b.size();
      x->handedBytes += b.size();
      vec[k++] = {b.data(), b.size()};
    }
    // The end flag can go along with the last data, which spares another round.
    if (x->pending.empty() && x->outEOF) *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (k == 0 && !(*flags & NGHTTP3_DATA_FLAG_EOF)) {
      // bodyMoreLocked looks at this flag to resume the stream when more body or its end arrives.
      x->outBlocked = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return nghttp3_ssize(k);
  }

  std::mutex mu;
  nghttp3_conn* h3 = nullptr;
  quic::QuicConnPtr q;
  bool isServer;
  Options opt;
  http::Handler handler;
  std::map<int64_t, Entry> entries;
  int64_t ctrlSid = -1;
  bool ctrlSpliced = false;
  Bytes ctrlHead;
  // Empty until the peer's SETTINGS have arrived, which differs from having received an empty
  // list.
  std::optional<std::vector<Setting>> peerSettings;
  // Set once and never cleared. Once set, nothing more is fed to nghttp3 or pumped from it.
  Error failed;
  // Server: requests handed to the handler and not yet finished, and the idle timer (with an idle time-out).
  int64_t openRequests = 0;
  uint64_t idleGen = 0;
  std::unique_ptr<boost::asio::steady_timer> idleTimer;
};

// ---- the tunnel -------------------------------------------------------------------------------------------

Tunnel::Tunnel(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x) : s_(std::move(s)), x_(std::move(x)) {}
Tunnel::~Tunnel() { Close(); }
uint64_t Tunnel::StreamID() const { return uint64_t(x_->sid); }
Task<Result<size_t>> Tunnel::Read(std::span<std::byte> buf) { return s_->readBody(x_, buf); }
Task<Result<size_t>> Tunnel::Write(std::span<const std::byte> buf) { return s_->writeBody(x_, buf); }
// Ends only our direction; the peer's data can still be read.
Error Tunnel::CloseWrite() {
  std::lock_guard lk(s_->mu);
  s_->endBodyLocked(*x_);
  return {};
}
// Data already queued is still sent, followed by the end, while unread input is dropped. Calling
// it again, as the destructor may, changes nothing.
Error Tunnel::Close() {
  std::lock_guard lk(s_->mu);
  s_->endBodyLocked(*x_);
  s_->stopReadingLocked(*x_, NGHTTP3_H3_NO_ERROR);
  x_->ctxWatch.Stop();
  return {};
}
HostPort Tunnel::LocalAddr() const { return s_->q->LocalAddr(); }
HostPort Tunnel::RemoteAddr() const { return s_->q->RemoteAddr(); }
Error Tunnel::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(s_->mu);
  // A default-constructed deadline means none. The signal makes a read that is already waiting
  // check again with the new value.
  if (t == net::Deadline{}) x_->readDeadline.reset();
  else x_->readDeadline = t;
  signal(x_->inSig);
  return {};
}
Error Tunnel::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(s_->mu);
  if (t == net::Deadline{}) x_->writeDeadline.reset();
  else x_->writeDeadline = t;
  signal(x_->spaceSig);
  return {};
}
Error Tunnel::SendDatagram(View payload) { return s_->sendDatagram(*x_, payload); }
Task<Result<Bytes>> Tunnel::ReceiveDatagram() {
  auto d = co_await x_->datagrams.Recv();
  // The queue is closed when the stream is let go of or the connection ends, and that ends the
  // wait.
  if (!d) co_return Fail(quic::ErrApplicationClose());
  co_return std::move(*d);
}

namespace {

// A response body: the exchange's data as it arrives.
class ResponseBody final : public http::Body {
 public:
  ResponseBody(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x) : s_(std::move(s)), x_(std::move(x)) {}
  ~ResponseBody() override { Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await s_->readBody(x_, buf);
    // Once the body was read to its end the request is over, so a context ending later must not
    // reset it.
    if (!r && r.error().Is(ErrEOF())) x_->ctxWatch.Stop();
    co_return r;
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    x_->ctxWatch.Stop();
    // Closing after a full read sends no cancellation, since stopReadingLocked does that only for
    // input still open.
    s_->stopReadingLocked(*x_, NGHTTP3_H3_REQUEST_CANCELLED);
  }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Exchange> x_;
};

class RequestBody final : public http::Reader {
 public:
  RequestBody(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x, int64_t len)
      : s_(std::move(s)), x_(std::move(x)), len_(len) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return s_->readBody(x_, buf); }
  int64_t Len() const override { return len_; }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Exchange> x_;
  int64_t len_;
};

// A server's response. The head is held back until the first Write, Flush or Finish, so the
// handler can change headers and status up to then; later changes have no effect.
class Writer final : public StreamWriter {
 public:
  Writer(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x) : s_(std::move(s)), x_(std::move(x)) {}
  http::Header& Headers() override { return h_; }
  void WriteHeader(int code) override {
    // The first non-zero code is kept.
    if (!status_) status_ = code;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    head();
    if (b.empty()) co_return 0;
    co_return co_await s_->writeBody(x_, b);
  }
  Task<Error> Flush() override {
    head();
    std::lock_guard lk(s_->mu);
    // Reports an error known so far but does not wait for queued data to reach the network.
    co_return s_->failed ? s_->failed : x_->outErr;
  }
  uint64_t StreamID() const override { return uint64_t(x_->sid); }
  Error SendDatagram(View payload) override { return s_->sendDatagram(*x_, payload); }
  Task<Result<Bytes>> ReceiveDatagram() override {
    auto d = co_await x_->datagrams.Recv();
    if (!d) co_return Fail(quic::ErrApplicationClose());
    co_return std::move(*d);
  }
  // The handler returned.
  void Finish() {
    // A handler that wrote nothing still gets its head sent, with status 200 unless it set
    // another. The rest of the request body is then refused.
    head();
    std::lock_guard lk(s_->mu);
    s_->endBodyLocked(*x_);
    s_->stopReadingLocked(*x_, NGHTTP3_H3_NO_ERROR);
  }

 private:
  void head() {
    if (sent_) return;
    sent_ = true;
    std::lock_guard lk(s_->mu);
    s_->respondLocked(*x_, status_ ? status_ : 200, h_);
  }
  std::shared_ptr<Session> s_;
  std::shared_ptr<Exchange> x_;
  http::Header h_;
  int status_ = 0;
  bool sent_ = false;
};

// The request's fields; keep holds every text the fields point into (a deque: its strings never move).
std::vector<nghttp3_nv> requestFields(std::string method, std::string scheme, std::string authority,
                                      std::string path, std::string protocol, const http::Header& h,
                                      std::deque<std::string>& keep) {
  // The views must point at the strings in keep and not at the parameters, which are gone when add
  // returns.
  auto add = [&keep](std::vector<nghttp3_nv>& nva, std::string n, std::string v) {
    keep.push_back(std::move(n));
    auto& kn = keep.back();
    keep.push_back(std::move(v));
    nva.push_back(nv(kn, keep.back()));
  };
  std::vector<nghttp3_nv> nva;
  // A plain CONNECT carries neither :scheme nor :path, while an extended one carries both along
  // with :protocol. Pseudo-header fields must come before the ordinary ones, hence the order
  // below.
  bool classic = method == "CONNECT" && protocol.empty();
  add(nva, ":method", method);
  if (!classic) add(nva, ":scheme", scheme);
  add(nva, ":authority", authority);
  if (!classic) add(nva, ":path", path);
  if (!protocol.empty()) add(nva, ":protocol", protocol);
  for (auto& [k, vs] : h.All()) {
    auto n = lower(k);
    if (connectionSpecific(n)) continue;
    for (auto& v : vs) add(nva, n, v);
  }
  return nva;
}

}  // namespace

// Builds the request from the exchange, runs the handler and finishes the response whatever the
// handler did. The Writer lives in this coroutine, so a handler must not keep a reference to it.
Task<void> Session::serveRequest(std::shared_ptr<Session> self, std::shared_ptr<Exchange> x) {
  http::ServerRequest r;
  auto doneCtx = Context::WithCancel(Context::Background());
  ContextPtr ctx = doneCtx.first;
  CancelFunc cancel = doneCtx.second;
  int64_t len = -1;
  {
    std::lock_guard lk(self->mu);
    x->done = ctx;
    x->endDone = [cancel] { cancel(); };
    // The stream may have failed before endDone was set, when wakeLocked had nothing to call, so
    // that case is caught here.
    if (x->inErr || self->failed) cancel();
    r.Method = x->method;
    r.Target = x->path;
    // For "/a?b=1" the Target keeps everything and Path is "/a". Without a question mark the whole
    // path is taken.
    r.Path = x->path.substr(0, x->path.find('?'));
    r.Proto = "HTTP/3.0";
    r.Protocol = x->protocol;
    r.Host = x->authority;
    r.Headers = x->headers;
    auto cl = x->headers.Get("Content-Length");
    if (!cl.empty()) len = std::atoll(cl.c_str());
  }
  r.ContentLength = len;
  r.Body = std::make_shared<RequestBody>(self, x, len);
  r.RemoteAddr = self->q->RemoteAddr();
  r.LocalAddr = self->q->LocalAddr();
  r.Done = ctx;
  Writer w(self, x);
  try {
    if (self->handler) co_await self->handler(w, r);
    else co_await http::NotFound(w);
  } catch (const std::exception& e) {
    // An exception ends only this request, since the steps below still run for it.
    runtime::ReportPanic(e.what());
  }
  w.Finish();
  cancel();
  // Must come last and on each path, because the idle timer starts only when openRequests is back
  // at zero.
  self->requestEnded();
}

// ---- client -----------------------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::New(quic::QuicConnPtr conn, Options opt) {
  // Init comes before the session's tasks are started, so a failure here leaves none running.
  auto s = std::make_shared<Session>(std::move(conn), false, std::move(opt), nullptr);
  if (auto e = s->Init()) return Fail(e);
  s->Start();
  return std::shared_ptr<Client>(new Client(s));
}

// The session's tasks hold it on their own, so dropping the Client does not by itself close the
// connection; Close does.
Client::~Client() = default;

const quic::QuicConnPtr& Client::Conn() const { return s_->q; }

std::optional<std::vector<Setting>> Client::PeerSettings() const {
  std::lock_guard lk(s_->mu);
  return s_->peerSettings;
}

bool Client::Broken() const {
  std::lock_guard lk(s_->mu);
  return bool(s_->failed) || bool(s_->q->Err());
}

Error Client::Close() { return s_->q->CloseWithError(NGHTTP3_H3_NO_ERROR, ""); }

namespace {

Task<Result<>> waitHead(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x) {
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      // Checked first, so a complete head is delivered even if the stream has failed since.
      if (x->headDone) co_return Result<>{};
      if (x->inErr || x->inEOF || s->failed) {
        // The connection's end says why, when it ended (a 0-RTT refusal above all: the caller sends again).
        if (Error e = s->q->Err()) co_return Fail(e);
        if (x->inErr) co_return Fail(x->inErr);
        if (s->failed) co_return Fail(s->failed);
        co_return Fail("http3: the response ended early");
      }
    }
    co_await x->headSig.Recv();
  }
}

// Copies a request body into the exchange, then ends it.
Task<void> pumpBody(std::shared_ptr<Session> s, std::shared_ptr<Exchange> x, http::ReaderPtr body) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      std::lock_guard lk(s->mu);
      if (n.error().Is(ErrEOF())) s->endBodyLocked(*x);
      else s->resetLocked(*x, NGHTTP3_H3_REQUEST_CANCELLED, n.error());
      co_return;
    }
    auto w = co_await s->writeBody(x, std::span(buf.data(), *n));
    if (!w) co_return;
  }
}

}  // namespace

Task<Result<http::Response>> Client::RoundTrip(ContextPtr ctx, http::Request req) {
  auto s = s_;
  auto st = co_await WithContext(s->q->OpenStreamSync(), ctx);
  if (!st) co_return Fail(st.error());
  std::string authority = req.Url.HostHeader();
  // A Host header takes the place of the URL's host in :authority; connectionSpecific then keeps
  // it out of the fields.
  if (auto h = req.Headers.Get("Host"); !h.empty()) authority = h;
  // A caller asks for an extended CONNECT through this header entry. It is removed because
  // requestFields writes the pseudo-header field itself.
  std::string protocol = req.Headers.Get(":protocol");
  req.Headers.Del(":protocol");
  bool connect = req.Method == "CONNECT";
  // A CONNECT keeps its sending side open even without a body, because the stream is to serve as a
  // tunnel.
  bool withBody = bool(req.Body) || connect;
  Result<std::shared_ptr<Exchange>> x;
  {
    std::deque<std::string> keep;
    std::string len;
    // The length is announced only when the body knows it, is not marked as streaming, and the
    // caller set none.
    if (req.Body && req.Body->Len() >= 0 && !req.StreamBody && !req.Headers.Has("Content-Length")) {
      len = std::to_string(req.Body->Len());
      req.Headers.Set("Content-Length", len);
    }
    auto nva = requestFields(req.Method, req.Url.Scheme.empty() ? "https" : req.Url.Scheme, authority,
                             req.Url.Target.empty() ? "/" : req.Url.Target, protocol, req.Headers, keep);
    std::lock_guard lk(s->mu);
    x = s->submitLocked(*st, std::move(nva), withBody);
    if (x) s->trace("request", (*x)->sid, protocol.empty() ? req.Method : req.Method + " " + protocol);
  }
  if (!x) co_return Fail(x.error());
  auto ex = *x;
  // Started after the submission, since the reader stops at once if the stream has no entry.
  runtime::Spawn(Session::reader(s, *st, {}));
  // The body is sent by a task of its own, so a response that comes before the upload is finished
  // is seen at once.
  if (req.Body) runtime::Spawn(pumpBody(s, ex, req.Body));
  auto h = co_await WithContext(waitHead(s, ex), ctx);
  if (!h) {
    std::lock_guard lk(s->mu);
    // The wait can end because the context did, with the stream still open, so it is reset to let
    // go of it on both sides.
    s->resetLocked(*ex, NGHTTP3_H3_REQUEST_CANCELLED, h.error());
    co_return Fail(h.error());
  }
  http::Response resp;
  {
    std::lock_guard lk(s->mu);
    resp.StatusCode = ex->status;
    resp.Headers = ex->headers;
    auto cl = ex->headers.Get("Content-Length");
    if (!cl.empty()) resp.ContentLength = std::atoll(cl.c_str());
  }
  // Past the head the context still bounds the body: its end resets the stream. Not under the lock: a context
  // that has ended already runs the reset at once, and the reset takes the lock.
  std::weak_ptr<Session> ws = s;
  // The context may outlive the request by far, and weak pointers keep its callback from holding
  // the session and exchange.
  std::weak_ptr<Exchange> wx = ex;
  ex->ctxWatch = ctx->AfterFunc([ws, wx, ctx] {
    auto s = ws.lock();
    auto x = wx.lock();
    if (!s || !x) return;
    std::lock_guard lk(s->mu);
    s->resetLocked(*x, NGHTTP3_H3_REQUEST_CANCELLED, ctx->Err());
  });
  resp.Status = std::to_string(resp.StatusCode);
  resp.Proto = "HTTP/3.0";
  resp.Url = req.Url;
  resp.Body = std::make_shared<ResponseBody>(s, ex);
  co_return resp;
}

Task<Result<ConnectResult>> Client::Connect(ContextPtr ctx, ConnectRequest req) {
  auto s = s_;
  auto st = co_await WithContext(s->q->OpenStreamSync(), ctx);
  if (!st) co_return Fail(st.error());
  Result<std::shared_ptr<Exchange>> x;
  {
    std::deque<std::string> keep;
    auto nva = requestFields("CONNECT", req.scheme, req.authority, req.path, req.protocol, req.headers, keep);
    std::lock_guard lk(s->mu);
    // The data reader is always attached, since the tunnel's bytes are sent as the request's body.
    x = s->submitLocked(*st, std::move(nva), true);
    if (x) s->trace("request", (*x)->sid, req.protocol.empty() ? "CONNECT" : "CONNECT " + req.protocol);
  }
  if (!x) co_return Fail(x.error());
  auto ex = *x;
  runtime::Spawn(Session::reader(s, *st, {}));
  // The context bounds only the wait for the head; ending it later does not touch the tunnel.
  auto h = co_await WithContext(waitHead(s, ex), ctx);
  if (!h) {
    std::lock_guard lk(s->mu);
    s->resetLocked(*ex, NGHTTP3_H3_REQUEST_CANCELLED, h.error());
    co_return Fail(h.error());
  }
  ConnectResult out;
  {
    std::lock_guard lk(s->mu);
    out.response.StatusCode = ex->status;
    out.response.Headers = ex->headers;
  }
  out.response.Status = std::to_string(out.response.StatusCode);
  out.response.Proto = "HTTP/3.0";
  // Any 2xx status opens the tunnel and leaves out.response.Body unset. With any other status the
  // sending side is ended at once.
  if (out.response.StatusCode >= 200 && out.response.StatusCode < 300) {
    out.tunnel = std::make_shared<Tunnel>(s, ex);
  } else {
    // Refused: what the refusal carries is the body.
    out.response.Body = std::make_shared<ResponseBody>(s, ex);
    std::lock_guard lk(s->mu);
    s->endBodyLocked(*ex);
  }
  co_return out;
}

// Writes the type varint that the peer's classify looks for and returns the stream with nothing
// else sent. It has no entry, so nghttp3 never sees it.
Task<Result<quic::StreamPtr>> Client::OpenClaimed(uint64_t type) {
  auto st = co_await s_->q->OpenStreamSync();
  if (!st) co_return Fail(st.error());
  Bytes p;
  AppendVarint(p, type);
  auto w = co_await (*st)->Write(std::as_bytes(std::span(p)));
  if (!w) co_return Fail(w.error());
  co_return *st;
}

Task<Result<Response>> Client::Get(std::string authority, std::string path, std::function<void(View)> sink) {
  http::Request req;
  auto u = http::URL::Parse("https://" + authority + path);
  if (!u) co_return Fail(u.error());
  req.Url = *u;
  auto r = co_await RoundTrip(Context::Background(), std::move(req));
  if (!r) co_return Fail(r.error());
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await r->Body->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) break;
      // When the connection has ended, its own error tells more than the one left on the stream.
      if (Error e = s_->q->Err()) co_return Fail(e);
      co_return Fail(n.error());
    }
    // The view points into buf, which the next read overwrites, so sink must copy what it wants to
    // keep.
    if (sink) sink(View(reinterpret_cast<const uint8_t*>(buf.data()), *n));
  }
  Response out;
  out.status = r->StatusCode;
  for (auto& [k, vs] : r->Headers.All())
    for (auto& v : vs) out.headers.emplace_back(lower(k), v);
  co_return out;
}

// ---- server -----------------------------------------------------------------------------------------------

Task<void> ServeConn(quic::QuicConnPtr conn, http::Handler handler, Options opt) {
  // Returns only when the connection is done, so a caller can await it for the connection's whole
  // life.
  auto s = std::make_shared<Session>(conn, true, std::move(opt), std::move(handler));
  if (s->Init()) {
    conn->CloseWithError(NGHTTP3_H3_INTERNAL_ERROR, "");
    co_return;
  }
  s->Start();
  co_await conn->Done();
}

Task<void> ServeListener(std::shared_ptr<quic::Listener> l, http::Handler handler, ConnHook perConn) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Options opt;
    if (perConn) {
      // The hook chooses the options for each connection, or returns none to have it closed
      // unserved. Without a hook the default options apply.
      auto o = perConn(*c);
      if (!o) {
        (*c)->CloseWithError(NGHTTP3_H3_NO_ERROR, "");
        continue;
      }
      opt = std::move(*o);
    }
    runtime::Spawn(ServeConn(*c, handler, std::move(opt)));
  }
}

Body Body::Of(std::shared_ptr<const std::string> s) {
  Body b;
  b.length = s->size();
  // The closure holds the string, so the views stay valid as long as chunk exists. off must not
  // exceed the length, or the subtraction would wrap.
  b.chunk = [s](uint64_t off, size_t max) {
    return View(reinterpret_cast<const uint8_t*>(s->data()) + off, std::min<size_t>(max, s->size() - off));
  };
  return b;
}

// Fits the simple Request and Reply handler onto ServeConn: the reply is built whole by handler,
// then its body is pulled and written chunk by chunk.
Task<void> Serve(quic::QuicConnPtr conn, Handler handler) {
  auto h = [handler](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
    Request req{r.Method, "https", r.Host, r.Target};
    Reply rep = handler ? handler(req) : Reply{404, {}, {}};
    for (auto& [k, v] : rep.headers) w.Headers().Add(k, v);
    if (rep.body.chunk) w.Headers().Set("Content-Length", std::to_string(rep.body.length));
    w.WriteHeader(rep.status);
    uint64_t off = 0;
    while (rep.body.chunk && off < rep.body.length) {
      // A body of 150000 bytes goes out as 65536, 65536 and 18928. Write waits when the stream is
      // behind, so the next chunk is fetched only when the last one was queued.
      View v = rep.body.chunk(off, size_t(std::min<uint64_t>(rep.body.length - off, 64 * 1024)));
      if (v.empty()) break;
      auto n = co_await w.Write(std::as_bytes(v));
      if (!n) co_return;
      off += v.size();
    }
    co_await w.Flush();
  };
  co_await ServeConn(std::move(conn), h);
}

}  // namespace korvel::http3
