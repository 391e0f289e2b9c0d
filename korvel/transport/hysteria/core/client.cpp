/*
 * Relays TCP connections and UDP sessions over one shared QUIC connection. DialTCP and DialUDP
 * take their stream from openStreamWithReconnect, which runs connectToServer when there is no
 * session or a stream cannot be opened. TCP data travels on the stream itself, while UDP data
 * travels in connection datagrams that a receive task hands to deliver, which queues them by
 * session id. reconnectMutex_ serializes connecting and opening, sessionMu_ guards the session and
 * the closed flag, and udpSessionMutex_ guards the queue map.
 */
#include "korvel/transport/hysteria/core/client.h"

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/hysteria/utils/utils.h"

namespace korvel::hysteria::core {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t closeErrorCodeGeneric = 0;
constexpr uint64_t closeErrorCodeProtocol = 1;
constexpr uint64_t closeErrorCodeAuth = 2;

// Unlocks on every co_return, early errors included, when the coroutine's locals are destroyed.
struct unlockOnExit {
  net::packet::AsyncMutex& mu;
  ~unlockOnExit() { mu.Unlock(); }
};

// A stream of a relayed TCP connection. Under fast open the server's response is read before the first data.
class quicConn final : public net::Conn {
 public:
  quicConn(quic::StreamPtr s, HostPort l, HostPort r, bool established)
      : orig_(std::move(s)), local_(std::move(l)), remote_(std::move(r)), established_(established) {}
  ~quicConn() override { Close(); }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Only a fast-open connection gets here unestablished; its first Read consumes the server's
    // response. These flags are plain fields, so reads must not overlap.
    if (!established_) {
      // A refusal is kept and repeated to later reads, which must not parse the stream again.
      if (earlyErr_) co_return Fail(earlyErr_);
      auto resp = co_await ReadServerResponse(*orig_);
      if (!resp) earlyErr_ = resp.error();
      else if (!resp->OK) earlyErr_ = Error("connection rejected: " + resp->Message);
      if (earlyErr_) {
        Close();
        co_return Fail(earlyErr_);
      }
      established_ = true;
    }
    co_return co_await orig_->Read(buf);
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return orig_->Write(buf); }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    // CloseWrite shows that the stream's Close ends only the sending half, so the reading half is
    // cancelled separately.
    orig_->CancelRead(0);
    return orig_->Close();
  }
  Error CloseWrite() override { return orig_->CloseWrite(); }
  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(net::Deadline t) override { return orig_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return orig_->SetWriteDeadline(t); }

 private:
  quic::StreamPtr orig_;
  HostPort local_, remote_;
  bool established_;
  Error earlyErr_;
  std::atomic<bool> closed_{false};
};

class quicPktConn final : public UDPConn {
 public:
  quicPktConn(quic::QuicConnPtr session, quic::StreamPtr stream, uint32_t id, Chan<udpMessage> ch,
              std::function<void()> closeFunc)
      : Session(std::move(session)), Stream(std::move(stream)), UDPSessionID(id), MsgCh(std::move(ch)),
        CloseFunc(std::move(closeFunc)) {}
  ~quicPktConn() override { Close(); }

  net::Task<Result<std::pair<std::vector<uint8_t>, std::string>>> ReadFrom() override {
    auto m = co_await MsgCh.Recv();
    // The channel is closed by CloseFunc, which wakes a pending read.
    if (!m) co_return Fail("closed");
    co_return std::make_pair(std::move(m->Data), SourceAddr(*m));
  }
  Error WriteTo(std::span<const uint8_t> p, std::string_view addr) override {
    auto hp = utils::SplitHostPort(addr);
    if (!hp) return hp.error();
    udpMessage m;
    m.SessionID = UDPSessionID;
    m.Host = hp->first;
    m.Port = hp->second;
    m.Data.assign(p.begin(), p.end());
    // The payload limit is passed as a callback, so it is asked of the connection during the
    // write.
    auto s = Session;
    return writeUDPMessage([&s](std::span<const uint8_t> d) { return s->SendDatagram(d); },
                           [&s] { return s->MaxDatagramPayload(); }, std::move(m));
  }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    // Runs first so that the session leaves the map and its queue closes before the stream does.
    if (CloseFunc) CloseFunc();
    Stream->CancelRead(0);
    return Stream->Close();
  }
  HostPort LocalAddr() const override { return Session->LocalAddr(); }
  Error SetDeadline(net::Deadline t) override { return Stream->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return Stream->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return Stream->SetWriteDeadline(t); }

  quic::QuicConnPtr Session;
  quic::StreamPtr Stream;
  uint32_t UDPSessionID;
  Chan<udpMessage> MsgCh;
  std::function<void()> CloseFunc;

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

Client::Client(ClientOptions o) : o_(std::move(o)) {}

Client::~Client() {
  std::lock_guard lk(sessionMu_);
  if (quicSession_) quicSession_->CloseWithError(closeErrorCodeGeneric, "");
}

quic::QuicConnPtr Client::Session() const {
  std::lock_guard lk(sessionMu_);
  return quicSession_;
}

Error Client::Close() {
  // Not under reconnectMutex: a close must not wait for a slow connect, which then finds the client closed.
  quic::QuicConnPtr s;
  {
    std::lock_guard lk(sessionMu_);
    // The flag is never reset here: later dials fail with "closed" instead of reconnecting.
    closed_ = true;
    s = std::exchange(quicSession_, nullptr);
  }
  if (!s) return {};
  return s->CloseWithError(closeErrorCodeGeneric, "");
}

// Sets up a connection and publishes it only after the server has accepted the hello; each failure
// before that closes the new connection and leaves the old session in place.
// openStreamWithReconnect holds reconnectMutex_ around the call.
net::Task<Error> Client::connectToServer(utils::PacketDialerPtr dialer) {
  auto conn = co_await transport_.QUICDial(o_.transport, dialer);
  if (!conn) co_return conn.error();
  auto qs = *conn;
  auto stream = co_await WithTimeout(qs->OpenStreamSync(), 10s);
  if (!stream) {
    qs->CloseWithError(closeErrorCodeProtocol, "protocol error");
    co_return stream.error();
  }
  auto control = *stream;
  if (auto e = co_await WriteClientHello(*control, o_.sendBPS, o_.recvBPS, o_.auth)) {
    qs->CloseWithError(closeErrorCodeProtocol, "protocol error");
    co_return e;
  }
  auto sh = co_await ReadServerHello(*control);
  if (!sh) {
    qs->CloseWithError(closeErrorCodeProtocol, "protocol error");
    co_return sh.error();
  }
  // Without a factory the connection keeps the controller it came with.
  if (sh->OK && o_.congestionFactory) {
    // A grant the controller refuses (0 bytes/s) would leave a connection that can never send.
    auto cc = o_.congestionFactory(sh->RecvBPS);
    if (!cc) {
      qs->CloseWithError(closeErrorCodeProtocol, "protocol error");
      co_return cc.error();
    }
    qs->SetCongestionController(std::move(*cc));
  }
  if (!sh->OK) {
    qs->CloseWithError(closeErrorCodeAuth, "auth error");
    co_return Error("auth error: " + sh->Message);
  }
  {
    std::unique_lock lk(udpSessionMutex_);
    // A new map rather than a cleared one: older UDP sessions hold the old map, so a late close of
    // old session 1 cannot erase a new session 1.
    udpSessionMap_ = std::make_shared<SessionMap>();
  }
  quic::QuicConnPtr old;
  bool closed = false;
  {
    std::lock_guard lk(sessionMu_);
    // The flag is checked and the session published under one lock. A concurrent Close therefore
    // either finds the new session and closes it, or has set the flag and the connection is
    // dropped below.
    closed = closed_;
    if (!closed) old = std::exchange(quicSession_, qs);
  }
  if (closed) {
    qs->CloseWithError(closeErrorCodeGeneric, "");
    co_return Error("closed");
  }
  // The connection replaced ends with its socket, tasks and UDP sessions.
  if (old) old->CloseWithError(closeErrorCodeGeneric, "");
  // The control stream stays open, idle, for the life of the connection: the receive task keeps it.
  std::weak_ptr<Client> weak = weak_from_this();
  // The task owns the connection and control stream but holds the client only weakly, locking it
  // per datagram. The client can thus be destroyed while the task waits, and its destructor closes
  // the current session.
  runtime::Spawn([](std::weak_ptr<Client> weak, quic::QuicConnPtr conn, quic::StreamPtr control) -> net::Task<void> {
    for (;;) {
      auto d = co_await conn->ReceiveDatagram();
      if (!d) break;
      auto m = udpMessage::Unpack(*d);
      // A datagram that does not parse is skipped; only a failed receive or a vanished client ends
      // the loop.
      if (!m) continue;
      auto self = weak.lock();
      if (!self) break;
      self->deliver(std::move(*m));
    }
    control->CancelRead(0);
    control->Close();
  }(weak, qs, control));
  co_return Error();
}

void Client::deliver(udpMessage m) {
  std::optional<udpMessage> whole;
  {
    std::lock_guard lk(defragMu_);
    // Feed yields a message only when it is complete; until then there is nothing to deliver. The
    // lock is released before the map is searched.
    whole = udpDefragger_.Feed(std::move(m));
  }
  if (!whole) return;
  std::shared_lock lk(udpSessionMutex_);
  auto it = udpSessionMap_->find(whole->SessionID);
  // An id with no entry, such as that of a session already closed, has its message dropped.
  if (it == udpSessionMap_->end()) return;
  it->second.TrySend(std::move(*whole));  // a full queue drops it
}

net::Task<Result<std::pair<quic::QuicConnPtr, quic::StreamPtr>>> Client::openStreamWithReconnect(
    utils::PacketDialerPtr dialer) {
  // Held through the whole connect, so dials that arrive meanwhile wait and then use the new
  // session instead of each making their own.
  co_await reconnectMutex_.Lock();
  unlockOnExit unlock{reconnectMutex_};
  quic::QuicConnPtr s;
  {
    std::lock_guard lk(sessionMu_);
    if (closed_) co_return Fail("closed");
    s = quicSession_;
  }
  if (!s) {
    if (auto e = co_await connectToServer(dialer)) co_return Fail(e);
    // Read again because a Close may have taken the session away since it was published.
    s = Session();
    if (!s) co_return Fail("closed");
  }
  auto st = s->OpenStream();
  if (st) co_return std::make_pair(s, *st);
  // At the stream limit the connection still works; reconnecting would cut off the streams that
  // fill it. Any other error leads to a single reconnect and one more try.
  if (st.error().Is(quic::ErrStreamLimit())) co_return Fail(st.error());
  if (auto e = co_await connectToServer(dialer)) co_return Fail(e);
  s = Session();
  if (!s) co_return Fail("closed");
  st = s->OpenStream();
  if (!st) co_return Fail(st.error());
  co_return std::make_pair(s, *st);
}

net::Task<Result<net::ConnPtr>> Client::DialTCP(std::string host, uint16_t port, utils::PacketDialerPtr dialer) {
  auto os = co_await openStreamWithReconnect(std::move(dialer));
  if (!os) co_return Fail(os.error());
  auto [session, stream] = *os;
  if (auto e = co_await WriteClientRequest(*stream, false, host, port)) {
    // Only this stream is given up; the session stays for other dials.
    stream->CancelRead(0);
    stream->Close();
    co_return Fail(e);
  }
  // With fast open the wait is skipped, and quicConn's first Read handles the response, so a
  // refusal shows up there and not in the dial.
  if (!o_.fastOpen) {
    auto resp = co_await ReadServerResponse(*stream);
    Error err;
    if (!resp) err = resp.error();
    else if (!resp->OK) err = Error("connection rejected: " + resp->Message);
    if (err) {
      stream->CancelRead(0);
      stream->Close();
      co_return Fail(err);
    }
  }
  co_return std::make_shared<quicConn>(stream, session->LocalAddr(), session->RemoteAddr(), !o_.fastOpen);
}

net::Task<Result<UDPConnPtr>> Client::DialUDP(utils::PacketDialerPtr dialer) {
  auto os = co_await openStreamWithReconnect(std::move(dialer));
  if (!os) co_return Fail(os.error());
  auto [session, stream] = *os;
  // The request names no destination, because each UDP message carries its own host and port. The
  // response is awaited even under fast open, since it supplies the session id.
  Error err = co_await WriteClientRequest(*stream, true, "", 0);
  Result<ServerResponse> resp = Fail("not read");
  if (!err) {
    resp = co_await ReadServerResponse(*stream);
    if (!resp) err = resp.error();
    else if (!resp->OK) err = Error("connection rejected: " + resp->Message);
  }
  if (err) {
    stream->CancelRead(0);
    stream->Close();
    co_return Fail(err);
  }
  const uint32_t id = resp->UDPSessionID;
  Chan<udpMessage> ch(1024);
  std::shared_ptr<SessionMap> registered;
  {
    std::unique_lock lk(udpSessionMutex_);
    // The pointer is kept so that closing erases from the map the session was entered in, even
    // after a reconnect has replaced it.
    registered = udpSessionMap_;
    registered->insert_or_assign(id, ch);
  }
  std::weak_ptr<Client> weak = weak_from_this();
  // The weak pointer keeps an open UDP session from holding the client alive. The queue is closed
  // even when the client is gone, so readers still wake up.
  auto closeFunc = [weak, registered, id, ch]() mutable {
    if (auto self = weak.lock()) {
      std::unique_lock lk(self->udpSessionMutex_);
      registered->erase(id);
    }
    ch.Close();
  };
  auto pc = std::make_shared<quicPktConn>(session, stream, id, ch, std::move(closeFunc));
  // The session lives as long as its stream: the server's end of it, or the connection's, closes it.
  runtime::Spawn([](std::weak_ptr<quicPktConn> weak, quic::StreamPtr s) -> net::Task<void> {
    // The bytes read are thrown away; the loop exists to notice when the stream ends.
    std::vector<std::byte> buf(1024);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r) break;
    }
    // The task does not keep the session alive, and closing one that is already closed does
    // nothing.
    if (auto pc = weak.lock()) pc->Close();
  }(pc, stream));
  co_return UDPConnPtr(pc);
}

}  // namespace korvel::hysteria::core
