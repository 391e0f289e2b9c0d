/*
 * Carries a tunnel's bytes between a writer and a body, and cuts them into datagrams or ICMP
 * records for the forms built on top. Each form shares one httpConn: writes go through writeFlush
 * without waiting for setup, while reads go through waitBody, which sleeps until setup has stored
 * a body or an error. Packet reads take an exact header and then an exact payload, so a frame has
 * to be consumed whole before the next one is read. Close, a passed deadline and a form's
 * destructor all end the tunnel by the same path.
 */
#include "korvel/transport/trusttunnel/conn.h"

#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/pool/pool.h"

namespace korvel::trusttunnel {

// responseSink ---------------------------------------------------------------------------------------------

Task<Result<size_t>> responseSink::Write(std::span<const std::byte> b) {
  // The one-slot channel serves as a lock that can be held across co_await, which a std::mutex
  // should not be: Send takes the turn, waiting while another holds it, and TryRecv gives it back.
  // w_ is looked at only after the turn is won, so a writer that queued behind Detach finds null
  // and gets ErrNetClosing.
  co_await turn_.Send(0);
  Result<size_t> r = Fail(ErrNetClosing());
  if (w_) r = co_await w_->Write(b);
  turn_.TryRecv();
  co_return r;
}

Task<Error> responseSink::Flush() {
  co_await turn_.Send(0);
  Error e = ErrNetClosing();
  if (w_) e = co_await w_->Flush();
  turn_.TryRecv();
  co_return e;
}

Task<void> responseSink::Detach() {
  // Holding the turn means no Write or Flush is inside the response writer when the pointer is
  // cleared, so the writer may go away once this returns.
  co_await turn_.Send(0);
  w_ = nullptr;
  turn_.TryRecv();
}

Task<Result<size_t>> requestBody::Read(std::span<std::byte> b) {
  if (closed_.load()) co_return Fail(ErrNetClosing());
  // The local copy keeps the reader alive while this coroutine is suspended, even if the body
  // object is dropped meanwhile.
  auto r = r_;
  co_return co_await r->Read(b);
}

// Raises a flag that Read tests on entry; the reader itself is not touched.
Error requestBody::Close() {
  closed_.store(true);
  return {};
}

// httpConn -------------------------------------------------------------------------------------------------

// The one deadline timer; a callback that fires after a re-arm sees a newer generation and does nothing.
struct httpConn::timerState {
  std::mutex mu;
  boost::asio::steady_timer timer{runtime::Executor()};
  uint64_t gen = 0;
};

httpConn::httpConn(tunnelWriterPtr writer, HostPort local, HostPort remote)
    : writer_(std::move(writer)), local_(std::move(local)), remote_(std::move(remote)),
      deadline_(std::make_shared<timerState>()) {}

// The timer's handler shares the timer state, so the state can outlive the tunnel; raising the
// generation makes a handler that is already queued return without acting.
httpConn::~httpConn() {
  std::lock_guard lk(deadline_->mu);
  ++deadline_->gen;
  deadline_->timer.cancel();
}

void httpConn::setup(tunnelBodyPtr body, Error err) {
  tunnelBodyPtr late;
  {
    std::lock_guard lk(mu_);
    if (setupDone_) {
      // The answer came after the tunnel was closed (or failed): nobody will read it.
      if (body && !body_) late = std::move(body);
    } else {
      setupDone_ = true;
      body_ = std::move(body);
      createErr_ = std::move(err);
    }
  }
  // Done after the lock is released, so a body's Close does not run under mu_.
  if (late) late->Close();
  // Closing the channel, unlike sending one value, releases all waiters and lets later waitBody
  // calls pass at once.
  created_.Close();
}

Task<Result<tunnelBodyPtr>> httpConn::waitBody() {
  co_await created_.Recv();
  std::lock_guard lk(mu_);
  // A stored body wins over a stored error; with neither, the caller still gets ErrNetClosing and
  // not an empty error.
  if (!body_) co_return Fail(createErr_ ? createErr_ : ErrNetClosing());
  co_return body_;
}

Error httpConn::Close() {
  // Stores nothing if the tunnel is already set up. Before that it records ErrNetClosing, so a
  // reader still waiting for the answer wakes up, and a body that arrives later is closed by
  // setup.
  setup(nullptr, ErrNetClosing());
  Error we = writer_ ? writer_->Close() : Error();
  tunnelBodyPtr body;
  std::function<void()> cancel, closeFn;
  {
    std::lock_guard lk(mu_);
    // The body and the callbacks are taken under the lock but used after it, so a callback may
    // call back into this object without deadlock. closeFn_ is moved out and so runs once, while
    // cancelFn_ is copied and runs on each Close.
    body = body_;
    cancel = cancelFn_;
    closeFn = std::move(closeFn_);
    closeFn_ = nullptr;
  }
  Error be = body ? body->Close() : Error();
  if (cancel) cancel();
  if (closeFn) closeFn();
  {
    std::lock_guard lk(deadline_->mu);
    // Retires an armed deadline, so its handler does not close the tunnel again.
    ++deadline_->gen;
    deadline_->timer.cancel();
  }
  if (we && be) return Error::Wrap(we.Text() + "\n" + be.Text(), {we, be});
  return we ? we : be;
}

// Each call retires the previous deadline before it looks at t. With generation 4 armed, a second
// call makes it 5; if the first handler was already queued, cancel comes too late for it, but it
// compares its own 4 with 5 and returns.
Error httpConn::SetDeadline(net::Deadline t) {
  auto d = deadline_;
  std::unique_lock lk(d->mu);
  const uint64_t gen = ++d->gen;
  d->timer.cancel();
  if (t == net::Deadline{}) return {};
  if (t <= net::Clock::now()) {
    // Close locks this same non-recursive mutex, so it has to be released first.
    lk.unlock();
    Close();
    return {};
  }
  d->timer.expires_at(t);
  // Weak, so an armed deadline does not keep a dropped tunnel alive. The tunnel has to be owned by
  // a shared_ptr, or the weak pointer is empty and the deadline closes nothing.
  std::weak_ptr<httpConn> weak = weak_from_this();
  d->timer.async_wait([weak, d, gen](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lk(d->mu);
      if (d->gen != gen) return;
    }
    if (auto self = weak.lock()) self->Close();
  });
  return {};
}

HostPort httpConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

HostPort httpConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void httpConn::setAddrs(HostPort local, HostPort remote) {
  std::lock_guard lk(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

void httpConn::setCancel(std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  cancelFn_ = std::move(cancel);
}

void httpConn::setCloseFn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  closeFn_ = std::move(fn);
}

Task<Result<size_t>> httpConn::writeFlush(std::span<const std::byte> b) {
  {
    std::lock_guard lk(mu_);
    // Before setup is done a write goes ahead, since the client may fill its request body before
    // the answer is in; a setup that ended without a body refuses it.
    if (setupDone_ && !body_) co_return Fail(createErr_ ? createErr_ : ErrNetClosing());
  }
  auto w = writer_;
  auto r = co_await w->Write(b);
  if (!r) {
    // A pipe closed by a failed request reports the request's error.
    std::lock_guard lk(mu_);
    if (setupDone_ && !body_ && createErr_) co_return Fail(createErr_);
    co_return r;
  }
  if (auto e = co_await w->Flush()) co_return Fail(e);
  co_return r;
}

// Fills b completely or fails, since one Read may return fewer bytes than asked. The stream's end
// before the first byte is passed on as ErrEOF, which is how a tunnel ends between frames. After
// that the data was cut: 10 of 40 header bytes and then the end give ErrUnexpectedEOF.
Task<Error> httpConn::readFull(std::span<std::byte> b) {
  auto body = co_await waitBody();
  if (!body) co_return body.error();
  auto bp = *body;
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await bp->Read(b.subspan(got));
    if (!r) co_return got == 0 ? r.error() : (r.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : r.error());
    got += *r;
  }
  co_return Error();
}

// tcpConn --------------------------------------------------------------------------------------------------

tcpConn::~tcpConn() { c_->Close(); }

Task<Result<size_t>> tcpConn::Read(std::span<std::byte> b) {
  auto c = c_;
  auto body = co_await c->waitBody();
  if (!body) co_return Fail(body.error());
  auto bp = *body;
  co_return co_await bp->Read(b);
}

Task<Result<size_t>> tcpConn::Write(std::span<const std::byte> b) {
  auto c = c_;
  co_return co_await c->writeFlush(b);
}

// packetConn -----------------------------------------------------------------------------------------------

packetConn::~packetConn() { c_->Close(); }

Task<Result<std::pair<size_t, HostPort>>> packetConn::ReadFrom(std::span<std::byte> b) {
  co_return co_await readFrame(b);
}

Task<Result<size_t>> packetConn::WriteTo(std::span<const std::byte> b, const HostPort& to) {
  // Room for the header is left in front, so that writeWithHeader can send header and payload in
  // one write. The count returned at the end is the payload's alone.
  const size_t front = FrontHeadroom();
  auto buffer = buf::NewSize(front + b.size());
  buffer.Resize(front, 0);
  buffer.Write(b);
  if (auto e = co_await writeFrame(std::move(buffer), to)) co_return Fail(e);
  co_return b.size();
}

Task<Result<HostPort>> packetConn::ReadPacket(buf::Buffer& b) {
  auto r = co_await readFrame(b.FreeBytes());
  if (!r) co_return Fail(r.error());
  b.Extend(r->first);
  co_return r->second;
}

Task<Error> packetConn::WritePacket(buf::Buffer b, const HostPort& to) { co_return co_await writeFrame(std::move(b), to); }

Task<Result<std::pair<buf::Buffer, HostPort>>> packetConn::WaitReadPacket() {
  auto b = buf::NewSize(pool::DatagramBufferSize);
  // The front headroom is capped at the buffer's capacity. The rear headroom is set aside before
  // the read, so that the payload cannot fill it, and given back afterwards.
  b.Resize(std::min(opts_.FrontHeadroom, b.Cap()), 0);
  b.Reserve(opts_.RearHeadroom);
  auto r = co_await ReadPacket(b);
  if (!r) {
    b.Release();
    co_return Fail(r.error());
  }
  b.OverCap(opts_.RearHeadroom);
  co_return std::make_pair(std::move(b), *r);
}

Task<net::PacketRead> packetConn::WaitReadFrom() {
  net::PacketRead out;
  auto r = co_await WaitReadPacket();
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  out.addr = r->second;
  auto& b = r->first;
  if (b.IsEmpty()) co_return out;
  // The view is taken before DetachStorage gives up the buffer's memory. From then on the caller
  // has to return it through out.put, which passes the storage's capacity and not the datagram's
  // length. An empty datagram has already left above, with an address and no storage.
  auto bytes = b.Bytes();
  auto [p, cap] = b.DetachStorage();
  out.data = bytes;
  out.put = net::PutFunc([](void* p, size_t n) { pool::PutRaw(static_cast<std::byte*>(p), n); }, p, cap);
  co_return out;
}

namespace {

// Reads exactly n bytes and drops them.
Task<Error> skip(httpConn& c, size_t n) {
  std::array<std::byte, 256> junk;
  while (n > 0) {
    // Pieces of up to 256 bytes: n = 600 is read as 256, 256 and 88.
    size_t k = std::min(n, junk.size());
    if (auto e = co_await c.readFull(std::span(junk.data(), k))) co_return e;
    n -= k;
  }
  co_return Error();
}

// The payload of a frame whose header said n bytes: a buffer too small is a short-buffer error, after which the
// stream is no longer in step, so the tunnel closes.
Task<Result<size_t>> readPayload(httpConn& c, std::span<std::byte> b, size_t n) {
  if (n > b.size()) {
    c.Close();
    co_return Fail("short buffer");
  }
  if (auto e = co_await c.readFull(b.first(n))) co_return Fail(e);
  co_return n;
}

// One write of header and payload when the header fits in front, else two.
Task<Error> writeWithHeader(httpConn& c, buf::Buffer b, std::span<const uint8_t> header) {
  // Start is the free room before the payload; ExtendHeader grows the buffer backwards into it, so
  // Bytes then covers both parts.
  if (b.Start() >= header.size()) {
    auto h = b.ExtendHeader(header.size());
    std::memcpy(h.data(), header.data(), header.size());
    auto r = co_await c.writeFlush(b.Bytes());
    b.Release();
    co_return r ? Error() : r.error();
  }
  auto hr = co_await c.writeFlush(std::as_bytes(header));
  if (!hr) {
    b.Release();
    co_return hr.error();
  }
  auto r = co_await c.writeFlush(b.Bytes());
  b.Release();
  co_return r ? Error() : r.error();
}

}  // namespace

Task<Result<std::pair<size_t, HostPort>>> clientPacketConn::readFrame(std::span<std::byte> b) {
  auto c = c_;
  std::array<uint8_t, ServerFrameHeader> head;
  if (auto e = co_await c->readFull(std::as_writable_bytes(std::span(head)))) co_return Fail(e);
  auto h = parseServerFrameHeader(head);
  if (!h) co_return Fail(h.error());
  auto n = co_await readPayload(*c, b, h->PayloadLen);
  if (!n) co_return Fail(n.error());
  co_return std::make_pair(*n, h->Addr);
}

Task<Error> clientPacketConn::writeFrame(buf::Buffer b, const HostPort& to) {
  auto c = c_;
  if (!to.IsIP()) {
    b.Release();
    co_return ErrOnlySupportIP();
  }
  // Sized for the longest name, 255 bytes; with the 6 bytes of AppName, hn is 41 + 6 = 47.
  // FrontHeadroom reports the same maximum, 296, so a buffer prepared with it takes the single
  // write.
  std::array<uint8_t, 41 + 255> header;
  const size_t hn = ClientFrameHeader(AppName.size());
  if (auto e = putClientFrameHeader(std::span(header.data(), hn), to, AppName, b.Len())) {
    b.Release();
    co_return e;
  }
  co_return co_await writeWithHeader(*c, std::move(b), std::span<const uint8_t>(header.data(), hn));
}

Task<Result<std::pair<size_t, HostPort>>> serverPacketConn::readFrame(std::span<std::byte> b) {
  auto c = c_;
  std::array<uint8_t, ClientFrameHeaderBase> head;
  if (auto e = co_await c->readFull(std::as_writable_bytes(std::span(head)))) co_return Fail(e);
  auto h = parseClientFrameHeader(head);
  if (!h) co_return Fail(h.error());
  // The name lies between the fixed header and the payload and has to be read off first, or its
  // bytes would be taken for payload.
  if (auto e = co_await skip(*c, h->NameLen)) co_return Fail(e);
  auto n = co_await readPayload(*c, b, h->PayloadLen);
  if (!n) co_return Fail(n.error());
  co_return std::make_pair(*n, h->Addr);
}

// The address in `to` lands in the header's source field, where the client's readFrame picks it up
// as the sender of the datagram.
Task<Error> serverPacketConn::writeFrame(buf::Buffer b, const HostPort& to) {
  auto c = c_;
  std::array<uint8_t, ServerFrameHeader> header;
  if (auto e = putServerFrameHeader(header, to, b.Len())) {
    b.Release();
    co_return e;
  }
  co_return co_await writeWithHeader(*c, std::move(b), header);
}

// IcmpConn -------------------------------------------------------------------------------------------------

Task<Error> IcmpConn::WritePing(const IcmpRequest& r) {
  auto c = c_;
  auto b = encodeIcmpRequest(r);
  auto w = co_await c->writeFlush(std::as_bytes(std::span(b)));
  co_return w ? Error() : w.error();
}

// ICMP records carry no length field: a request is 23 bytes and a reply 22, and the two ends stay
// in step by reading exactly that many.
Task<Result<IcmpReply>> IcmpConn::ReadPing() {
  auto c = c_;
  std::array<uint8_t, IcmpReplySize> b;
  if (auto e = co_await c->readFull(std::as_writable_bytes(std::span(b)))) co_return Fail(e);
  co_return decodeIcmpReply(b);
}

Task<Result<IcmpRequest>> IcmpConn::ReadPingRequest() {
  auto c = c_;
  std::array<uint8_t, IcmpRequestSize> b;
  if (auto e = co_await c->readFull(std::as_writable_bytes(std::span(b)))) co_return Fail(e);
  co_return decodeIcmpRequest(b);
}

Task<Error> IcmpConn::WritePingResponse(const IcmpReply& r) {
  auto c = c_;
  auto b = encodeIcmpReply(r);
  auto w = co_await c->writeFlush(std::as_bytes(std::span(b)));
  co_return w ? Error() : w.error();
}

}  // namespace korvel::trusttunnel
