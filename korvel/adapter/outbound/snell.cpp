/*
 * Opens TCP and UDP sessions through a Snell server by stacking layers: the dialed transport,
 * optional obfs, the Snell stream, then a header with the request. NewSnell checks the options and
 * fills in the object after constructing it, setting the dialer before the pool because the pool's
 * factory captures it. With reuse, DialContext takes a stream from the pool and writes a header on
 * it; otherwise it dials a new one. Streams are made for the pool without a header, since the
 * target is known only when one is taken out.
 */
#include "korvel/adapter/outbound/snell.h"

#include <optional>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/simple-obfs/obfs.h"

namespace korvel::outbound {

Snell::Snell(BaseOption base, SnellOption option) : Base(std::move(base)), option_(std::move(option)) {}

constant::ProxyInfo Snell::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Obfs belongs beneath Snell, so raw is wrapped first; an empty mode leaves it bare.
snell::SnellPtr Snell::snellStreamConn(net::ConnPtr raw) const {
  if (obfsOption_.Mode == "tls") {
    raw = obfs::NewTLSObfs(std::move(raw), obfsOption_.Host);
  } else if (obfsOption_.Mode == "http") {
    auto hp = SplitHostPort(Addr());
    raw = obfs::NewHTTPObfs(std::move(raw), obfsOption_.Host, hp ? hp->second : std::string());
  }
  return snell::ClientStreamConn(std::move(raw), psk_, version_);
}

Task<Error> Snell::writeHeaderContext(ContextPtr ctx, snell::SnellPtr s, MetadataPtr m) {
  std::optional<net::ContextDone> done;
  // The background context does not end, so there is nothing to tie the stream to.
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, s);
  Error err;
  if (m->NetWork == constant::NetWork::UDP) {
    err = co_await snell::WriteUDPHeader(*s, version_);
    // Version 4 replies to the UDP header, and that reply has to be consumed before packets are
    // read from the stream.
    if (!err && version_ == 4) err = co_await s->ReadReply();
  } else {
    std::string host = m->Host;
    if (host.empty()) host = m->DstIP.IsValid() ? m->DstIP.String() : "<nil>";
    err = co_await snell::WriteHeaderWithReuse(*s, host, m->DstPort, version_, reuse_);
  }
  if (done) {
    // The callback holds the address of err and may change it, so it is awaited before err is
    // returned.
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  co_return err;
}

Task<Result<snell::SnellPtr>> Snell::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  auto s = snellStreamConn(std::move(c));
  if (auto e = co_await writeHeaderContext(std::move(ctx), s, std::move(m))) co_return Fail(e);
  co_return s;
}

Task<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx, MetadataPtr m) {
  if (pool_) {
    dialer::CompleteEntryHandshake(ctx);
    auto pool = pool_;
    // Taking a stream is not bound to the caller's context, as a pooled stream may serve later
    // callers; the header write below is bound to it.
    auto pc = co_await pool->GetContext(Context::Background());
    if (!pc) co_return Fail(Errorf("%s connect error: %w", Addr(), pc.error()));
    if (auto e = co_await writeHeaderContext(ctx, (*pc)->Stream(), m)) {
      (*pc)->Close();
      co_return Fail(Errorf("%s connect error: %w", Addr(), e));
    }
    co_return NewConn(std::move(*pc), *this);
  }
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
    auto s = co_await StreamConnContext(std::move(c), std::move(raw), std::move(md));
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), nullptr, setup);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto d = dialer();
  auto raw = co_await d->DialContext(ctx, "tcp", Addr());
  if (!raw) co_return Fail(Errorf("%s connect error: %w", Addr(), raw.error()));
  // raw is passed as a copy so that it can still be closed if the header fails.
  auto s = co_await StreamConnContext(ctx, *raw, m);
  if (!s) {
    (*raw)->Close();
    co_return Fail(Errorf("%s connect error: %w", Addr(), s.error()));
  }
  auto pc = std::make_shared<snell::PacketConn>(std::move(*s));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(pc)), *this, resolve);
}

// A new stream for the pool. It holds what it uses, not the outbound: idle streams may outlive it.
Task<Result<snell::SnellPtr>> dialPooled(ContextPtr ctx, constant::DialerPtr d, std::string addr,
                                         std::weak_ptr<const Snell> weak) {
  auto raw = co_await d->DialContext(ctx, "tcp", addr);
  if (!raw) co_return Fail(raw.error());
  // The outbound may be gone by the time the dial ends. Locking only now means that a pending dial
  // does not keep it alive.
  auto me = weak.lock();
  if (!me) {
    (*raw)->Close();
    co_return Fail(Error("snell outbound closed"));
  }
  co_return me->snellStreamConn(std::move(*raw));
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option, const BuildContext& ctx) {
  const std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));
  simpleObfsOption obfs;
  const structure::Value opts = option.ObfsOpts.IsNull() ? structure::Value(structure::Value::Map{}) : option.ObfsOpts;
  if (auto e = ObfsOptionsDecoder().Decode(opts, &obfs)) return Fail(Errorf("snell %s initialize obfs error: %w", addr, e));
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http")
    return Fail(Errorf("snell %s obfs mode error: %s", addr, obfs.Mode));
  // 0 becomes 1 and 5 becomes 4, while 6 or -1 fails the range check. An unset version therefore
  // counts as 1, and is refused below when UDP is on.
  int64_t version = option.Version == 0 ? 1 : option.Version == 5 ? 4 : option.Version;
  if (version < 1 || version > 4) return Fail(Errorf("snell version error: %d", version));
  if (version < 3 && option.UDP) return Fail(Errorf("snell version %d not support UDP", version));

  auto b = NodeBaseOption(constant::AdapterType::Snell, option.Name, addr, option.UDP, option.Basic, ctx);
  auto basic = option.Basic;
  // option is moved away here, so addr, b and basic are taken before, and the key is read back
  // from s->option_.
  auto s = std::make_shared<Snell>(std::move(b), std::move(option));
  s->psk_.assign(s->option_.Psk.begin(), s->option_.Psk.end());
  s->obfsOption_ = std::move(obfs);
  s->version_ = static_cast<int>(version);
  // Version 2 reuses streams whatever the option says, 4 on request, and 1 and 3 not at all, even
  // with reuse set.
  s->reuse_ = version == 2 || (version == 4 && s->option_.Reuse);
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  if (s->reuse_) {
    // s owns the pool, so a strong pointer in the pool's factory would form a cycle and s would
    // not be freed.
    std::weak_ptr<const Snell> weak = std::shared_ptr<const Snell>(s);
    s->pool_ = snell::NewPool([d = s->dialer(), addr, weak](ContextPtr c) { return dialPooled(c, d, addr, weak); });
  }
  return s;
}

namespace {
const Registrar<Builder> kSnell{{"snell"}, &Typed<SnellOption, &NewSnell>};
}  // namespace

}  // namespace korvel::outbound
