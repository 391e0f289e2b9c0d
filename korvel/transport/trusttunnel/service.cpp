/*
 * Serves tunnels over HTTP on a TCP listener and over HTTP/3 on a UDP socket; both lead to
 * ServeHTTP through a handler that holds the service weakly. A request passes the credential and
 * method checks, then its host picks the form: ICMP, health check, UDP or a TCP destination. The
 * response writer is borrowed for the length of ServeHTTP, so a path that builds a tunnel detaches
 * the writer before it returns. Close stops new requests, closes the listeners and leaves open
 * TCP-side connections a grace period in the background.
 */
#include "korvel/transport/trusttunnel/service.h"

#include <algorithm>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/pool/pool.h"
#include "korvel/log/log.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::trusttunnel {
namespace {

constexpr std::string_view kProtocol = "trusttunnel";

HostPort unmappedAddr(const HostPort& h) { return h.IsIP() ? HostPort(h.Addr().Unmap(), h.Port()) : h; }

// The tunnel with its first datagram kept in front of every later read.
class firstPacketConn final : public net::PacketConn {
 public:
  firstPacketConn(std::shared_ptr<serverPacketConn> pc, std::vector<std::byte> first, HostPort from)
      : pc_(std::move(pc)), first_(std::move(first)), from_(std::move(from)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    if (!firstTaken_) {
      // Marked before the size check: a buffer too small drops the first datagram, and the next
      // read goes to the tunnel.
      firstTaken_ = true;
      if (first_.size() > b.size()) co_return Fail("short buffer");
      std::copy(first_.begin(), first_.end(), b.begin());
      co_return std::make_pair(first_.size(), from_);
    }
    auto pc = pc_;
    co_return co_await pc->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    auto pc = pc_;
    // Named: g++ 12 destroys a temporary built inside a co_await expression twice.
    const HostPort dst = unmappedAddr(to);
    co_return co_await pc->WriteTo(b, dst);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  Wrapper* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<serverPacketConn> pc_;
  std::vector<std::byte> first_;
  HostPort from_;
  bool firstTaken_ = false;
};

void badRequest(const http::ServerRequest& r, const std::string& why) {
  log::Errorln("process connection from %s: %s", r.RemoteAddr.String(), why);
}

}  // namespace

Task<Result<size_t>> h2ConnWrapper::Write(std::span<const std::byte> b) {
  if (closed_.load()) co_return Fail(ErrNetClosing());
  auto c = c_;
  co_return co_await c->Write(b);
}

Task<Error> h2ConnWrapper::WriteBuffer(buf::Buffer b) {
  // The buffer was handed over by value, so refusing the write also means releasing it here.
  if (closed_.load()) {
    b.Release();
    co_return ErrNetClosing();
  }
  auto c = c_;
  co_return co_await c->WriteBuffer(std::move(b));
}

Service::Service(Private, ServiceOptions opt) : opt_(std::move(opt)) {
  ctx_ = opt_.Ctx ? opt_.Ctx : Context::Background();
  users_ = std::make_shared<const std::map<std::string, std::string>>(opt_.Users);
  // Derived from Background and not from ctx_, so the end of the caller's context does not stop
  // the serving; stopServing_ does.
  std::tie(shutdown_, stopServing_) = Context::WithCancel(Context::Background());
}

Service::~Service() { Close(); }

// The service has to be owned by a shared_ptr, because HTTPHandler, Start and ServeHTTP take weak
// or shared pointers to it.
ServicePtr Service::New(ServiceOptions opt) { return std::make_shared<Service>(Private{}, std::move(opt)); }

http::Handler Service::HTTPHandler() {
  // Weak, so a handler stored in a server does not keep the service alive. A request that finds it
  // holds self until the request is done.
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->ServeHTTP(w, r);
  };
}

Error Service::Start(net::ListenerPtr tcp, net::PacketConnPtr udp, std::optional<tls::ServerOptions> quicTLS) {
  if (tcp) {
    tcp_ = tcp;
    runtime::Spawn(acceptLoop(weak_from_this(), tcp));
  }
  if (udp) {
    udp_ = udp;
    tls::ServerOptions t = quicTLS ? *quicTLS : tls::ServerOptions{};
    // HTTP/3 is negotiated by this ALPN name, so it is added when the caller's list lacks it.
    if (std::find(t.alpn.begin(), t.alpn.end(), "h3") == t.alpn.end()) t.alpn.push_back("h3");
    quic::Config q;
    q.maxIdleTimeout = std::chrono::seconds(74);
    // A tunnel occupies a stream for its whole life, so the limit is set to the highest stream
    // count QUIC allows.
    q.maxIncomingStreams = uint64_t(1) << 60;
    q.acceptEarly = true;
    auto l = quic::Listener::Listen(udp, std::move(t), q);
    // The TCP accept loop may already be running when this fails; tcp_ and udp_ are stored by
    // then, so Close can still end both.
    if (!l) return l.error();
    quic_ = *l;
    auto handler = HTTPHandler();
    const std::string cc = opt_.CongestionController, profile = opt_.BBRProfile;
    const int cwnd = opt_.CWND == 0 ? 32 : opt_.CWND;
    // Captures copies, since the hook runs for connections that arrive after Start has returned.
    http3::ConnHook hook = [cc, cwnd, profile](const quic::QuicConnPtr& c) -> std::optional<http3::Options> {
      tuic::common::SetCongestionController(c, cc, cwnd, profile);
      http3::Options o;
      o.idleTimeout = HTTP3IdleTimeout;
      return o;
    };
    // The lambda captures nothing and gets its values as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary lambda object, which is gone at the
    // end of this statement while the coroutine goes on.
    runtime::Spawn([](std::shared_ptr<quic::Listener> l, http::Handler h, http3::ConnHook hook) -> Task<void> {
      co_await http3::ServeListener(std::move(l), std::move(h), std::move(hook));
    }(quic_, std::move(handler), std::move(hook)));
  }
  return {};
}

Task<void> Service::acceptLoop(std::weak_ptr<Service> weak, net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    auto self = weak.lock();
    // Tested before the accept error, so the failure caused by closing the listener ends the loop
    // without a log line. Since self is local to one round, the loop does not keep the service
    // alive while it waits.
    if (!self || self->closed_.load()) {
      if (c) (*c)->Close();
      co_return;
    }
    if (!c) {
      log::Errorln("HTTP server close: %s", c.error().Text());
      co_return;
    }
    // The strong reference lasts as long as the connection, so the destructor cannot run while one
    // is being served; Close has to be called to end them.
    runtime::Spawn(serveConn(self, std::move(*c)));
  }
}

Task<void> Service::serveConn(std::shared_ptr<Service> self, net::ConnPtr c) {
  auto set = self->conns_;
  {
    std::lock_guard lk(set->mu);
    set->conns.insert(c);
  }
  http::ServerOptions so;
  so.IdleTimeout = std::chrono::seconds(30);
  // A connection that comes in after Close is served no request: the context has ended already.
  so.Shutdown = self->shutdown_;
  auto handler = self->HTTPHandler();
  co_await http::ServeConn(c, std::move(handler), so);
  std::lock_guard lk(set->mu);
  set->conns.erase(c);
  // Sent without waiting, since the mutex is held and there may be no receiver; closeAfterGrace
  // listens only after a Close.
  if (set->conns.empty()) set->emptied.TrySend(0);
}

// Takes the connection set and not the service, so it can finish after the service is gone. A
// wake-up only says that the set was empty at some moment, so the loop looks at the set again and
// waits for what is left of the same deadline.
Task<void> Service::closeAfterGrace(std::shared_ptr<connSet> set) {
  const auto end = std::chrono::steady_clock::now() + ShutdownGrace;
  for (;;) {
    {
      std::lock_guard lk(set->mu);
      if (set->conns.empty()) co_return;
    }
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto r = co_await FirstOf(set->emptied.Recv(), Sleep(left));
    // Index 1 is the Sleep: the grace time ran out first.
    if (r.index() == 1) break;
  }
  std::set<std::shared_ptr<net::Conn>> rest;
  {
    std::lock_guard lk(set->mu);
    // Copied so that the closing runs without the mutex, which serveConn needs to take its
    // connection out of the set.
    rest = set->conns;
  }
  for (auto& c : rest) c->Close();
}

Error Service::Close() {
  // The first call does the work; later ones, the destructor's included, return no error.
  if (closed_.exchange(true)) return {};
  std::vector<Error> errs;
  // Graceful: no new request and no new connection; open requests get the grace time, then their connections
  // close.
  stopServing_();
  if (tcp_)
    if (auto e = tcp_->Close(); e && !e.Is(ErrNetClosing())) errs.push_back(e);
  bool open;
  {
    std::lock_guard lk(conns_->mu);
    open = !conns_->conns.empty();
  }
  // Runs in the background, so Close returns before the grace time is over. The set is filled by
  // serveConn, so this covers the connections of the TCP listener and not those of QUIC.
  if (open) runtime::Spawn(closeAfterGrace(conns_));
  if (quic_)
    if (auto e = quic_->Close(); e && !e.Is(ErrNetClosing())) errs.push_back(e);
  // The socket was also given to the QUIC listener, so it may be closed by now; ErrNetClosing is
  // not counted as a failure.
  if (udp_)
    if (auto e = udp_->Close(); e && !e.Is(ErrNetClosing())) errs.push_back(e);
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return Error::Wrap(text, errs);
}

void Service::UpdateUsers(std::map<std::string, std::string> users) {
  auto u = std::make_shared<const std::map<std::string, std::string>>(std::move(users));
  // The map is replaced whole and not edited, so a lookup in progress keeps its old snapshot.
  // Tunnels already admitted are not checked again.
  std::lock_guard lk(mu_);
  users_ = std::move(u);
}

HostPort Service::QUICAddr() const { return quic_ ? quic_->Addr() : HostPort(); }

bool Service::authorized(const http::ServerRequest& r, std::string& user) const {
  auto creds = parseBasicAuth(r.Headers.Get("Proxy-Authorization"));
  if (!creds) return false;
  std::shared_ptr<const std::map<std::string, std::string>> users;
  {
    std::lock_guard lk(mu_);
    // Copying the pointer is enough under the lock, because the map behind it is const.
    users = users_;
  }
  auto it = users->find(creds->User);
  if (it == users->end()) {
    // The same work as for a known name, so that the answer's time tells nothing about the table.
    PasswordEqual(creds->Password, creds->Password);
    return false;
  }
  if (!PasswordEqual(creds->Password, it->second)) return false;
  user = creds->User;
  return true;
}

Task<void> Service::ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r) {
  auto self = shared_from_this();
  std::string user;
  // Checked before the method, so a request without valid credentials gets 407 whatever else is
  // wrong with it.
  if (!authorized(r, user)) {
    w.WriteHeader(407);
    badRequest(r, "authorization failed");
    co_return;
  }
  if (r.Method != "CONNECT") {
    w.WriteHeader(405);
    badRequest(r, "unexpected HTTP method " + r.Method);
    co_return;
  }
  log::Debugln("[%s] request from %s", user, r.RemoteAddr.String());
  log::Debugln("[%s] request to %s", user, r.Host);
  ContextPtr ctx = ctx_;

  // w is a reference that ends with this call, while a handler may keep its connection longer. The
  // sink stands between them, and after Detach a late write fails instead of reaching w.
  auto sink = std::make_shared<responseSink>(w);
  auto tunnel = [&] {
    auto c = std::make_shared<httpConn>(sink, r.LocalAddr, r.RemoteAddr);
    // The request body is there from the start, so the server's reads do not wait in waitBody.
    c->setup(std::make_shared<requestBody>(r.Body), Error());
    return c;
  };
  TunnelMetadata m{std::string(kProtocol), unmappedAddr(r.RemoteAddr), HostPort(), user};

  // The special hosts are compared before HostPort::Parse, which handles ordinary destinations.
  if (r.Host == ICMPMagicAddress) {
    if (!opt_.ICMPHandler) {
      w.WriteHeader(501);
      co_await w.Flush();
      co_return;
    }
    w.WriteHeader(200);
    // Sent at once, because the client's reads wait for this answer.
    co_await w.Flush();
    auto ic = std::make_shared<IcmpConn>(tunnel());
    co_await opt_.ICMPHandler(ctx, ic, m);
    co_await sink->Detach();
    co_return;
  }
  if (r.Host == HealthCheckMagicAddress) {
    w.WriteHeader(200);
    co_await w.Flush();
    co_return;
  }
  if (r.Host == UDPMagicAddress) {
    w.WriteHeader(200);
    co_await w.Flush();
    auto pc = std::make_shared<serverPacketConn>(tunnel());
    std::vector<std::byte> first(pool::DatagramBufferSize);
    // The destination of a UDP tunnel is known only from its first frame, so one datagram is read
    // before the handler is called and firstPacketConn then replays it.
    auto got = co_await pc->ReadFrom(first);
    if (!got) {
      pc->Close();
      co_await sink->Detach();
      log::Errorln("read first packet of %s: %s", r.RemoteAddr.String(), got.error().Text());
      co_return;
    }
    first.resize(got->first);
    m.Destination = unmappedAddr(got->second);
    net::PacketConnPtr conn = std::make_shared<firstPacketConn>(pc, std::move(first), got->second);
    auto h = opt_.Handler.NewPacketConnection;
    if (h) co_await h(ctx, conn, m);
    // The tunnel ends with the handler, even if the handler kept conn; with no handler set it ends
    // right here.
    pc->Close();
    co_await sink->Detach();
    co_return;
  }
  // Parsed before the 200 goes out, as a bad host could not be answered with 400 afterwards.
  auto dst = HostPort::Parse(r.Host);
  if (!dst) {
    w.WriteHeader(400);
    badRequest(r, dst.error().Text());
    co_return;
  }
  w.WriteHeader(200);
  co_await w.Flush();
  m.Destination = unmappedAddr(*dst);
  auto tc = std::make_shared<tcpConn>(tunnel());
  auto wrapper = std::make_shared<h2ConnWrapper>(net::NewDeadlineConn(tc));
  net::ConnPtr handed = wrapper;
  auto h = opt_.Handler.NewConnection;
  if (h) co_await h(ctx, handed, m);
  // The order matters: the wrapper is shut first, then the tunnel is closed, and Detach waits out
  // a write still inside w. After that nothing reaches the response writer.
  wrapper->CloseWrapper();
  tc->Close();
  co_await sink->Detach();
}

}  // namespace korvel::trusttunnel
