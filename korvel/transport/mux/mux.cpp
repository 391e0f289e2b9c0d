/*
 * Carries many logical TCP and packet streams over a small pool of sessions, on the dialing and
 * the accepting side. A client dial encodes its stream request, has a session chosen or opened
 * while choosing_ is held, opens a stream on it and returns a wrapper that keeps the request back
 * until the first write or read. ServeConn reads the session request, wraps the connection when
 * padding was asked for, and spawns one serveStream task per accepted stream, which hands a
 * wrapped stream to the handler. Headers and statuses travel with the first payload, so a dial
 * returns before the server's status for that stream has been read.
 */
#include "korvel/transport/mux/mux.h"

#include <algorithm>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::mux {

namespace {

// Writes buf behind head in one write, so that a request or a status leaves with the first bytes.
net::Task<Result<size_t>> writeBehind(net::Conn& c, std::vector<uint8_t> head, std::span<const std::byte> buf) {
  auto p = reinterpret_cast<const uint8_t*>(buf.data());
  head.insert(head.end(), p, p + buf.size());
  if (auto e = co_await net::WriteFull(c, std::span<const uint8_t>(head))) co_return Fail(e);
  // Counts the caller's bytes only: a 1-byte status in front of 100 payload bytes puts 101 on the
  // wire and returns 100.
  co_return buf.size();
}

// Passes everything to the stream it wraps.
class streamWrapper : public net::Conn {
 public:
  explicit streamWrapper(net::ConnPtr c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 protected:
  net::ConnPtr c_;
};

// The client end of a stream: the request goes with the first write, the response is read before the first read.
class clientConn final : public streamWrapper {
 public:
  clientConn(net::ConnPtr c, std::vector<uint8_t> request) : streamWrapper(std::move(c)), request_(std::move(request)) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!responseRead_) {
      // A caller that reads first (a server-speaks-first protocol) still needs the request on the wire.
      if (!request_.empty()) {
        // Emptied before the first suspension, so a Write that runs while this one waits finds no
        // request left and cannot send it twice.
        auto r = std::exchange(request_, {});
        if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(r))) co_return Fail(e);
      }
      if (auto e = co_await ReadStreamResponse(*c_)) co_return Fail(e);
      // Set only after the status was read without error; payload is never handed out ahead of it.
      responseRead_ = true;
    }
    co_return co_await c_->Read(buf);
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // An empty request_ means that an earlier Write or Read has already sent it. A first write
    // with an empty buf still sends the request and returns 0.
    if (request_.empty()) co_return co_await c_->Write(buf);
    auto head = std::exchange(request_, {});
    co_return co_await writeBehind(*c_, std::move(head), buf);
  }

 private:
  std::vector<uint8_t> request_;
  bool responseRead_ = false;
};

// The server end: status 0 goes in front of the first write.
class serverConn final : public streamWrapper {
 public:
  explicit serverConn(net::ConnPtr c) : streamWrapper(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override { co_return co_await c_->Read(buf); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (responded_) co_return co_await c_->Write(buf);
    // Set before the write suspends, so neither a second Write nor fail() can put another status
    // on the stream.
    responded_ = true;
    std::vector<uint8_t> status{0};
    co_return co_await writeBehind(*c_, std::move(status), buf);
  }
  // Shares responded_ with Write: whichever comes first decides the stream's only status. True
  // means that this call took that place, even if the write itself failed.
  net::Task<bool> fail(const Error& e) {
    if (responded_) co_return false;
    responded_ = true;
    auto out = EncodeStreamResponse(e);
    co_await net::WriteFull(*c_, std::span<const uint8_t>(out));
    co_return true;
  }

 private:
  bool responded_ = false;
};

// A packet stream of the client: the stream request goes in front of the first packet, the response is read
// before the first packet.
class clientPacketConn final : public net::PacketConn {
 public:
  // The codec writes through conn_, so its first packet passes clientConn::Write and picks up the
  // request there. conn_ is declared before codec_ and must stay so, because codec_ is initialised
  // from it. The false matches the PacketAddr request that ListenPacket sends.
  clientPacketConn(net::ConnPtr c, std::vector<uint8_t> request, HostPort destination)
      : conn_(std::make_shared<clientConn>(std::move(c), std::move(request))),
        codec_(std::make_shared<uot::StreamPacketConn>(conn_, false, std::move(destination), uot::SocksForm)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    co_return co_await codec_->ReadFrom(buf);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    co_return co_await codec_->WriteTo(buf, to);
  }
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<clientConn> conn_;
  std::shared_ptr<uot::StreamPacketConn> codec_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  auto p = ParseProtocol(o.Protocol);
  if (!p) return Fail(p.error());
  // With neither limit set, MinStreams becomes 8 whatever the caller gave: session() reuses a
  // session that has 7 streams and opens a new one when the least loaded has 8.
  if (o.MaxStreams == 0 && o.MaxConnections == 0) o.MinStreams = 8;
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<Client>(new Client(std::move(o), *p));
}

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    // Taken out under mu_ and closed after it is released, so that no session's Close runs with
    // the pool locked.
    all.swap(sessions_);
  }
  for (auto& s : all) s->Close();
}

net::Task<Result<SessionPtr>> Client::newSession() {
  auto raw = co_await WithTimeout(o_.Dial(), o_.TCPTimeout);
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr c = *raw;
  // The session request goes out before the framing's first bytes; a padded session pads from then on.
  auto req = EncodeSessionRequest({proto_, o_.Padding});
  if (auto e = co_await net::WriteFull(*c, std::span<const uint8_t>(req))) {
    c->Close();
    co_return Fail(e);
  }
  // Wrapped only after the request went out on the bare connection, because ServeConn has to read
  // it unwrapped to learn whether to wrap its own end.
  if (o_.Padding) c = std::make_shared<PaddingConn>(c);
  auto s = NewSession(proto_, c, true);
  if (!s) co_return Fail(s.error());
  SessionPtr session = *s;
  if (o_.Brutal.Enabled) {
    // The session is not in the pool yet, so a failed exchange has to close it here; nothing else
    // would.
    auto fail = [&](const Error& e) {
      session->Close();
      return Error::Wrap("brutal exchange: " + e.Text(), {e});
    };
    auto st = co_await session->OpenStream();
    if (!st) co_return Fail(fail(st.error()));
    // This stream is used without clientConn, so the request and the rate are joined by hand and
    // leave in one write.
    auto out = *EncodeStreamRequest({false, false, HostPort(std::string(BrutalExchangeDomain), 0)});
    auto rate = EncodeBrutalRequest(o_.Brutal.ReceiveBps);
    out.insert(out.end(), rate.begin(), rate.end());
    if (auto e = co_await net::WriteFull(**st, std::span<const uint8_t>(out))) co_return Fail(fail(e));
    auto r = co_await ReadBrutalResponse(**st);
    (*st)->Close();
    if (!r) co_return Fail(fail(r.error()));
    // A reply that could be read keeps the session, whatever the reply says; only a debug line
    // tells of it.
    if (o_.Debug) o_.Debug("failed to enable TCP Brutal at client: " + std::string(BrutalUnsupported));
  }
  co_return session;
}

net::Task<Result<SessionPtr>> Client::session() {
  if (!co_await choosing_.Lock()) co_return Fail(ErrCanceled());
  // Gives the token back on every co_return, a failed dial included; a token kept would block each
  // later choice.
  struct giveBack {
    AsyncLock& l;
    ~giveBack() { l.Unlock(); }
  } release{choosing_};
  {
    std::lock_guard lk(mu_);
    // Ended sessions leave the pool here, at the next choice, so NumSessions can count them until
    // then.
    std::erase_if(sessions_, [](const SessionPtr& s) {
      if (!s->IsClosed()) return false;
      s->Close();
      return true;
    });
    if (o_.Brutal.Enabled) {
      // With Brutal enabled all streams share the first session, and neither its load nor the
      // stream limits are looked at.
      if (!sessions_.empty()) co_return sessions_.front();
    } else {
      SessionPtr best;
      size_t bestN = 0;
      for (auto& s : sessions_) {
        if (!s->CanTakeNewRequest()) continue;
        size_t n = s->NumStreams();
        // Picks the session with the fewest streams; on a tie the older one stays, since the
        // comparison is strict.
        if (!best || n < bestN) best = s, bestN = n;
      }
      if (best) {
        auto count = static_cast<int64_t>(bestN);
        bool use;
        if (bestN == 0) {
          use = true;
        } else if (o_.MaxConnections > 0) {
          // MaxConnections takes precedence over MaxStreams. With MaxConnections 4 and MinStreams
          // 4, two sessions holding 3 and 5 streams give a reuse of the first (3 < 4); holding 4
          // and 5 they lead to a new session, and once there are four the least loaded is always
          // reused.
          use = static_cast<int64_t>(sessions_.size()) >= o_.MaxConnections || count < o_.MinStreams;
        } else if (o_.MaxStreams > 0) {
          // With MaxStreams 8, a session at 7 takes one more and a least loaded session at 8 leads
          // to a new one.
          use = count < o_.MaxStreams;
        } else {
          // No maximum at all: fill a session up to min-streams before opening the next.
          use = count < o_.MinStreams;
        }
        if (use) co_return best;
      }
    }
  }
  // Dialled outside the lock but holding the token: the next choice sees this session.
  auto s = co_await newSession();
  if (!s) co_return Fail(s.error());
  std::lock_guard lk(mu_);
  sessions_.push_back(*s);
  co_return *s;
}

net::Task<Result<net::ConnPtr>> Client::openStream() {
  Error last;
  // A pooled session can end between being chosen and opening the stream. The second round drops
  // it if it is closed and picks or dials another; a failed dial uses up a round too, and the last
  // error is the one returned.
  for (int i = 0; i < 2; i++) {
    auto s = co_await session();
    if (!s) {
      last = s.error();
      continue;
    }
    auto st = co_await (*s)->OpenStream();
    if (st) co_return std::move(*st);
    last = st.error();
  }
  co_return Fail(last);
}

net::Task<Result<net::ConnPtr>> Client::DialTCP(const HostPort& destination) {
  // Encoded before any stream is opened, so a destination that cannot be encoded fails without a
  // dial.
  auto req = EncodeStreamRequest({false, false, destination});
  if (!req) co_return Fail(req.error());
  auto st = co_await openStream();
  if (!st) co_return Fail(st.error());
  co_return net::ConnPtr(std::make_shared<clientConn>(std::move(*st), std::move(*req)));
}

net::Task<Result<net::PacketConnPtr>> Client::ListenPacket(const HostPort& destination) {
  auto req = EncodeStreamRequest({true, true, destination});
  if (!req) co_return Fail(req.error());
  auto st = co_await openStream();
  if (!st) co_return Fail(st.error());
  co_return net::PacketConnPtr(std::make_shared<clientPacketConn>(std::move(*st), std::move(*req), destination));
}

namespace {

net::Task<void> serveStream(net::ConnPtr st, ServerOptions o, ServerHandler h) {
  auto req = co_await ReadStreamRequest(*st);
  if (!req) {
    if (h.Info) h.Info(Error::Wrap("read multiplex stream request: " + req.error().Text(), {req.error()}).Text());
    st->Close();
    co_return;
  }
  // Handled before the stream is wrapped in serverConn, so the reply goes out without the status
  // byte that serverConn would put in front.
  if (req->Destination.IsFqdn() && req->Destination.Fqdn() == BrutalExchangeDomain) {
    auto rate = co_await ReadBrutalRequest(*st);
    if (!rate) {
      if (h.Info) h.Info("read brutal request: " + rate.error().Text());
      st->Close();
      co_return;
    }
    std::string reason = o.Brutal.Enabled ? "enable TCP Brutal: " + std::string(BrutalUnsupported)
                                          : std::string("brutal is not enabled by the server");
    // The answer is a refusal in both cases; the server's setting only selects the reason.
    auto out = EncodeBrutalResponse(false, 0, reason);
    if (auto e = co_await net::WriteFull(*st, std::span<const uint8_t>(out))) {
      if (h.Info) h.Info("write brutal response: " + e.Text());
    }
    st->Close();
    co_return;
  }
  auto conn = std::make_shared<serverConn>(st);
  if (!req->UDP) {
    if (h.Info) h.Info("inbound multiplex connection to " + req->Destination.String());
    if (h.NewConnection) {
      co_await h.NewConnection(conn, req->Destination);
    } else {
      conn->Close();
    }
    co_return;
  }
  if (h.Info) h.Info("inbound multiplex packet connection to " + req->Destination.String());
  // The second argument is the reverse of PacketAddr, so a packet-addressed request gives false
  // here, the value clientPacketConn passes at its end.
  auto pc = std::make_shared<uot::StreamPacketConn>(conn, !req->PacketAddr, req->Destination, uot::SocksForm);
  if (h.NewPacketConnection) {
    co_await h.NewPacketConnection(pc, req->Destination, req->PacketAddr);
  } else {
    pc->Close();
  }
}

}  // namespace

net::Task<Error> ServeConn(net::ConnPtr conn, ServerOptions o, ServerHandler h) {
  auto req = co_await ReadSessionRequest(*conn);
  if (!req) {
    conn->Close();
    co_return req.error();
  }
  // Checked before a session exists; the peer sees the connection close without a reply.
  if (!req->Padding && o.Padding) {
    conn->Close();
    co_return Error("non-padded connection rejected");
  }
  if (req->Padding) conn = std::make_shared<PaddingConn>(conn);
  auto s = NewSession(req->Proto, conn, false);
  if (!s) co_return s.error();
  for (;;) {
    auto st = co_await (*s)->AcceptStream();
    // An accept error is how the session's end shows, so it leaves the loop and is returned as an
    // empty Error rather than as a failure.
    if (!st) break;
    // Each task gets its own copies of the options and the handler, since it can outlive this
    // call.
    runtime::Spawn(serveStream(std::move(*st), o, h));
  }
  (*s)->Close();
  co_return Error();
}

net::Task<bool> ReportHandshakeFailure(net::Conn& c, const Error& e) {
  auto* s = net::Cast<serverConn>(&c);
  if (!s) co_return false;
  co_return co_await s->fail(e);
}

}  // namespace korvel::mux
