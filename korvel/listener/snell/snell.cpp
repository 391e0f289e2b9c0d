#include "korvel/listener/snell/snell.h"

#include <mutex>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/simple-obfs/obfs.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::snell {
namespace {

namespace sn = ::korvel::snell;

struct unlock {
  net::packet::AsyncMutex& m;
  ~unlock() { m.Unlock(); }
};

net::Task<Result<uint8_t>> readByte(net::BufReader& r) {
  auto b = co_await r.ReadByte();
  if (!b) co_return Fail(b.error().Is(ErrEOF()) ? ErrEOF() : b.error());
  co_return *b;
}

net::Task<Result<std::string>> readString(net::BufReader& r, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto m = co_await r.Read(std::as_writable_bytes(std::span(s.data() + got, n - got)));
    if (!m) co_return Fail(m.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : m.error());
    got += *m;
  }
  co_return s;
}

// "2", the code, the message's length and the message (cut to 255 bytes), in one write.
net::Task<Error> writeCommandError(net::Conn& w, uint8_t code, std::string_view msg) {
  if (msg.size() > 255) msg = msg.substr(0, 255);
  std::vector<uint8_t> b(3 + msg.size());
  b[0] = sn::ResponseError;
  b[1] = code;
  b[2] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), b.begin() + 3);
  auto r = co_await w.Write(std::as_bytes(std::span(b)));
  co_return r ? Error() : r.error();
}

// One TCP request on the stream: reads through the reader that parsed the header, puts the reply byte in front of
// the first data, and on Close either ends the request (reuse) or the stream.
class tcpRequestConn final : public net::Conn {
 public:
  tcpRequestConn(sn::SnellPtr s, std::shared_ptr<net::BufReader> r, bool reuse)
      : s_(std::move(s)), reader_(std::move(r)), reuse_(reuse) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = reader_;
    reading_ = true;
    auto n = co_await r->Read(b);
    reading_ = false;
    if (!n && n.error().Is(shadowaead::ErrZeroChunk())) readEnd_ = true;
    readDone_.TrySend(0);
    if (!n && n.error().Is(shadowaead::ErrZeroChunk())) co_return Fail(ErrEOF());
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await writeMu_.Lock();
    unlock g{writeMu_};
    auto s = s_;
    if (closed_) co_return Fail(ErrNetClosing());
    if (!replyWritten_) {
      std::vector<std::byte> first(1 + b.size());
      first[0] = std::byte{sn::ResponseTunnel};
      std::memcpy(first.data() + 1, b.data(), b.size());
      auto r = co_await s->Write(first);
      if (!r) co_return Fail(r.error());
      replyWritten_ = true;
      co_return b.size();
    }
    co_return co_await s->Write(b);
  }
  // With reuse the end of the request (as Close); without, a half-close of the stream: closing it whole while
  // the client still sends would reset the connection and lose the reply's tail still in flight.
  Error CloseWrite() override {
    if (reuse_ || !replyWritten_) return Close();
    std::lock_guard lk(mu_);
    if (closing_) return Error();
    return s_->CloseWrite();
  }
  // The end of the request runs in a task of its own; Finished reports it.
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closing_) return Error();
      closing_ = true;
    }
    runtime::Spawn([](std::shared_ptr<tcpRequestConn> self) -> net::Task<void> {
      auto e = co_await self->finish();
      self->done_.TrySend(std::move(e));
    }(std::static_pointer_cast<tcpRequestConn>(shared_from_this())));
    return Error();
  }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  HostPort RemoteAddr() const override { return s_->RemoteAddr(); }
  // Emulated by the wrapper the handler gets: a deadline on the stream could cut a frame read halfway.
  Error SetReadDeadline(net::Deadline) override { return Error(); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

  // Closes (when nobody did) and waits for the end of the request; its error.
  net::Task<Error> Finished() {
    Close();
    auto e = co_await done_.Recv();
    co_return e ? *e : Error("snell: request ended");
  }
  bool ReadEnd() const { return readEnd_; }

  // Reads until this request's marker; a read the tunnel left in flight is waited for, not raced.
  net::Task<bool> drainToMarker() {
    std::vector<std::byte> sink(4096);
    while (!readEnd_) {
      if (reading_) {
        (void)co_await readDone_.Recv();
        continue;
      }
      auto n = co_await Read(sink);
      if (!n && !readEnd_) co_return false;
    }
    co_return true;
  }

 private:
  net::Task<Error> finish() {
    co_await writeMu_.Lock();
    unlock g{writeMu_};
    closed_ = true;
    auto s = s_;
    if (replyWritten_) {
      if (reuse_) {
        const std::span<const std::byte> marker;
        auto r = co_await s->Write(marker);
        co_return r ? Error() : r.error();
      }
      s->Close();
      co_return Error("snell: stream closed");
    }
    auto e = co_await writeCommandError(*s, 101, "Remote EOF");
    if (!reuse_) {
      auto c = s->Close();
      if (!e) e = c;
      co_return e ? e : Error("snell: stream closed");
    }
    co_return e;
  }

  sn::SnellPtr s_;
  std::shared_ptr<net::BufReader> reader_;
  bool reuse_;
  std::atomic<bool> readEnd_{false}, reading_{false};
  Chan<int> readDone_{1};
  std::atomic<bool> replyWritten_{false};
  bool closed_ = false;
  net::packet::AsyncMutex writeMu_;
  std::mutex mu_;
  bool closing_ = false;
  Chan<Error> done_{1};
};

// The UDP session of one stream as a packet connection: one chunk or frame per packet.
class udpSession final : public net::PacketConn {
 public:
  explicit udpSession(sn::SnellPtr s) : s_(std::move(s)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto s = s_;
    std::vector<std::byte> buf(sn::MaxPayload);
    auto n = co_await s->Read(buf);
    if (!n) co_return Fail(n.error().Is(shadowaead::ErrZeroChunk()) ? ErrEOF() : n.error());
    auto req = sn::ParseUDPRequest(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
    if (!req) co_return Fail(req.error());
    if (req->Payload.size() > b.size()) co_return Fail(Error("short buffer"));
    std::memcpy(b.data(), req->Payload.data(), req->Payload.size());
    co_return std::make_pair(req->Payload.size(), std::move(req->Destination));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    HostPort from = to.IsIP() ? HostPort(to.Addr().Unmap(), to.Port()) : to;
    auto a = socks5::ParseAddrToSocksAddr(from);
    if (!a) co_return Fail(Error("snell UDP response address invalid"));
    co_await writeMu_.Lock();
    unlock g{writeMu_};
    auto s = s_;
    co_return co_await sn::WritePacketResponse(*s, *a, b);
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return s_.get(); }

 private:
  sn::SnellPtr s_;
  net::packet::AsyncMutex writeMu_;
};

}  // namespace

net::Task<Result<Request>> ReadRequest(net::BufReader& r) {
  Request req;
  auto v = co_await readByte(r);
  if (!v) co_return Fail(v.error());
  if (*v != sn::Version) co_return Fail(Errorf("snell invalid protocol version: %d", int{*v}));
  auto cmd = co_await readByte(r);
  if (!cmd) co_return Fail(cmd.error());
  req.Command = *cmd;
  if (req.Command == sn::CommandPing) co_return req;
  auto idLen = co_await readByte(r);
  if (!idLen) co_return Fail(idLen.error());
  auto id = co_await readString(r, *idLen);
  if (!id) co_return Fail(id.error());
  req.ClientID = std::move(*id);
  if (req.Command == sn::CommandUDP) co_return req;
  if (req.Command != sn::CommandConnect && req.Command != sn::CommandConnectV2)
    co_return Fail(Errorf("snell unknown command: %d", int{req.Command}));
  auto hostLen = co_await readByte(r);
  if (!hostLen) co_return Fail(hostLen.error());
  if (*hostLen == 0) co_return Fail(Error("snell connect host is empty"));
  auto host = co_await readString(r, *hostLen);
  if (!host) co_return Fail(host.error());
  req.Host = std::move(*host);
  auto port = co_await readString(r, 2);
  if (!port) co_return Fail(port.error());
  req.Port = static_cast<uint16_t>((uint8_t((*port)[0]) << 8) | uint8_t((*port)[1]));
  co_return req;
}

Listener::~Listener() { Close(); }

std::string Listener::Config() const { return config::TextForm(config_); }

Result<ListenerPtr> Listener::New(const snell::Config& cfg, constant::TunnelPtr tunnel, inbound::Additions additions) {
  int64_t version = cfg.Version == 0 ? 4 : cfg.Version;
  if (version != 4 && version != 5) return Fail(Errorf("snell inbound version %d is not supported", version));
  if (cfg.Psk.empty()) return Fail(Error("snell inbound requires psk"));
  if (!cfg.ObfsMode.empty() && cfg.ObfsMode != "tls" && cfg.ObfsMode != "http")
    return Fail(Errorf("snell inbound obfs mode error: %s", cfg.ObfsMode));
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  auto l = std::make_shared<Listener>(Private{});
  l->config_ = cfg;
  l->psk_.assign(cfg.Psk.begin(), cfg.Psk.end());
  l->version_ = static_cast<int>(version);
  l->additions_ = additions;
  sing::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::SNELL;
  hc.Additions = std::move(additions);
  l->handler_ = sing::NewListenerHandler(std::move(hc));
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    auto sock = inbound::ListenContext(Context::Background(), "tcp", addr);
    if (!sock) {
      l->Close();
      return Fail(sock.error());
    }
    l->sockets_.Add(*sock);
  }
  std::weak_ptr<Listener> weak = l;
  l->sockets_.Start([weak](net::ConnPtr c) {
    auto me = weak.lock();
    if (!me) {
      c->Close();
      return;
    }
    runtime::Spawn([](ListenerPtr me, net::ConnPtr c) -> net::Task<void> { co_await me->HandleConn(std::move(c)); }(
        std::move(me), std::move(c)));
  });
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  net::ConnPtr c = conn;
  if (config_.ObfsMode == "tls") c = obfs::NewTLSObfsServer(std::move(c));
  else if (config_.ObfsMode == "http") c = obfs::NewHTTPObfsServer(std::move(c));
  auto s = sn::ServerStreamConn(std::move(c), psk_, version_);
  for (;;) {
    auto more = co_await handleRequest(s, conn);
    if (!more || !*more) break;
  }
  s->Close();
}

net::Task<Result<bool>> Listener::handleRequest(sn::SnellPtr s, net::ConnPtr raw) {
  // A client gets a while to send each header: from the connection, or from the end of its previous request.
  raw->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  auto reader = std::make_shared<net::BufReader>(s, 4096);
  auto req = co_await ReadRequest(*reader);
  if (!req) co_return Fail(req.error());
  raw->SetReadDeadline(net::Deadline{});
  if (req->Command == sn::CommandPing) {
    const uint8_t pong = sn::ResponsePong;
    (void)co_await s->Write(std::as_bytes(std::span(&pong, 1)));
    co_return false;
  }
  auto ctx = sing::WithAdditions(Context::Background(), additions_);
  if (!req->ClientID.empty()) ctx = sing::WithUser(ctx, req->ClientID);
  if (req->Command == sn::CommandUDP) {
    if (!config_.UDP) co_return Fail(Error("snell UDP is disabled"));
    if (auto e = co_await handleUDP(s, ctx, raw)) co_return Fail(e);
    co_return false;
  }
  const bool reuse = req->Command == sn::CommandConnectV2;
  HostPort dst(req->Host, req->Port);
  if (auto ip = IP::Parse(req->Host)) dst = HostPort(ip->Unmap(), req->Port);
  auto trc = std::make_shared<tcpRequestConn>(s, reader, reuse);
  sing::ConnMetadata m{"snell", raw->RemoteAddr(), std::move(dst)};
  auto h = handler_;
  // The tunnel stops reads with deadlines (its early peek); they are emulated above the request, where they
  // cannot cut a frame read halfway. A read given up on stays in flight: the drain below waits for it.
  if (auto e = co_await h->NewConnection(ctx, net::deadline::NewConn(trc), std::move(m))) h->NewError(ctx, e);
  auto end = co_await trc->Finished();
  if (end || !reuse) co_return false;
  // The rest of this request's upload, up to its marker, must not be read as the next header.
  if (!trc->ReadEnd()) {
    raw->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
    if (!co_await trc->drainToMarker()) co_return false;
  }
  co_return true;
}

net::Task<Error> Listener::handleUDP(sn::SnellPtr s, ContextPtr ctx, net::ConnPtr raw) {
  const uint8_t ok = sn::ResponseTunnel;
  if (auto w = co_await s->Write(std::as_bytes(std::span(&ok, 1))); !w) co_return w.error();
  auto pc = std::make_shared<udpSession>(s);
  sing::ConnMetadata m{"snell", raw->RemoteAddr(), HostPort()};
  auto h = handler_;
  co_return co_await h->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
}

Error Listener::Close() { return sockets_.Close(); }

}  // namespace korvel::listener::snell
