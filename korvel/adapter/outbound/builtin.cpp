/*
 * Implements the adapters that need no proxy server: one dials the destination itself, one hands
 * out connections that end or stall, and one feeds traffic to the resolver. Reject and Dns build
 * small connection objects from the anonymous namespace, while Direct gets its sockets from the
 * dialer; all are then tied to their adapter through NewConn or newPacketConn. The packet paths
 * also pass a callback that settles the destination address of the metadata it is given, by the
 * same rule as the adapter's ResolveUDP. Factories choose the options for the variants, and
 * registrars at the end expose three of them by type name.
 */
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outbound/registry.h"

#include <boost/asio/this_coro.hpp>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/pool/pool.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/log/log.h"

namespace korvel::outbound {
namespace {

using net::Deadline;

BaseOption builtinBase(std::string name, constant::AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

// Used for direct and dns entries. UDP is set on unconditionally, because DirectOption has no
// field from which it could be read.
BaseOption optionBase(const DirectOption& o, const BuildContext& ctx, constant::AdapterType tp) {
  BaseOption b;
  b.Name = o.Name;
  b.Type = tp;
  b.ProviderName = ctx.ProviderName;
  b.UDP = true;
  b.TFO = o.Basic.TFO;
  b.MPTCP = o.Basic.MPTCP;
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = ParseIPVersion(o.Basic.IPVersion);
  return b;
}

// Ends every read and write at once.
class nopConn : public net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Error> ReadBuffer(buf::Buffer&) override { co_return ErrEOF(); }
  Task<Error> WriteBuffer(buf::Buffer) override { co_return ErrEOF(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
};

// The buffered read holds for a minute (or until the connection closes) before it reports the end. Writes are
// taken and discarded: a failed write would make the relay close the connection, and the client is to be held.
class dropConn final : public nopConn {
 public:
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Task<Error> WriteBuffer(buf::Buffer b) override {
    b.Release();
    co_return Error();
  }
  // The span Read is inherited and still ends at once. The wait uses a copy of the channel held in
  // the coroutine's frame, so no member is touched after it suspends.
  Task<Error> ReadBuffer(buf::Buffer&) override {
    auto closed = closed_;
    auto r = co_await FirstOf(Sleep(kDropWait), closed.Recv());
    (void)r;
    co_return ErrEOF();
  }
  Error Close() override {
    closed_.Close();
    return {};
  }

 private:
  // Nothing is ever sent here. Closing the channel is the signal that wakes a held ReadBuffer
  // before kDropWait has passed.
  Chan<int> closed_{0};
};

// The packet side of Reject, with or without drop. Reads end at once, while writes report their
// full length, so datagrams vanish without the sender seeing an error.
class nopPacketConn final : public net::EnhancePacketConn {
 public:
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<net::PacketRead> WaitReadFrom() override {
    net::PacketRead r;
    r.err = ErrEOF();
    co_return r;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(0, 0, 0, 0), 0); }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
};

struct dnsPacket {
  pool::Block data;  // the reply; its storage goes back to the pool with it
  // The address the query was sent to, given back to the reader as the source of the reply.
  HostPort addr;
};

// Answers each query written to it through the DNS service; replies are read in completion order.
class dnsPacketConn final : public net::EnhancePacketConn {
 public:
  // The cancellable context doubles as the closed flag: Close and the destructor cancel it,
  // WriteTo and next() test it, and running answers derive their timeout from it.
  dnsPacketConn() {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
  }
  // Spawned answers hold their own copies of the context and the channel, so they may outlive this
  // object; cancelling here tells them to stop.
  ~dnsPacketConn() override { cancel_(); }

  // Returns once the query is copied and its answer is spawned, without waiting for the resolver.
  // The reply arrives later through ReadFrom or WaitReadFrom.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    if (ctx_->Done()) co_return Fail(ErrNetClosing());
    // An oversized query counts as written but gets no answer: 2048 bytes still pass, 2049 do not.
    if (b.size() > kDnsPacketLimit) co_return b.size();
    // The caller's bytes need not outlive this call, so they are copied before the spawn. The
    // block is taken at the full limit, not at b.size(), to leave room for the reply to be written
    // over the query.
    auto block = pool::Get(static_cast<ptrdiff_t>(kDnsPacketLimit));
    std::copy(b.begin(), b.end(), block.data());
    block.Resize(b.size());
    runtime::Spawn(answer(ctx_, response_, std::move(block), to));
    co_return b.size();
  }

  // Copies the reply into the caller's buffer and cuts it to fit: a 600-byte reply read into 512
  // bytes yields 512, and the rest is lost.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await next();
    if (!p) co_return Fail(ErrNetClosing());
    size_t n = std::min(b.size(), p->data.size());
    std::copy_n(p->data.data(), n, b.data());
    co_return std::make_pair(n, p->addr);
  }

  // Hands the reply over without copying it; the storage travels along in r.put.
  Task<net::PacketRead> WaitReadFrom() override {
    net::PacketRead r;
    auto p = co_await next();
    if (!p) {
      r.err = ErrNetClosing();
      co_return r;
    }
    // The view must be taken before the block is moved away below. From then on r.put holds the
    // storage that r.data points to.
    r.data = p->data.Bytes();
    r.addr = p->addr;
    r.put = net::PutFunc::ForBlock(std::move(p->data));
    co_return r;
  }

  Error Close() override {
    cancel_();
    return {};
  }
  HostPort LocalAddr() const override {
    return HostPort(IP::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), 53);
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }

 private:
  // Common wait of both read calls; nullopt means the connection is closed. The context is tested
  // first, so a reply still queued at the time of closing is not delivered.
  Task<std::optional<dnsPacket>> next() {
    // Local copies keep the wait independent of the members once the coroutine is suspended.
    auto ctx = ctx_;
    auto ch = response_;
    if (ctx->Done()) co_return std::nullopt;
    auto r = co_await FirstOf(ch.Recv(), ctx->Wait());
    // Index 0 is a received reply; the other outcome is the end of the context.
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  // Static, with its arguments taken by value, so that it can run on after the connection object
  // is gone. The query's block serves as both input and reply buffer.
  static Task<void> answer(ContextPtr connCtx, Chan<dnsPacket> ch, pool::Block query, HostPort to) {
    // Derived from the connection's context, so either the query timeout or a close ends the
    // relay.
    auto [ctx, cancel] = Context::WithTimeout(connCtx, resolver::DnsQueryTimeout);
    auto reply = co_await resolver::RelayDnsPacket(ctx, query.Bytes(), query.Full());
    cancel();
    // A failed query is silent: the reader is told nothing and simply sees no reply.
    if (!reply) co_return;  // the query's storage goes back with `query`
    dnsPacket p;
    // A reply written into the query's own block needs just its new length: 300 bytes answering a
    // 40-byte query change the size from 40 to 300. Otherwise the reply sits in a separate Spill
    // block, which is moved out instead.
    if (reply->InTarget()) {
      query.Resize(reply->Bytes.size());
      p.data = std::move(query);
    } else {
      p.data = std::move(reply->Spill);
      p.data.Resize(reply->Bytes.size());
    }
    p.addr = std::move(to);
    // Tested before the send, since a free slot in the channel could otherwise take a reply for a
    // closed connection.
    if (connCtx->Done()) co_return;
    // A reply that finds the connection closed while it waits for room is dropped with its storage.
    auto sent = co_await FirstOfSend(std::move(ch), std::move(p), connCtx->Wait());
    (void)sent;
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  // Room for one finished reply. Further ones wait inside their answer coroutines until a read
  // makes room or the connection closes.
  Chan<dnsPacket> response_{1};
};

// A separate direct resolver re-resolves a host that already has an address.
Task<Error> resolveDirect(ContextPtr ctx, MetadataPtr m, constant::DNSPrefer prefer) {
  auto direct = resolver::DirectOutboundResolver();
  // With an empty host nothing is looked up and the call succeeds, even if the address is not
  // valid. When the direct resolver is the primary one, an existing address is kept.
  if (!m->Host.empty() && (!m->DstIP.IsValid() || direct != resolver::PrimaryResolver())) {
    auto ip = co_await resolveIPWithResolver(std::move(ctx), m->Host, prefer, direct);
    if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
    // The result is written into the caller's metadata, which is where ListenPacketContext reads
    // it after ResolveUDP.
    m->DstIP = *ip;
  }
  co_return Error();
}

}  // namespace

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = loopBack_.CheckConn(*m)) co_return Fail(e);
  auto opts = DialOptions();
  // Names are to be looked up by the same direct resolver that the UDP path uses.
  opts.push_back(dialer::WithResolver(resolver::DirectOutboundResolver()));
  auto c = co_await dialer::DialContext(std::move(ctx), "tcp", m->RemoteAddress(), std::move(opts));
  if (!c) co_return Fail(c.error());
  // The connection goes through the same detector that CheckConn asks above, which is how a later
  // connection can be recognised as coming back from this one.
  co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = loopBack_.CheckPacketConn(*m)) co_return Fail(e);
  // Must come before the listen call, which builds its address from m->DstIP and cannot work from
  // a host name.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto pc = dialer::NewDialer(DialOptions()).ListenPacket(ctx, "udp", "", AddrPort(m->DstIP.Unmap(), m->DstPort));
  if (!pc) co_return Fail(pc.error());
  // Captures the IP preference by value instead of the adapter, so the callback does not depend on
  // the adapter's lifetime.
  auto conn = newPacketConn(std::move(*pc), *this, [p = prefer()](ContextPtr c, MetadataPtr md) {
    return resolveDirect(std::move(c), std::move(md), p);
  });
  co_return loopBack_.NewPacketConn(std::move(conn));
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr m) { return resolveDirect(std::move(ctx), std::move(m), prefer()); }

// Used for the PASS variants, which are Reject adapters with drop off and their id cleared.
std::shared_ptr<Reject> Reject::zeroId(BaseOption opt) {
  auto r = std::make_shared<Reject>(std::move(opt), false);
  r->clearId();
  return r;
}

// Dials nothing, so it does not fail; drop_ just picks which stub the caller gets.
Task<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr) {
  net::ConnPtr c = drop_ ? net::ConnPtr(std::make_shared<dropConn>()) : net::ConnPtr(std::make_shared<nopConn>());
  co_return NewConn(std::move(c), *this);
}

// drop_ plays no part here: UDP is discarded the same way in both modes. The unspecified address
// is a placeholder, so that the metadata carries a valid IP without a lookup.
Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr, MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = IP::V4(0, 0, 0, 0);
  co_return newPacketConn(std::make_shared<nopPacketConn>(), *this, [](ContextPtr, MetadataPtr md) -> Task<Error> {
    if (!md->DstIP.IsValid()) md->DstIP = IP::V4(0, 0, 0, 0);
    co_return Error();
  });
}

Task<Error> Reject::ResolveUDP(ContextPtr, MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = IP::V4(0, 0, 0, 0);
  co_return Error();
}

// Joins the caller to the resolver through an in-memory pipe: the left end is served by a
// background coroutine and the right end is returned.
Task<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, MetadataPtr) {
  auto [left, right] = net::deadline::Pipe();
  // The relay outlives this call, so it runs on a background context rather than the dial's. The
  // pipe end is passed as a parameter because parameters are copied into the coroutine's frame,
  // whereas captures would die with the temporary lambda.
  runtime::Spawn([](net::ConnPtr c) -> Task<void> {
    (void)co_await resolver::RelayDnsConn(Context::Background(), std::move(c), std::chrono::nanoseconds(0));
  }(left));
  co_return NewConn(std::move(right), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr, MetadataPtr m) {
  // Logged before the placeholder is filled in, so the message shows the destination as it came.
  log::Debugln("[DNS] hijack udp:%s from %s", m->RemoteAddress(), m->SourceAddress());
  if (!m->DstIP.IsValid()) m->DstIP = IP::V4(127, 0, 0, 2);
  co_return newPacketConn(std::make_shared<dnsPacketConn>(), *this, [](ContextPtr, MetadataPtr md) -> Task<Error> {
    if (!md->DstIP.IsValid()) md->DstIP = IP::V4(127, 0, 0, 2);
    co_return Error();
  });
}

Task<Error> Dns::ResolveUDP(ContextPtr, MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = IP::V4(127, 0, 0, 2);
  co_return Error();
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(builtinBase("DIRECT", constant::AdapterType::Direct), loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtinBase("COMPATIBLE", constant::AdapterType::Compatible),
                                  loopback::NewDetector());
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o, const BuildContext& ctx) {
  return std::make_shared<Direct>(optionBase(o, ctx, constant::AdapterType::Direct), loopback::NewDetector());
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o, const BuildContext& ctx) {
  return std::make_shared<Dns>(optionBase(o, ctx, constant::AdapterType::Dns));
}

std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(builtinBase("REJECT", constant::AdapterType::Reject), false);
}

std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(builtinBase("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}

std::shared_ptr<Reject> NewPass() { return Reject::zeroId(builtinBase("PASS", constant::AdapterType::Pass)); }

std::shared_ptr<Reject> NewPassRule() {
  return Reject::zeroId(builtinBase("PASS-RULE", constant::AdapterType::PassRule));
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o, const BuildContext&) {
  return std::make_shared<Reject>(builtinBase(o.Name, constant::AdapterType::Reject), false);
}

namespace {
// A reject takes the decoded name and nothing else of the entry (no provider name either).
const Registrar<Builder> kDirect{{"direct"}, &Typed<DirectOption, &NewDirectWithOption>};
// Constructing these namespace-scope objects is what does the registering; nothing refers to them
// by name afterwards.
const Registrar<Builder> kDns{{"dns"}, &Typed<DnsOption, &NewDnsWithOption>};
const Registrar<Builder> kReject{{"reject"}, &Typed<RejectOption, &NewRejectWithOption>};
}  // namespace

}  // namespace korvel::outbound
