/*
 * Runs both ends of version 4 over QUIC. The client keeps one connection, dialled on demand, and
 * opens a stream per TCP request; UDP associations share the connection and get their packets
 * through pipes that the receive loops look up by id. The server handler answers the same
 * commands, holding requests and packets back until authentication is decided. State that
 * background tasks need sits in a shared block, and those tasks refer to the client weakly so that
 * they do not keep it alive.
 */
#include "korvel/transport/tuic/v4/v4.h"

#include <openssl/crypto.h>

#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/log/log.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::tuic::v4 {

// Collects exactly one command's bytes from the stream, then lets the buffer reader parse them.
// The type is checked after two bytes, so a wrong command fails at once instead of waiting for a
// body that may never come.
net::Task<Result<Connect>> ReadConnectFrom(net::Conn& c) {
  Bytes b;
  if (auto e = co_await readAppend(c, b, 2)) co_return Fail(e);
  if (b[1] != ConnectType) co_return Fail(ErrCommandType(b[1]));
  if (auto e = co_await readAddressBytes(c, b, false)) co_return Fail(e);
  BufferedReader r(b);
  co_return ReadConnect(r);
}

net::Task<Result<Packet>> ReadPacketFrom(net::Conn& c) {
  Bytes b;
  if (auto e = co_await readAppend(c, b, 2)) co_return Fail(e);
  if (b[1] != PacketType) co_return Fail(ErrCommandType(b[1]));
  if (auto e = co_await readAppend(c, b, 6)) co_return Fail(e);
  // The length sits after the head (bytes 0 and 1) and the id (bytes 2 to 5), high byte first:
  // 0x01 and 0x2C give 300. It is needed here, before parsing, to know how much payload to fetch
  // after the address.
  size_t len = size_t(b[6]) << 8 | b[7];
  if (auto e = co_await readAddressBytes(c, b, false)) co_return Fail(e);
  if (auto e = co_await readAppend(c, b, len)) co_return Fail(e);
  BufferedReader r(b);
  co_return ReadPacket(r);
}

net::Task<Result<Response>> ReadResponseFrom(net::Conn& c) {
  Bytes b;
  if (auto e = co_await readAppend(c, b, 2)) co_return Fail(e);
  if (b[1] != ResponseType) co_return Fail(ErrCommandType(b[1]));
  if (auto e = co_await readAppend(c, b, 1)) co_return Fail(e);
  BufferedReader r(b);
  co_return ReadResponse(r);
}

// ---- relay connection

Error quicStreamPacketConn::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  if (o_.inputConn) return o_.inputConn->SetReadDeadline(t);
  return {};
}

// Sends one payload as one Packet command, as a datagram or on a unidirectional stream of its own.
// On the client, to is the target; on the server, it is the address the reply came from.
net::Task<Result<size_t>> quicStreamPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  // Version 4 never fragments.
  if (o_.udpRelayMode == UdpRelayModeNative && buf.size() > o_.maxUdpRelayPacketSize) {
    // Just the payload is measured: with a limit of 1373, 1373 bytes pass and 1374 are refused.
    // Stream mode has no such limit, as a stream is not bound to one datagram.
    co_return Fail(Error::Wrap("quic: DATAGRAM frame too large (maximum " + std::to_string(o_.maxUdpRelayPacketSize) + ")",
                               {quic::ErrDatagramTooLarge()}));
  }
  if (closed_.load()) co_return Fail(ErrNetClosing());
  // Set on the server when the peer dissociates. Closing here makes later writes stop at the
  // closed_ test.
  if (o_.writeClosed && o_.writeClosed->load()) {
    Close();
    co_return Fail(ErrNetClosing());
  }
  Error err;
  auto addr = NewAddressNetAddr(to);
  if (!addr) {
    err = addr.error();
  } else {
    Packet p;
    p.ASSOC_ID = o_.connId;
    p.LEN = uint16_t(buf.size());
    p.ADDR = std::move(*addr);
    auto* d = reinterpret_cast<const uint8_t*>(buf.data());
    p.DATA.assign(d, d + buf.size());
    Bytes scratch;
    p.WriteTo(scratch);
    if (o_.udpRelayMode == UdpRelayModeNative) {
      err = o_.quicConn->SendDatagram(scratch);
    } else if (auto s = o_.quicConn->OpenUniStream(); !s) {
      err = s.error();
    } else {
      auto w = co_await (*s)->Write(std::as_bytes(std::span(scratch)));
      (*s)->Close();
      if (!w) err = w.error();
    }
  }
  // Called after success too, with an empty error: the client uses the call to notice that the
  // connection has ended meanwhile.
  if (o_.deferQuicConnFn) o_.deferQuicConnFn(err);
  if (err) co_return Fail(err);
  co_return buf.size();
}

net::Task<Result<std::pair<size_t, HostPort>>> quicStreamPacketConn::ReadFrom(std::span<std::byte> buf) {
  net::BufferedConnPtr in;
  {
    // Copies the pointer under the lock, since Close may take it out at any time. The lock is gone
    // before the co_await below, and the copy keeps the pipe alive while the read is suspended.
    std::lock_guard lk(mu_);
    in = o_.inputConn;
  }
  if (!in) co_return Fail(ErrNetClosing());
  auto p = co_await ReadPacketFrom(*in);
  if (!p) co_return Fail(p.error());
  // Packet semantics: a 150-byte payload read into a 100-byte buffer returns 100, and the other 50
  // bytes are lost.
  size_t n = std::min(buf.size(), p->DATA.size());
  std::memcpy(buf.data(), p->DATA.data(), n);
  co_return std::pair{n, p->ADDR.UDPAddr()};
}

Error quicStreamPacketConn::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    net::BufferedConnPtr in;
    {
      std::lock_guard lk(mu_);
      in = std::exchange(o_.inputConn, nullptr);
    }
    // True just for the client side, which owns the association; the server's packet connections
    // have no input, so closing them sends no Dissociate.
    if (in) {
      in->Close();
      Bytes b;
      Dissociate{{VER, DissociateType}, o_.connId}.WriteTo(b);
      if (auto s = o_.quicConn->OpenUniStream(); !s) {
        closeErr_ = s.error();
      } else {
        // Close is no coroutine and cannot wait for the write, so a task does it. The stream and
        // bytes go in as parameters, not captures: the lambda object is a temporary and is gone
        // once the task first suspends.
        runtime::Spawn([](net::ConnPtr st, Bytes b) -> net::Task<void> {
          co_await st->Write(std::as_bytes(std::span(b)));
          st->Close();
        }(*s, std::move(b)));
      }
    }
    if (o_.deferQuicConnFn) o_.deferQuicConnFn(closeErr_);
    if (o_.closeDeferFn) o_.closeDeferFn();
  });
  return closeErr_;
}

// ---- client

struct Client::state {
  std::mutex mu;
  quic::QuicConnPtr conn;
  // The write ends of the associations' pipes by association id. ListenPacket adds them, the
  // receive loops look them up, and closing an association removes its entry; mu guards them along
  // with conn.
  std::map<uint32_t, std::shared_ptr<net::deadline::PipeEnd>> inputs;
  // A lock for dialling: its one slot is full while someone dials. Unlike mu, it may be held
  // across a co_await.
  Chan<bool> dialing{1};
  std::atomic<int64_t> openStreams{0};
  std::atomic<bool> closed{false};
};

Client::Client(Private, ClientOption opt, bool udp, DialFunc dial)
    : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)), st_(std::make_shared<state>()) {}

ClientPtr NewClient(ClientOption opt, bool udp, DialFunc dial) {
  auto c = std::make_shared<Client>(Client::Private{}, std::move(opt), udp, std::move(dial));
  log::Debugln("New TuicV4 Client at %p", static_cast<const void*>(c.get()));
  return c;
}

Client::~Client() {
  log::Debugln("Close TuicV4 Client at %p", static_cast<const void*>(this));
  forceClose(nullptr, ErrClientClosed());
}

int64_t Client::OpenStreams() const { return st_->openStreams.load(); }

quic::QuicConnPtr Client::Conn() const {
  std::lock_guard lk(st_->mu);
  return st_->conn;
}

// Closes c, or the current connection when c is null, and ends the associations by closing their
// pipes.
void Client::forceClose(quic::QuicConnPtr c, const Error& err) {
  std::map<uint32_t, std::shared_ptr<net::deadline::PipeEnd>> inputs;
  {
    std::lock_guard lk(st_->mu);
    if (!c) c = st_->conn;
    // Clears the current connection just if it is the one being closed, so closing an old one
    // leaves its successor in place.
    if (c && c == st_->conn) st_->conn = nullptr;
    inputs.swap(st_->inputs);
  }
  // The closes come after mu is released, because code they set off may need it, as inputFor and
  // closeDeferFn do.
  if (c) c->CloseWithError(0xFFFFFFF0, err ? err.Text() : "");
  for (auto& [id, w] : inputs) w->Close();
}

void Client::deferQuicConn(const quic::QuicConnPtr& c, const Error& err) {
  if (err && err.Timeout()) return forceClose(c, err);
  // An ended connection is dropped while it is still the one in use.
  if (c && c->Err() && Conn() == c) forceClose(c, err);
}

// With streams still open, this merely marks the client; the last release then closes the
// connection.
void Client::Close() {
  st_->closed.store(true);
  if (st_->openStreams.load() == 0) forceClose(nullptr, ErrClientClosed());
}

// Gives back one slot of the open-stream count, five seconds after the stream or association
// closed. Until then it still counts towards MaxOpenStreams and keeps a closed client's connection
// up. The task holds the state strongly and the client weakly, so the count is right even if the
// client goes first.
void Client::release(quic::QuicConnPtr c) {
  std::weak_ptr<Client> self = weak_from_this();
  runtime::Spawn([](std::weak_ptr<Client> self, std::shared_ptr<state> st, quic::QuicConnPtr c) -> net::Task<void> {
    co_await Sleep(std::chrono::seconds(5));
    // fetch_sub returns the old value, hence the extra 1: an old count of 1 means this was the
    // last.
    if (st->openStreams.fetch_sub(1) - 1 == 0 && st->closed.load()) {
      if (auto s = self.lock()) s->forceClose(c, ErrClientClosed());
    }
  }(self, st_, std::move(c)));
}

namespace {

net::Task<void> deliver(std::shared_ptr<net::deadline::PipeEnd> w, Bytes b) {
  co_await w->Write(std::as_bytes(std::span(b)));
}

}  // namespace

// Returns the live connection or dials a new one, one caller at a time. Callers who waited during
// a dial find the new connection in the state and reuse it.
net::Task<Result<quic::QuicConnPtr>> Client::getQuicConn(ContextPtr ctx) {
  auto st = st_;
  co_await st->dialing.Send(true);
  // Frees the dialling slot on each way out, including a failed dial; without it the next caller
  // would wait for ever.
  struct unlock {
    std::shared_ptr<state> st;
    ~unlock() { st->dialing.TryRecv(); }
  } guard{st};
  quic::QuicConnPtr ended;
  {
    std::lock_guard lk(st->mu);
    if (st->conn && !st->conn->Err()) co_return st->conn;
    ended = st->conn;
  }
  // The ended connection's associations are closed before the dial, so that their readers fail now
  // and new ones start with an empty table.
  if (ended) forceClose(ended, ended->Err());
  auto c = co_await dial_(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  // However the connection ends (the server's close, a reset, an idle time-out), the next request dials anew
  // and the associations on it end.
  runtime::Spawn([](quic::QuicConnPtr conn, std::weak_ptr<Client> self) -> net::Task<void> {
    co_await conn->Done();
    if (auto c = self.lock()) c->deferQuicConn(conn, conn->Err());
  }(conn, weak_from_this()));
  // Sends the token without holding up the dial. Requests may reach the server first; its handler
  // keeps them in waitAuth until the token is checked.
  runtime::Spawn([](quic::QuicConnPtr conn, std::array<uint8_t, 32> tkn) -> net::Task<void> {
    auto s = conn->OpenUniStream();
    if (!s) co_return;
    Authenticate a;
    a.TKN = tkn;
    Bytes b;
    a.WriteTo(b);
    co_await (*s)->Write(std::as_bytes(std::span(b)));
    (*s)->Close();
  }(conn, opt_.Token));
  // Weak, so that a receive loop still waiting on the connection does not keep the state alive.
  std::weak_ptr<state> weak = st;
  auto inputFor = [weak](uint32_t id) -> std::shared_ptr<net::deadline::PipeEnd> {
    auto s = weak.lock();
    if (!s) return nullptr;
    std::lock_guard lk(s->mu);
    auto it = s->inputs.find(id);
    return it == s->inputs.end() ? nullptr : it->second;
  };
  // A TCP-only client runs no receive loop.
  if (udp_ && opt_.UdpRelayMode == UdpRelayModeQuic) {
    runtime::Spawn([](quic::QuicConnPtr conn, auto inputFor) -> net::Task<void> {
      for (;;) {
        auto s = co_await conn->AcceptUniStream();
        if (!s) co_return;
        // One task per stream, so a slow stream does not hold up those behind it.
        runtime::Spawn([](quic::StreamPtr s, auto inputFor) -> net::Task<void> {
          auto p = co_await ReadPacketFrom(*s);
          s->CancelRead(0);
          if (!p) co_return;
          if (auto w = inputFor(p->ASSOC_ID)) {
            // The pipe carries whole commands, not bare payloads, because ReadFrom needs the
            // sender's address and the length that marks where a packet ends.
            Bytes b;
            p->WriteTo(b);
            co_await deliver(w, std::move(b));
          }
        }(*s, inputFor));
      }
    }(conn, inputFor));
  } else if (udp_) {
    runtime::Spawn([](quic::QuicConnPtr conn, auto inputFor) -> net::Task<void> {
      for (;;) {
        auto d = co_await conn->ReceiveDatagram();
        if (!d) co_return;
        Bytes b(d->begin(), d->end());
        BufferedReader r(b);
        auto p = ReadPacket(r);
        // An unreadable datagram is skipped, while a failed receive ends the loop.
        if (!p) continue;
        if (auto w = inputFor(p->ASSOC_ID)) runtime::Spawn(deliver(w, std::move(b)));
      }
    }(conn, inputFor));
  }
  {
    std::lock_guard lk(st->mu);
    st->conn = conn;
  }
  st->openStreams.store(0);
  co_return conn;
}

net::Task<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, const constant::Metadata& m) {
  auto c = co_await getQuicConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  // The slot is taken first and tested afterwards, so two callers at once cannot both take the
  // last one. With a limit of 100, the request that brings the count to 100 is refused and hands
  // its slot back.
  if (st_->openStreams.fetch_add(1) + 1 >= opt_.MaxOpenStreams) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(ErrTooManyOpenStreams());
  }
  auto addr = NewAddress(m);
  if (!addr) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(addr.error());
  }
  Bytes b;
  Connect{{VER, ConnectType}, std::move(*addr)}.WriteTo(b);
  auto s = conn->OpenStream();
  if (!s) {
    st_->openStreams.fetch_sub(1);
    deferQuicConn(conn, s.error());
    co_return Fail(RefusedOr(conn, s.error()));
  }
  std::weak_ptr<Client> self = weak_from_this();
  // From here the slot belongs to the stream connection, whose close calls release. The failure
  // paths below therefore close it and no longer lower the count by hand.
  auto sc = NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), [self, conn] {
    if (auto c = self.lock()) c->release(conn);
  });
  auto w = co_await sc->Write(std::as_bytes(std::span(b)));
  if (!w) {
    sc->Close();
    deferQuicConn(conn, w.error());
    co_return Fail(RefusedOr(conn, w.error()));
  }
  auto bc = net::NewBufferedConn(sc);
  auto timeout = opt_.RequestTimeout;
  // Waits for the server's Response. It captures by value because with FastOpen it is handed on
  // and this function returns before it has run; the closure itself must outlive the task it
  // starts.
  auto check = [bc, timeout, conn]() -> net::Task<Error> {
    if (timeout.count() > 0) bc->SetReadDeadline(net::Clock::now() + timeout);
    auto r = co_await ReadResponseFrom(*bc);
    if (!r) {
      bc->Close();
      co_return RefusedOr(conn, r.error());
    }
    if (!r->IsSucceed()) {
      bc->Close();
      co_return Error("connect failed");
    }
    // Clears the request's deadline, which would otherwise cut off the relayed data later.
    bc->SetReadDeadline(net::Deadline{});
    co_return Error();
  };
  // FastOpen returns the connection before the Response was read, so a refusal shows up when the
  // connection is used, not here.
  if (opt_.FastOpen) co_return net::NewRefConn(net::NewEarlyConn(bc, check), shared_from_this());
  if (auto e = co_await check()) co_return Fail(e);
  co_return net::NewRefConn(bc, shared_from_this());
}

net::Task<Result<net::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx, const constant::Metadata&) {
  auto c = co_await getQuicConn(ctx);
  if (!c) co_return Fail(c.error());
  quic::QuicConnPtr conn = *c;
  if (st_->openStreams.fetch_add(1) + 1 >= opt_.MaxOpenStreams) {
    st_->openStreams.fetch_sub(1);
    co_return Fail(ErrTooManyOpenStreams());
  }
  auto [rd, wr] = net::deadline::Pipe();
  auto& rng = ThreadEngine<std::mt19937>();
  uint32_t id = 0;
  {
    // Draws random ids until one is free. emplace leaves an existing entry alone, so a duplicate
    // draw cannot take over another association's pipe.
    std::lock_guard lk(st_->mu);
    for (;;) {
      id = uint32_t(rng());
      if (st_->inputs.emplace(id, wr).second) break;
    }
  }
  std::weak_ptr<Client> self = weak_from_this();
  auto st = st_;
  quicStreamPacketConn::Options o;
  o.connId = id;
  o.quicConn = NewQuicSession(conn);
  o.inputConn = net::NewBufferedConn(rd);
  o.udpRelayMode = opt_.UdpRelayMode;
  o.maxUdpRelayPacketSize = opt_.MaxUdpRelayPacketSize;
  o.deferQuicConnFn = [self, conn](const Error& e) {
    if (auto s = self.lock()) s->deferQuicConn(conn, e);
  };
  // Holds the state strongly, so the table entry is removed even when the client is already gone.
  // The id is free for reuse from then on, while the slot follows through release.
  o.closeDeferFn = [self, st, id, conn] {
    {
      std::lock_guard lk(st->mu);
      st->inputs.erase(id);
    }
    if (auto s = self.lock()) s->release(conn);
  };
  co_return net::packet::NewRefPacketConn(std::make_shared<quicStreamPacketConn>(std::move(o)), shared_from_this());
}

// ---- server handler

namespace {

// The stream handed to the relay: its writes wait until the Response is on the stream.
class responseFirstConn final : public net::ForwardConn {
 public:
  explicit responseFirstConn(net::ConnPtr c) : ForwardConn(std::move(c)) {}
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Nothing is ever sent on the gate; Recv returns once Open has closed it, and from then on at
    // once.
    co_await gate_.Recv();
    co_return co_await inner_->Write(b);
  }
  net::Task<Error> WriteBuffer(buf::Buffer b) override {
    co_await gate_.Recv();
    co_return co_await inner_->WriteBuffer(std::move(b));
  }
  void Open() { gate_.Close(); }
  // Until the gate opens, writing to the inner stream directly would put data ahead of the
  // Response.
  bool WriterReplaceable() const override { return gate_.Closed(); }

 private:
  Chan<bool> gate_{0};
};

// One received packet as the relay sees it, with the connection that carries replies back. Data is
// a view into p_, so a span taken from it must not be used after Drop.
class serverUDPPacket final : public constant::UDPPacket,
                              public constant::UDPPacketInAddr,
                              public constant::UDPPacketSourceName {
 public:
  serverUDPPacket(std::shared_ptr<quicStreamPacketConn> pc, Packet p, UDPSource rAddr, HostPort inAddr)
      : pc_(std::move(pc)), p_(std::move(p)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(p_.DATA)); }
  void Drop() override { p_.DATA = {}; }
  HostPort LocalAddr() const override { return rAddr_.Addr; }
  std::string SourceNetwork() const override { return rAddr_.Network; }
  std::string SourceName() const override { return rAddr_.Name; }
  HostPort InAddr() const override { return inAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<quicStreamPacketConn> pc_;
  Packet p_;
  UDPSource rAddr_;
  HostPort inAddr_;
};

}  // namespace

serverHandler::serverHandler(std::shared_ptr<const ServerOption> opt, QuicSessionPtr conn, utils::UUID uuid)
    : opt_(std::move(opt)), conn_(std::move(conn)), uuid_(uuid) {}

// Does nothing if authentication was decided before. HandleTimeout, HandleConnectionEnd and the
// token check share authOnce_, so the first of them settles the outcome for good.
void serverHandler::HandleTimeout() {
  std::call_once(authOnce_, [&] {
    conn_->CloseWithError(0xFFFFFFF2, "AuthenticationTimeout");
    authOk_.store(false);
    authCh_.Close();
  });
}

void serverHandler::HandleConnectionEnd() {
  std::call_once(authOnce_, [&] {
    authOk_.store(false);
    authCh_.Close();
  });
}

// Returns at once when the decision has been made, since a closed channel no longer blocks.
net::Task<bool> serverHandler::waitAuth() {
  co_await authCh_.Recv();
  co_return authOk_.load();
}

net::Task<Error> serverHandler::HandleUniStream(Bytes data) {
  BufferedReader r(data);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  switch (head->TYPE) {
    case AuthenticateType: {
      auto a = ReadAuthenticateWithHead(*head, r);
      if (!a) co_return a.error();
      bool ok = false;
      for (const auto& t : opt_->Tokens) {
        // Compares all 32 bytes whatever their content, so the time taken does not tell where a
        // token differs.
        if (CRYPTO_memcmp(t.data(), a->TKN.data(), t.size()) == 0) {
          ok = true;
          break;
        }
      }
      std::call_once(authOnce_, [&] {
        if (!ok) conn_->CloseWithError(kAuthenticationFailed, "AuthenticationFailed");
        // Stored before the channel closes, because those woken in waitAuth read it straight away.
        authOk_.store(ok);
        authCh_.Close();
      });
      co_return Error();
    }
    case PacketType: {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return p.error();
      co_return co_await parsePacket(std::move(*p), UdpRelayModeQuic);
    }
    case DissociateType: {
      auto d = ReadDissociateWithHead(*head, r);
      if (!d) co_return d.error();
      std::lock_guard lk(mu_);
      if (auto it = udpInputs_.find(d->ASSOC_ID); it != udpInputs_.end()) {
        // The packet connections of this association share the flag and refuse writes from now on.
        // With the entry erased, a later packet with the same id starts a fresh association.
        it->second->store(true);
        udpInputs_.erase(it);
      }
      co_return Error();
    }
    case HeartbeatType: co_return Error();
    default: co_return Error();
  }
}

net::Task<Error> serverHandler::HandleMessage(Bytes datagram) {
  BufferedReader r(datagram);
  auto p = ReadPacket(r);
  if (!p) co_return p.error();
  co_return co_await parsePacket(std::move(*p), UdpRelayModeNative);
}

// Reads the Connect, waits for authentication, then runs the TCP handler, whose result decides the
// Response. The handler gets the gated stream, so relayed data cannot overtake the Response.
net::Task<Error> serverHandler::HandleStream(net::ConnPtr conn) {
  auto c = co_await ReadConnectFrom(*conn);
  if (!c) co_return c.error();
  if (!co_await waitAuth()) co_return conn->Close();
  auto gated = std::make_shared<responseFirstConn>(conn);
  Error tcpErr = co_await opt_->HandleTcp(gated, c->ADDR.SocksAddr(), "");
  Bytes b;
  Response{{VER, ResponseType}, tcpErr ? RepFailed : RepSucceeded}.WriteTo(b);
  // Written to the bare stream: through gated it would wait for the Open that comes after it.
  auto w = co_await conn->Write(std::as_bytes(std::span(b)));
  // Opened even if the write failed, so that a relay waiting to write goes on and meets the
  // stream's error instead of hanging.
  gated->Open();
  if (!w) {
    conn->Close();
    co_return w.error();
  }
  if (tcpErr) conn->Close();
  co_return Error();
}

// Hands one packet to the UDP handler, with a packet connection that replies in the mode the
// packet came in. Each packet gets its own connection; what ties an association together is the
// shared flag and the source name.
net::Task<Error> serverHandler::parsePacket(Packet p, UdpRelayMode mode) {
  if (!co_await waitAuth()) co_return Error();
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lk(mu_);
    auto& slot = udpInputs_[p.ASSOC_ID];
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    flag = slot;
  }
  if (flag->load()) co_return Error();
  quicStreamPacketConn::Options o;
  o.connId = p.ASSOC_ID;
  o.quicConn = conn_;
  o.udpRelayMode = mode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.writeClosed = flag;
  auto pc = std::make_shared<quicStreamPacketConn>(std::move(o));
  UDPSource source = AssociationSource(uuid_.String(), p.ASSOC_ID, conn_->RemoteAddr());
  // Taken before p is moved into the packet on the next line.
  Bytes dst = p.ADDR.SocksAddr();
  auto pkt = std::make_shared<serverUDPPacket>(pc, std::move(p), source, conn_->LocalAddr());
  co_return co_await opt_->HandleUdp(std::move(dst), std::move(pkt), source, "");
}

}  // namespace korvel::tuic::v4
