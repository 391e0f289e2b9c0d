/*
 * Carries streams over one connection as framed messages. Outgoing bytes go from Stream::Write
 * through writeDataFrame, and control messages through writeControlFrame, into writeConn, which
 * orders them under connLock_ and shapes a client's early packets. One receive loop reads the
 * incoming frames and feeds each stream's pipe, from which Stream::Read takes the data. A client
 * calls Run before OpenStream, so that its settings come ahead of the first open. A stream closed
 * by this end leaves the map and sends Finish, while a closing session ends all its streams and
 * then the connection.
 */
#include "korvel/transport/anytls/session/session.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/pool/pool.h"
#include "korvel/constant/version.h"
#include "korvel/log/log.h"
#include "korvel/transport/anytls/util/routine.h"
#include "korvel/transport/anytls/util/string_map.h"

namespace korvel::anytls::session {
namespace {

// Named, not written `{}` in place: a temporary inside a co_await expression is what g++ 12 destroys twice.
constexpr std::span<const std::byte> kNoPayload{};

// A view, not a copy: the text must outlive the write that is awaited on it.
std::span<const std::byte> asBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view asText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Lowercase hex, high half of each byte first, so a byte of 10 gives "0a".
std::string md5Hex(std::span<const std::byte> b) {
  unsigned char md[16];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

}  // namespace

// --- Stream

Stream::Stream(Private, uint32_t id, SessionPtr sess, std::function<void()> dieHook)
    : id_(id), sess_(std::move(sess)), dieHook_(std::move(dieHook)) {
  // The receive loop writes into pipeW_ and Read takes from pipeR_.
  auto [r, w] = net::deadline::Pipe();
  pipeR_ = std::move(r);
  pipeW_ = std::move(w);
}

Stream::~Stream() = default;

net::Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  auto pipe = pipeR_;
  auto r = co_await pipe->Read(b);
  if (r) co_return r;
  {
    // The recorded reason replaces the pipe's own error, so a reader woken by a close learns why
    // the stream ended.
    std::lock_guard lk(stateLock_);
    if (dieErr_) co_return Fail(dieErr_);
  }
  if (r.error().Is(ErrTimeout())) co_return Fail(ErrTimeout());
  co_return r;
}

net::Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  // The stream's deadline is tested on entry and is not passed to the connection, which the other
  // streams share.
  if (writeDeadline_.Wait()->Fired()) co_return Fail(ErrTimeout());
  {
    std::lock_guard lk(stateLock_);
    if (dieErr_) co_return Fail(dieErr_);
  }
  auto sess = sess_;
  co_return co_await sess->writeDataFrame(id_, b);
}

void Stream::runDieHook() {
  // The exchange lets the hook run once at most, so one stream cannot return its session to the
  // pool twice.
  if (!hookRan_.exchange(true) && dieHook_) dieHook_();
}

Error Stream::closeWithError(const Error& err) {
  {
    std::lock_guard lk(stateLock_);
    // The first close decides the reason; a later call gets that reason back and sends no second
    // Finish.
    if (dieErr_) return dieErr_;
    dieErr_ = err;
  }
  // Closed after dieErr_ is set, so that a reader woken here finds the reason.
  pipeR_->Close();
  // The hook may offer the session for reuse before this stream's Finish leaves. The next stream
  // has its own id, so the two do not mix.
  runDieHook();
  if (sess_->IsClosed()) return ErrClosedPipe();
  sess_->streamClosed(id_);
  return {};
}

// Sends no Finish and leaves the map alone, because the callers have already taken the stream out
// of it. The hook still runs: after the peer's Finish, this is how a client session gets back to
// the pool.
void Stream::closeLocally(const Error& why) {
  {
    std::lock_guard lk(stateLock_);
    if (dieErr_) return;
    dieErr_ = why ? why : ErrNetClosing();
  }
  pipeR_->Close();
  runDieHook();
}

Error Stream::Close() { return closeWithError(ErrClosedPipe()); }

HostPort Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
HostPort Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Error Stream::SetReadDeadline(net::Deadline t) { return pipeR_->SetReadDeadline(t); }
Error Stream::SetWriteDeadline(net::Deadline t) {
  writeDeadline_.Set(t);
  return {};
}
Error Stream::SetDeadline(net::Deadline t) {
  writeDeadline_.Set(t);
  return pipeR_->SetReadDeadline(t);
}

net::Task<Error> Stream::HandshakeSuccess() {
  if (reported_.exchange(true) || sess_->PeerVersion() < 2) co_return Error();
  auto sess = sess_;
  // An empty payload is the success signal; the receiver closes the stream only when text comes
  // with the result.
  auto r = co_await sess->writeControlFrame(OpenResult, id_, kNoPayload);
  co_return r ? Error() : r.error();
}

net::Task<Error> Stream::HandshakeFailure(const Error& err) {
  if (reported_.exchange(true) || sess_->PeerVersion() < 2) co_return Error();
  auto sess = sess_;
  std::string text = err ? err.Text() : std::string();
  auto r = co_await sess->writeControlFrame(OpenResult, id_, asBytes(text));
  co_return r ? Error() : r.error();
}

void Stream::Abort() { sess_->Close(); }
Error Stream::EndedUnheard() const { return sess_->EndedUnheard(); }

// --- Session

Session::Session(Private, net::ConnPtr conn, padding::HolderPtr holder, bool isClient, NewStreamFn onNewStream)
    : conn_(conn), reader_(net::NewBufferedConn(conn)), padding_(std::move(holder)), isClient_(isClient),
      onNewStream_(std::move(onNewStream)) {
  // Only a client pads; writeConn turns this off once the scheme's stop is reached.
  sendPadding_ = isClient_;
}

Session::~Session() = default;

SessionPtr Session::NewClientSession(net::ConnPtr conn, padding::HolderPtr holder) {
  return std::make_shared<Session>(Private{}, std::move(conn), std::move(holder), true, nullptr);
}

SessionPtr Session::NewServerSession(net::ConnPtr conn, padding::HolderPtr holder, NewStreamFn onNewStream) {
  return std::make_shared<Session>(Private{}, std::move(conn), std::move(holder), false, std::move(onNewStream));
}

size_t Session::StreamCount() const {
  std::shared_lock lk(streamLock_);
  return streams_.size();
}

net::Task<void> Session::Run() {
  auto self = shared_from_this();
  if (!isClient_) {
    (void)co_await recvLoop();
    co_return;
  }
  // The version lets the server answer with its own, and the digest lets it send its scheme only
  // when the two differ.
  util::StringMap settings{{"v", "2"},
                           {"client", "korvel/" + std::string(constant::Version)},
                           {"padding-md5", padding_->Load()->Md5()}};
  co_await connLock_.Lock();
  // Holds back the settings and the first Open, so that they leave joined to the first write after
  // that open, as a single packet.
  buffering_ = true;
  connLock_.Unlock();
  auto text = util::ToBytes(settings);
  (void)co_await writeControlFrame(ClientSettings, 0, asBytes(text));
  // The session is passed as a parameter because a coroutine's parameters live in its frame, while
  // a temporary closure's captures would be gone after the first suspension.
  runtime::Spawn([](SessionPtr s) -> net::Task<void> { (void)co_await s->recvLoop(); }(self));
}

Error Session::Close() {
  // One caller gets past this exchange, so the hook, the streams and the connection are each
  // closed once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosedPipe();
  stopOpenWatch();
  if (dieHook_) dieHook_();
  std::map<uint32_t, StreamPtr> streams;
  {
    // closed_ is already set here. Code that adds a stream tests it under this lock, so a stream
    // is either in the swapped map or refused.
    std::unique_lock lk(streamLock_);
    streams.swap(streams_);
  }
  // Streams of a session the server ended read what it did, not a close of this side's own.
  Error why;
  {
    std::lock_guard lk(peerEndLock_);
    why = peerEnd_;
  }
  // Run without streamLock_, on the swapped-out map, since each stream's close may run a hook.
  for (auto& [id, s] : streams) s->closeLocally(why);
  return conn_->Close();
}

void Session::stopOpenWatch() {
  std::function<void()> stop;
  {
    std::lock_guard lk(synDoneLock_);
    // Taken out under the lock and called outside it, so each watch is stopped by one caller only.
    stop = std::exchange(synDone_, nullptr);
  }
  if (stop) stop();
}

net::Task<Result<StreamPtr>> Session::OpenStream(std::function<void()> hook) {
  if (IsClosed()) co_return Fail(ErrClosedPipe());
  auto self = shared_from_this();
  // Ids start at 1; control frames that belong to no stream use 0.
  const uint32_t id = streamId_.fetch_add(1) + 1;
  auto stream = std::make_shared<Stream>(Stream::Private{}, id, self, std::move(hook));
  // The first stream has no watch, since the server's version arrives only after the settings have
  // gone out. A peer below version 2 sends no open result, so a watch would close a healthy
  // session.
  if (id >= 2 && peerVersion_.load() >= 2) {
    std::weak_ptr<Session> weak = self;
    auto watch = util::NewDeadlineWatcher(openWatch_, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
    std::function<void()> previous;
    {
      std::lock_guard lk(synDoneLock_);
      previous = std::exchange(synDone_, std::move(watch));
    }
    // The session keeps a single watch; the one it replaces is stopped so that it cannot close the
    // session later.
    if (previous) previous();
  }
  auto sent = co_await writeControlFrame(Open, id, kNoPayload);
  if (!sent) co_return Fail(sent.error());
  co_await connLock_.Lock();
  // Cleared only after Open is queued. This sends nothing itself: the next writeConn call takes
  // the held bytes along.
  buffering_ = false;
  connLock_.Unlock();
  {
    std::unique_lock lk(streamLock_);
    // Tested under streamLock_ because Close empties the map under it; a stream added later would
    // never be closed.
    if (IsClosed()) co_return Fail(ErrClosedPipe());
    streams_[id] = stream;
  }
  co_return stream;
}

void Session::streamClosed(uint32_t id) {
  {
    std::unique_lock lk(streamLock_);
    // Data that still arrives for this id finds no stream and is read and dropped.
    streams_.erase(id);
  }
  // Close is synchronous: the Finish leaves in a task of its own, behind any write already queued.
  runtime::Spawn([](SessionPtr s, uint32_t id) -> net::Task<void> {
    (void)co_await s->writeControlFrame(Finish, id, kNoPayload);
  }(shared_from_this(), id));
}

net::Task<Error> Session::recvLoop() {
  auto self = shared_from_this();
  bool settingsReceived = false;
  Error err;
  try {
    err = co_await recvFrames(settingsReceived);
  } catch (...) {
    util::LogBug(std::current_exception());
  }
  // Recorded only when the connection ended first. After a close by this end the read fails too,
  // but that failure says nothing about the peer.
  if (err && !IsClosed()) {
    std::lock_guard lk(peerEndLock_);
    peerEnd_ = err;
  }
  // Comes after peerEnd_ is stored, because Close hands that reason to the streams.
  Close();
  co_return err;
}

Error Session::EndedUnheard() const {
  if (heard_.load() || !IsClosed()) return {};
  std::lock_guard lk(peerEndLock_);
  return peerEnd_;
}

net::Task<Error> Session::handleClientSettings(std::span<const std::byte> payload, bool& settingsReceived) {
  auto m = util::StringMapFromBytes(asText(payload));
  auto f = padding_->Load();
  auto md5 = m.find("padding-md5");
  // A missing digest counts as a different one, so the client is sent the whole scheme.
  if (md5 == m.end() || md5->second != f->Md5()) {
    auto r = co_await writeControlFrame(PaddingUpdate, 0, asBytes(f->RawScheme()));
    if (!r) co_return r.error();
  }
  if (auto v = m.find("v"); v != m.end()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v->second.data(), v->second.data() + v->second.size(), n);
    // The whole value has to be a number: "2" is accepted, "2x" is not, and "1" gets no answer.
    if (ec == std::errc() && p == v->second.data() + v->second.size() && n >= 2) {
      peerVersion_ = static_cast<uint8_t>(n);
      auto r = co_await writeControlFrame(ServerSettings, 0, asBytes("v=2"));
      if (!r) co_return r.error();
    }
  }
  // From here on Open frames are accepted, even if the settings named no version.
  settingsReceived = true;
  co_return Error();
}

net::Task<Error> Session::recvFrames(bool& settingsReceived) {
  auto reader = reader_;
  // Shared by the control frames, so its contents last only until the next payload is read.
  std::vector<std::byte> small;
  // Reads the frame's whole payload into `small`.
  auto readPayload = [&](size_t n) -> net::Task<Error> {
    small.resize(n);
    co_return co_await net::ReadFull(*reader, std::span<std::byte>(small));
  };
  for (;;) {
    if (IsClosed()) co_return ErrClosedPipe();
    rawHeader h;
    if (auto e = co_await net::ReadFull(*reader, std::span<uint8_t>(h.b))) co_return e;
    // One complete header is enough: from now on EndedUnheard reports nothing.
    heard_ = true;
    const uint32_t sid = h.StreamID();
    const size_t len = h.Length();
    switch (h.Cmd()) {
      case Pad:
        if (len > 0) {
          // Padding is read and thrown away, to bring the reader to the next header.
          if (auto e = co_await readPayload(len)) co_return e;
        }
        break;
      case Open: {
        if (!isClient_ && !settingsReceived) {
          (void)co_await writeControlFrame(Alert, 0, asBytes("client did not send its settings"));
          // An empty error ends the loop without leaving a reason in peerEnd_.
          co_return Error();
        }
        StreamPtr s;
        {
          std::unique_lock lk(streamLock_);
          // A close under way (a failed write, Abort) has emptied the map or is about to: a stream added after
          // that would hold the session, and be held by it, for good.
          if (IsClosed()) co_return ErrClosedPipe();
          // An Open for an id already in use is ignored, and the existing stream goes on.
          if (!streams_.contains(sid)) {
            s = std::make_shared<Stream>(Stream::Private{}, sid, shared_from_this(), nullptr);
            streams_[sid] = s;
          }
        }
        if (s) {
          if (onNewStream_) {
            // The handler gets a task of its own, so the loop can go on to read the data that
            // handler waits for.
            runtime::Spawn(onNewStream_(s));
          } else {
            // A client has no handler, so a stream opened by the server is closed at once and
            // answered with Finish.
            s->closeWithError(ErrClosedPipe());
          }
        }
        break;
      }
      case Data: {
        if (len == 0) break;
        auto block = pool::Get(static_cast<ptrdiff_t>(len));
        // Read before the lookup, because the payload must leave the connection even when no
        // stream wants it.
        if (auto e = co_await net::ReadFull(*reader, block.Bytes())) co_return e;
        StreamPtr s;
        {
          // The lock covers only the lookup; the pipe write below may suspend and must not hold
          // it.
          std::shared_lock lk(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
        }
        if (s) {
          // Awaited before the next frame, which keeps the stream's bytes in order and block
          // alive. A failed write is ignored, so one closed stream does not end the session.
          auto w = s->pipeW_;
          (void)co_await w->Write(block.Bytes());
        }
        break;
      }
      case Finish: {
        StreamPtr s;
        {
          std::unique_lock lk(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) {
            s = std::move(it->second);
            // Removed before closeLocally, which does not touch the map; no Finish goes back.
            streams_.erase(it);
          }
        }
        if (s) s->closeLocally();
        break;
      }
      case ClientSettings:
        if (len > 0) {
          if (auto e = co_await readPayload(len)) co_return e;
          if (!isClient_) {
            if (auto e = co_await handleClientSettings(small, settingsReceived)) co_return e;
          }
        }
        break;
      case Alert:
        if (len > 0) {
          if (auto e = co_await readPayload(len)) co_return e;
          if (isClient_) log::Errorln("[Alert from server] %s", std::string(asText(small)));
          // An alert with text ends the session on either side, again with no reason recorded.
          co_return Error();
        }
        break;
      case PaddingUpdate:
        if (len > 0) {
          if (auto e = co_await readPayload(len)) co_return e;
          if (isClient_) {
            std::string raw(asText(small));
            auto digest = md5Hex(small);
            // The holder is shared between sessions, so a new scheme applies to their next packets
            // too. A text that does not parse leaves the old one in place.
            if (padding::UpdatePaddingScheme(std::move(raw), *padding_))
              log::Debugln("[Update padding succeed] %s\n", digest);
            else
              log::Warnln("[Update padding failed] %s\n", digest);
          }
        }
        break;
      case OpenResult: {
        // Any open result stops the watch, a failure included, since it proves that the server
        // still answers.
        stopOpenWatch();
        if (len > 0) {
          if (auto e = co_await readPayload(len)) co_return e;
          StreamPtr s;
          {
            std::shared_lock lk(streamLock_);
            if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
          }
          // Called after the shared lock is released, because closeWithError goes on to
          // streamClosed, which takes the same lock exclusively.
          if (s) s->closeWithError(Errorf("remote: %s", std::string(asText(small))));
        }
        break;
      }
      case Ping: {
        auto r = co_await writeControlFrame(Pong, sid, kNoPayload);
        if (!r) co_return r.error();
        break;
      }
      case Pong:
        break;
      case ServerSettings:
        if (len > 0) {
          if (auto e = co_await readPayload(len)) co_return e;
          if (isClient_) {
            auto m = util::StringMapFromBytes(asText(small));
            if (auto v = m.find("v"); v != m.end()) {
              int64_t n = 0;
              auto [p, ec] = std::from_chars(v->second.data(), v->second.data() + v->second.size(), n);
              // Read by OpenStream, which sets its watch from the second stream on if this is at
              // least 2.
              if (ec == std::errc() && p == v->second.data() + v->second.size()) peerVersion_ = static_cast<uint8_t>(n);
            }
          }
        }
        break;
      default:
        break;
    }
  }
}

net::Task<Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t id, std::span<const std::byte> payload) {
  // The length field has 16 bits, so a longer payload would be cut short in the header.
  if (payload.size() > MaxPayload) co_return Fail(Error("anytls: control payload too long"));
  std::vector<std::byte> frame(HeaderSize + payload.size());
  putHeader(frame.data(), cmd, id, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + HeaderSize, payload.data(), payload.size());
  auto self = shared_from_this();
  // The deadline belongs to the connection, not to this frame, so it is lifted again after a
  // successful write.
  conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  auto r = co_await writeConn(frame);
  if (!r) {
    Close();
    co_return Fail(r.error());
  }
  conn_->SetWriteDeadline(net::Deadline{});
  co_return payload.size();
}

net::Task<Result<size_t>> Session::writeDataFrame(uint32_t id, std::span<const std::byte> data) {
  if (data.empty()) co_return size_t{0};
  // Rounds up: 65535 bytes need one frame and 65536 need two, which makes a block of 65536 + 14
  // bytes.
  const size_t frames = (data.size() + MaxPayload - 1) / MaxPayload;
  auto block = pool::Get(static_cast<ptrdiff_t>(data.size() + frames * HeaderSize));
  std::byte* p = block.data();
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(MaxPayload, data.size() - off);
    putHeader(p, Data, id, static_cast<uint16_t>(n));
    std::memcpy(p + HeaderSize, data.data() + off, n);
    p += HeaderSize + n;
    off += n;
  }
  auto self = shared_from_this();
  // All frames go down in one call, so they count as one packet for the padding scheme, however
  // many there are.
  auto r = co_await writeConn(block.Bytes());
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

net::Task<Error> Session::writePhysical(std::span<const std::byte> b) {
  auto conn = conn_;
  auto r = co_await conn->Write(b);
  if (!r) co_return r.error();
  // A partial write counts as a failure, since the peer would read whatever follows as the rest of
  // the broken frame.
  if (*r < b.size()) co_return ErrShortWrite();
  co_return Error();
}

net::Task<Error> Session::writeShaped(std::span<const std::byte> b, const padding::PaddingFactory& f, uint32_t pkt) {
  auto sizes = f.GenerateRecordPayloadSizes(pkt);
  auto records = padding::Shape(sizes, b.size());
  std::vector<std::byte> out;
  size_t off = 0;
  for (const auto& rec : records) {
    auto data = b.subspan(off, rec.dataLen);
    off += rec.dataLen;
    // A record without padding is written straight from the caller's bytes.
    if (!rec.padFrame) {
      if (auto e = co_await writePhysical(data)) co_return e;
      continue;
    }
    // Zeroes the whole record, so the padding payload needs no filling. With 100 data bytes and
    // padLen 393 the record is 100 + 7 + 393 = 500 bytes.
    out.assign(rec.Size(), std::byte{0});
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    // The padding header must fall on a frame boundary; inside a frame the receiver would take it
    // for payload.
    putHeader(out.data() + data.size(), Pad, 0, static_cast<uint16_t>(rec.padLen));
    if (auto e = co_await writePhysical(out)) co_return e;
  }
  co_return Error();
}

net::Task<Result<size_t>> Session::writeConn(std::span<const std::byte> b) {
  co_await connLock_.Lock();
  struct unlock {
    net::packet::AsyncMutex& m;
    // Frees the lock on every way out of the scope, including the early return while buffering and
    // an exception.
    ~unlock() { m.Unlock(); }
  };
  Error err;
  {
    unlock guard{connLock_};
    if (buffering_) {
      buffer_.insert(buffer_.end(), b.begin(), b.end());
      // Reports the bytes as written although they are only held; an error in sending them shows
      // up in a later call.
      co_return b.size();
    }
    std::vector<std::byte> joined;
    std::span<const std::byte> out = b;
    if (!buffer_.empty()) {
      // The held bytes go first, and joined must live until the write ends because out points into
      // it.
      joined = std::move(buffer_);
      buffer_.clear();
      joined.insert(joined.end(), b.begin(), b.end());
      out = joined;
    }
    if (sendPadding_) {
      // Counted from 1, one for each call that gets here, so held frames do not count separately.
      const uint32_t pkt = pktCounter_.fetch_add(1) + 1;
      auto f = padding_->Load();
      // With a stop of 8, packets 1 to 7 are shaped; packet 8 goes out plain and ends the shaping
      // for good.
      if (pkt >= f->Stop()) {
        sendPadding_ = false;
        err = co_await writePhysical(out);
      } else {
        err = co_await writeShaped(out, *f, pkt);
      }
    } else {
      err = co_await writePhysical(out);
    }
  }
  if (err) {
    // Part of a frame may already be out, so the connection cannot be used further. connLock_ is
    // free by now.
    Close();
    co_return Fail(err);
  }
  // The caller's own byte count, without held bytes or padding.
  co_return b.size();
}

}  // namespace korvel::anytls::session
