/*
 * Carries many streams over one connection by tagging each frame with a stream id. One read loop
 * per session parses frames and passes them to the stream registered under the id, while writers
 * build whole frames and take turns on a write lock. The stream map and the session's closed state
 * share streamsMu_; each stream guards its own buffers with mu_ and parks readers and the read
 * loop on one condition. The first close reason is kept, and closing the session closes the
 * streams still registered.
 */
#include "korvel/transport/sudoku/multiplex/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <list>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/waiter.h"

namespace korvel::sudoku::multiplex {

namespace detail {

// A condition variable for coroutines. The owner changes its state under its own mutex and calls
// NotifyAll afterwards; the waiter list has a separate lock, taken after the owner's mutex in Wait
// and alone elsewhere. Wakes are not tied to one condition, so callers loop and test again.
class asyncCond : public std::enable_shared_from_this<asyncCond> {
 public:
  using W = korvel::detail::Waiter<boost::system::error_code>;

  // Returns at once when ready() holds under mu; else parks until the next NotifyAll (or a cancellation).
  template <class Ready>
  net::Task<void> Wait(std::mutex& mu, Ready ready) {
    // Held by the cancellation handler, so the waiter list outlives the stream if need be.
    auto self = shared_from_this();
    auto init = [self, &mu, &ready](auto handler) {
      auto w = W::Make(std::move(handler), [self](const W::Ptr& w) {
        // Only the side that takes the waiter off the list completes it, so a cancellation racing
        // with NotifyAll cannot complete it twice.
        if (self->unlink(w)) w->Complete(boost::asio::error::operation_aborted);
      });
      // The test and the parking happen under one hold of mu. A change made under mu therefore
      // either shows up in ready() or comes after the waiter is listed, where the following
      // NotifyAll finds it.
      std::unique_lock lk(mu);
      if (ready()) {
        // Completing may resume code that takes mu again, so the lock goes first.
        lk.unlock();
        w->Complete({});
        return;
      }
      std::lock_guard wl(self->wmu_);
      self->waiters_.push_back(std::move(w));
    };
    using Tok = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
    Tok tok{boost::asio::use_awaitable};
    auto op = boost::asio::async_initiate<Tok, void(boost::system::error_code)>(std::move(init), tok);
    (void)co_await std::move(op);
  }

  void NotifyAll() {
    // The list is emptied under the lock and completed outside it, because a resumed coroutine may
    // wait again and needs wmu_. Such a new waiter lands in the fresh list and is left for the
    // next notification.
    std::list<W::Ptr> ws;
    {
      std::lock_guard wl(wmu_);
      ws.swap(waiters_);
    }
    for (auto& w : ws) w->Complete({});
  }

 private:
  bool unlink(const W::Ptr& w) {
    std::lock_guard wl(wmu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
  }

  std::mutex wmu_;
  std::list<W::Ptr> waiters_;
};

}  // namespace detail

namespace {

std::string trimASCII(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The cast comes before the shift: a plain byte promotes to int, and 0x80 shifted by 24 would not
// fit one. The bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// ---- stream ----

stream::stream(Private, SessionPtr session, uint32_t id)
    : session_(session), id_(id), cond_(std::make_shared<detail::asyncCond>()) {}

stream::~stream() = default;

// The caller must hold mu_.
Error stream::closedErr() { return closeErr_ ? closeErr_ : ErrClosedPipe(); }

// Closes without telling the peer, for when the peer or the session ended the stream. Chunks
// already queued stay readable, and Read reports the error only after them. A later call changes
// nothing, so the first reason stands.
void stream::closeNoSend(Error err) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = err ? std::move(err) : ErrEOF();
  }
  cond_->NotifyAll();
}

// The caller must keep the stream alive, since room refers to it while parked. As the read loop is
// the caller, it takes no further frame from the connection until this returns.
net::Task<void> stream::enqueue(Bytes payload) {
  const int64_t n = int64_t(payload.size());
  auto cond = cond_;
  auto room = [this, n] { return closed_ || queuedBytes_ + n <= maxQueuedBytes; };
  for (;;) {
    bool done = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      // A payload is admitted whole or not at all. The frame limit of 262144 bytes is below the
      // queue limit of 4194304, so any single payload fits once the reader has drained enough.
      if (queuedBytes_ + n <= maxQueuedBytes) {
        queuedBytes_ += n;
        // The payload may go straight to readBuf_ only when nothing older is unread; otherwise it
        // would overtake queued chunks.
        if (readOff_ >= readBuf_.size() && queue_.empty()) {
          readBuf_ = std::move(payload);
          readOff_ = 0;
        } else {
          queue_.push_back(std::move(payload));
        }
        done = true;
      }
    }
    if (done) break;
    co_await cond->Wait(mu_, room);
  }
  // Readers and the read loop wait on the same condition, so this wakes a parked Read.
  cond->NotifyAll();
}

net::Task<Result<size_t>> stream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  auto self = shared_from_this();
  auto cond = cond_;
  // Needs mu_ held and is more than a test: when the current chunk is used up it moves the next
  // queued one into place. Running it twice is harmless, because a chunk with unread bytes is left
  // alone.
  auto hasData = [this] {
    if (readOff_ < readBuf_.size()) return true;
    if (queue_.empty()) return false;
    readBuf_ = std::move(queue_.front());
    readOff_ = 0;
    queue_.pop_front();
    return true;
  };
  auto readable = [this, &hasData] { return hasData() || closed_; };
  for (;;) {
    size_t n = 0;
    Error err;
    {
      std::lock_guard lk(mu_);
      if (hasData()) {
        // One call reads from one chunk at most. With chunks of 10 and 20 bytes and a buffer of
        // 16, the first Read gives 10 bytes and the second 16, leaving 4.
        n = std::min(b.size(), readBuf_.size() - readOff_);
        std::memcpy(b.data(), readBuf_.data() + readOff_, n);
        readOff_ += n;
        if (readOff_ >= readBuf_.size()) {
          // Assigning an empty vector releases the chunk's memory rather than keeping its
          // capacity.
          readBuf_ = {};
          readOff_ = 0;
        }
        queuedBytes_ = std::max<int64_t>(0, queuedBytes_ - int64_t(n));
      } else if (closed_) {
        err = closedErr();
      }
    }
    if (n > 0) {
      // The freed bytes may make room for a payload that enqueue is holding back.
      cond->NotifyAll();
      co_return n;
    }
    if (err) co_return Fail(err);
    co_await cond->Wait(mu_, readable);
  }
}

net::Task<Result<size_t>> stream::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  auto self = shared_from_this();
  auto sess = session_.lock();
  if (!sess) co_return Fail(ErrClosedPipe());
  if (sess->IsClosed()) co_return Fail(sess->closedErr());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(closedErr());
  }
  auto p = reinterpret_cast<const uint8_t*>(b.data());
  size_t sent = 0;
  while (sent < b.size()) {
    // Splits a large write into frames: 300000 bytes go out as 131072, 131072 and 37856. The write
    // lock is released between them, so frames of other streams can come in between. If one fails,
    // the caller gets the error without a count of the bytes sent before it.
    size_t n = std::min<size_t>(maxDataPayload, b.size() - sent);
    const std::span<const uint8_t> chunk(p + sent, n);
    if (auto e = co_await sess->sendFrame(frameData, id_, chunk)) co_return Fail(e);
    sent += n;
  }
  co_return sent;
}

Error stream::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    if (!closeErr_) closeErr_ = ErrClosedPipe();
  }
  cond_->NotifyAll();
  auto sess = session_.lock();
  if (!sess) return {};
  auto self = std::static_pointer_cast<stream>(shared_from_this());
  // The session and stream are parameters, not captures: the coroutine frame keeps its own copies,
  // while the lambda object is gone once this statement ends. The stream stays registered until
  // its close frame has been tried, so its id is not handed out again before that.
  runtime::Spawn([](SessionPtr s, streamPtr st) -> net::Task<void> {
    const std::span<const uint8_t> none;
    co_await s->sendFrame(frameClose, st->id_, none);
    s->remove(st->id_, st.get());
  }(std::move(sess), std::move(self)));
  return {};
}

// ---- session ----

Session::Session(Private, net::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {
  // Only a server session has an accept queue, of 256 streams; the code that uses it must check
  // server_ or the optional first.
  if (server_) acceptCh_.emplace(256);
}

Session::~Session() = default;

Result<SessionPtr> Session::NewClientSession(net::ConnPtr conn) {
  if (!conn) return Fail("nil conn");
  auto s = std::make_shared<Session>(Private{}, std::move(conn), false);
  // Started here and not in the constructor, because the loop calls shared_from_this, which needs
  // the shared_ptr to exist.
  runtime::Spawn(s->readLoop());
  return s;
}

Result<SessionPtr> Session::NewServerSession(net::ConnPtr conn) {
  if (!conn) return Fail("nil conn");
  auto s = std::make_shared<Session>(Private{}, std::move(conn), true);
  runtime::Spawn(s->readLoop());
  return s;
}

bool Session::IsClosed() {
  std::lock_guard lk(streamsMu_);
  return closed_;
}

// Takes streamsMu_ itself, so it must not be called with that lock held.
Error Session::closedErr() {
  std::lock_guard lk(streamsMu_);
  return closeErr_ ? closeErr_ : ErrClosedPipe();
}

Error Session::Close() {
  closeWithError(ErrClosedPipe());
  return {};
}

// The one place where a session ends; later calls return at the closed_ test. It does not touch
// writeMu_, which lets sendFrame call it while holding that lock.
void Session::closeWithError(Error err) {
  if (!err) err = ErrClosedPipe();
  std::map<uint32_t, streamPtr> taken;
  {
    std::lock_guard lk(streamsMu_);
    if (closed_) return;
    closed_ = true;
    if (!closeErr_) closeErr_ = err;
    // The streams are taken out under the lock and closed after it, so the session lock is not
    // held while their readers wake.
    taken.swap(streams_);
  }
  for (auto& [id, s] : taken) s->closeNoSend(err);
  if (acceptCh_) acceptCh_->Close();
  // Closing the connection also ends the read loop, whose own call to closeWithError then finds
  // the session closed.
  conn_->Close();
}

// Needs streamsMu_ held until the id is registered. Id 0 is never given: after 4294967295 the
// counter wraps to 0 and becomes 1, or 2 if 1 is still open. The loop counter is 64 bits wide
// because a 32-bit one could never exceed the bound.
std::optional<uint32_t> Session::nextStreamID() {
  // Ids still open after a wrap are skipped, never handed out twice.
  for (uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries) {
    ++nextID_;
    if (nextID_ == 0) nextID_ = 1;
    if (!streams_.contains(nextID_)) return nextID_;
  }
  return std::nullopt;
}

void Session::setNextIDForTest(uint32_t v) {
  std::lock_guard lk(streamsMu_);
  nextID_ = v;
}

size_t Session::streamCount() {
  std::lock_guard lk(streamsMu_);
  return streams_.size();
}

// The pointer is compared as well as the id, so a late cleanup of an old stream cannot drop a
// newer one registered under the same id.
void Session::remove(uint32_t id, const stream* s) {
  std::lock_guard lk(streamsMu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
}

net::Task<Result<net::ConnPtr>> Session::OpenStream(Bytes payload) {
  auto self = shared_from_this();
  streamPtr st;
  Error closed;
  {
    std::lock_guard lk(streamsMu_);
    if (closed_) {
      // Spelled out because closedErr() would lock streamsMu_ a second time.
      closed = closeErr_ ? closeErr_ : ErrClosedPipe();
    } else if (auto id = nextStreamID()) {
      st = std::make_shared<stream>(stream::Private{}, self, *id);
      // Registered before the open frame goes out, so an answer that arrives quickly finds its
      // stream.
      streams_[*id] = st;
    } else {
      closed = Error("no free stream id");
    }
  }
  if (closed) co_return Fail(closed);
  // The payload travels inside the open frame and is not split, so more than 262144 bytes fails
  // the open while the session stays up.
  if (auto e = co_await sendFrame(frameOpen, st->id_, payload)) {
    st->closeNoSend(e);
    remove(st->id_, st.get());
    co_return Fail(Errorf("mux open failed: %w", e));
  }
  co_return net::ConnPtr(st);
}

net::Task<Result<Session::Accepted>> Session::AcceptStream() {
  auto self = shared_from_this();
  if (!server_) co_return Fail("accept is not supported on client sessions");
  if (IsClosed()) co_return Fail(closedErr());
  auto ev = co_await acceptCh_->Recv();
  // The session may have closed while this waited, so an event received after that is dropped and
  // the close reason returned.
  if (!ev || IsClosed()) co_return Fail(closedErr());
  co_return Accepted{net::ConnPtr(ev->stream), std::move(ev->payload)};
}

// Frames are the type, then id and length in big-endian order, then the payload. Three data bytes
// on stream 5 start with 02 00 00 00 05 00 00 00 03. The caller keeps the session alive until this
// returns.
net::Task<Error> Session::sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (IsClosed()) co_return closedErr();
  if (payload.size() > maxFrameSize) co_return Errorf("mux payload too large: %d", int64_t(payload.size()));
  // One write per frame: the record layer below then seals header and payload together.
  std::vector<std::byte> frame(headerSize + payload.size());
  const uint32_t n = uint32_t(payload.size());
  const uint8_t h[headerSize] = {type,          uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                                 uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  std::memcpy(frame.data(), h, headerSize);
  if (!payload.empty()) std::memcpy(frame.data() + headerSize, payload.data(), payload.size());
  auto conn = conn_;
  co_await writeMu_.Lock();
  Error err = co_await net::WriteFull(*conn, std::span<const std::byte>(frame));
  // A failed write may have sent part of a frame, after which the peer could not find the next
  // header, so the whole session ends.
  if (err) closeWithError(err);
  writeMu_.Unlock();
  co_return err;
}

net::Task<void> Session::sendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  auto p = reinterpret_cast<const uint8_t*>(reason.data());
  const std::span<const uint8_t> text(p, reason.size()), none;
  co_await sendFrame(frameReset, id, text);
  co_await sendFrame(frameClose, id, none);
}

// Waits for room in the accept queue. If the queue closes first, the stream has no acceptor and is
// closed and unregistered.
net::Task<void> Session::deliver(acceptEvent ev) {
  auto self = shared_from_this();
  auto st = ev.stream;
  auto sent = co_await acceptCh_->Send(std::move(ev));
  if (!sent) {
    st->closeNoSend(ErrClosedPipe());
    remove(st->id_, st.get());
  }
}

net::Task<void> Session::readLoop() {
  auto self = shared_from_this();
  auto conn = conn_;
  uint8_t h[headerSize];
  for (;;) {
    if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(h, headerSize))) {
      closeWithError(e);
      co_return;
    }
    const uint8_t type = h[0];
    const uint32_t id = be32(h + 1), n = be32(h + 5);
    // Checked before the payload buffer is allocated, so a header cannot ask for more than 262144
    // bytes.
    if (n > maxFrameSize) {
      closeWithError(Errorf("invalid mux frame length: %d", int64_t(n)));
      co_return;
    }
    Bytes payload;
    if (n > 0) {
      payload.resize(n);
      // The payload is read in full before the type or id is looked at, so a frame for an unknown
      // stream can be dropped and the next header is still in place.
      if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(payload))) {
        closeWithError(e);
        co_return;
      }
    }
    auto find = [&]() -> streamPtr {
      std::lock_guard lk(streamsMu_);
      auto it = streams_.find(id);
      return it == streams_.end() ? nullptr : it->second;
    };
    switch (type) {
      case frameOpen: {
        if (!server_) {
          co_await sendReset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          co_await sendReset(0, "invalid stream id");
          break;
        }
        streamPtr st;
        {
          std::lock_guard lk(streamsMu_);
          // closed_ is tested under the lock that closeWithError uses to empty the map; a stream
          // added after that would never be closed.
          if (!closed_ && !streams_.contains(id)) {
            st = std::make_shared<stream>(stream::Private{}, self, id);
            streams_[id] = st;
          }
        }
        if (!st) {
          if (IsClosed()) co_return;
          co_await sendReset(id, "stream already exists");
          break;
        }
        // The read loop never waits for an acceptor: a full queue hands the event to a task of its own.
        acceptEvent ev{st, std::move(payload)};
        if (!acceptCh_->TrySend(ev)) runtime::Spawn(deliver(std::move(ev)));
        break;
      }
      case frameData:
        // Empty payloads are left out, so each queued chunk has at least one byte, as hasData
        // assumes. Data for an id no longer registered is dropped.
        if (!payload.empty()) {
          if (auto st = find()) co_await st->enqueue(std::move(payload));
        }
        break;
      case frameClose:
        if (auto st = find()) {
          st->closeNoSend(ErrEOF());
          remove(id, st.get());
        }
        break;
      case frameReset:
        if (auto st = find()) {
          auto reason = trimASCII(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          // Unlike a close frame, which ends reads with EOF, a reset gives the reader the peer's
          // text as the error.
          st->closeNoSend(Error(reason.empty() ? "reset" : reason));
          remove(id, st.get());
        }
        break;
      default:
        closeWithError(Errorf("unknown mux frame type: %d", int64_t(type)));
        co_return;
    }
  }
}

}  // namespace korvel::sudoku::multiplex
