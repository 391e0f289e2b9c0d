/*
 * Supplies what outbounds share: settings, dialer choice, name resolution, server dialing and the
 * wrappers around finished connections. A concrete outbound fills a BaseOption, hands its
 * DialOptions to NewDialer and stores the result with setDialer before it dials through the base.
 * Raw connections then pass through NewConn or newPacketConn, which record the outbound's name and
 * provider. The auto-close adapter adds itself as a reference to such connections, so an outbound
 * dropped by its other holders is closed only after they let go.
 */
#include "korvel/adapter/outbound/base.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/log/log.h"

namespace korvel::outbound {
namespace {

using constant::Chain;
using net::Deadline;

// The system dialer as the kernel's dialer interface.
class systemDialer final : public constant::Dialer {
 public:
  explicit systemDialer(dialer::Dialer d) : d_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    // The dial runs on a copy in the coroutine frame, so it does not read this object again after
    // suspending.
    auto d = d_;
    co_return co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    // The call is not awaited: the socket is opened synchronously and only the result is wrapped
    // as a task.
    auto r = d_.ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
    if (!r) co_return Fail(r.error());
    co_return net::PacketConnPtr(std::move(*r));
  }

 private:
  dialer::Dialer d_;
};

// Forwards the stream unchanged and adds two things: the chains of outbounds and providers, and a
// way to tie another object's life to the connection.
class conn final : public constant::Conn, public AddRef {
 public:
  explicit conn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  // net::Conn
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  HostPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return inner_.get(); }
  // Reads and writes pass through unaltered, so a caller may go round this layer and use Upstream
  // directly.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  // constant::Connection
  void AppendToChains(const constant::ProxyAdapter& a) override {
    // Both lists grow together, so the same index in each describes the same outbound. NewConn
    // appends the dialing outbound first.
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  Chain Chains() const override { return chain_; }
  Chain ProviderChains() const override { return pdChain_; }

  // AddRef
  void addRef(std::shared_ptr<const void> ref) override { inner_ = net::NewRefConn(inner_, std::move(ref)); }

 private:
  // addRef replaces this with a wrapper that holds the reference, so later calls, and Upstream, go
  // through that wrapper.
  net::ConnPtr inner_;
  Chain chain_, pdChain_;
};

// Keeps a reference alive for the packet connection's life.
class packetConn final : public constant::PacketConn, public AddRef {
 public:
  packetConn(net::EnhancePacketConnPtr inner, std::string adapterName, ResolveUDPFn resolve)
      : inner_(std::move(inner)),
        adapterName_(std::move(adapterName)),
        connID_(utils::NewUUIDV4().String()),
        resolveUDP_(std::move(resolve)) {}

  // net::PacketConn
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<net::PacketRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    return inner_->WriteTo(b, to);
  }
  Error Close() override {
    auto e = inner_->Close();
    // The reference is dropped after the inner close, because it may be the last one and its
    // release may close the outbound underneath.
    ref_.reset();
    return e;
  }
  // Named by the connection's id (with the inner socket's port), so that connections of one outbound whose
  // sockets share an address, or have none (REJECT, DNS), still tell apart.
  HostPort LocalAddr() const override { return HostPort(connID_, inner_->LocalAddr().Port()); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  // constant::PacketConn
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override {
    // Without a resolver this succeeds and leaves the metadata as it is. The lambda captures
    // nothing and takes m as a parameter, so the coroutine frame owns what it uses.
    if (!resolveUDP_) return [](MetadataPtr) -> Task<Error> { co_return Error(); }(std::move(m));
    return resolveUDP_(std::move(ctx), std::move(m));
  }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  Chain Chains() const override { return chain_; }
  Chain ProviderChains() const override { return pdChain_; }

  // AddRef
  void addRef(std::shared_ptr<const void> ref) override { ref_ = std::move(ref); }

  const std::string& id() const { return connID_; }

 private:
  net::EnhancePacketConnPtr inner_;
  std::string adapterName_;
  std::string connID_;
  ResolveUDPFn resolveUDP_;
  Chain chain_, pdChain_;
  std::shared_ptr<const void> ref_;
};

// Looks at the outermost object only: a socket inside a wrapper that is no RawConn counts as not a
// system socket, and so does null.
bool isSystemSocket(net::Wrapper* w) { return dynamic_cast<net::RawConn*>(w) != nullptr; }

// Delays the inner outbound's close until the last holder is gone. Connections made through it
// hold a reference to it, so they keep it open after its other holders let go. It must be owned by
// a shared_ptr, since dialing calls shared_from_this.
class autoCloseProxyAdapter final : public ProxyAdapter, public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  const ProxyAdapterPtr& Inner() const { return inner_; }
  // The release hook: the last holder is gone.
  ~autoCloseProxyAdapter() override { Close(); }

  std::string Addr() const override { return inner_->Addr(); }
  Error Close() override {
    // An explicit Close followed by the destructor closes the inner outbound once. Concurrent
    // callers wait in call_once until the first has finished, so closeErr_ is written before it is
    // read, and later calls return the same error.
    std::call_once(once_, [this] {
      log::Debugln("Closing outdated proxy [%s]", inner_->Name());
      closeErr_ = inner_->Close();
    });
    return closeErr_;
  }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    // Taken before the first suspension, so the wrapper and the inner outbound stay alive while
    // the dial is pending.
    auto self = shared_from_this();
    auto c = co_await self->inner_->DialContext(std::move(ctx), std::move(m));
    if (c) {
      // A connection type without AddRef is returned as it is and does not keep the outbound
      // alive. After a failed dial nothing is attached and self goes with the coroutine.
      if (auto* r = dynamic_cast<AddRef*>(c->get())) r->addRef(self);
    }
    co_return c;
  }
  bool IsL3Protocol(const MetadataPtr& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override {
    auto self = shared_from_this();
    auto c = co_await self->inner_->ListenPacketContext(std::move(ctx), std::move(m));
    if (c) {
      if (auto* r = dynamic_cast<AddRef*>(c->get())) r->addRef(self);
    }
    co_return c;
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const MetadataPtr& m, bool touch) override { return inner_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(m));
  }

 private:
  ProxyAdapterPtr inner_;
  std::once_flag once_;
  Error closeErr_;
};

}  // namespace

const Error& ErrNotSupport() {
  // Allocated and never freed, so the reference stays valid even while other static objects are
  // being destroyed at exit.
  static const Error& e = *new Error("no support");
  return e;
}

const Error& ErrAddressNotSupported() {
  static const Error& e = *new Error("address type not supported");
  return e;
}

constant::DNSPrefer ParseIPVersion(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // non-ASCII byte can be where char is signed.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constant::DNSPrefer p = constant::DNSPrefer::DualStack;
  // A true result here is an error, so unknown text gives DualStack whatever p holds by then.
  if (constant::UnmarshalText(lower, p)) return constant::DNSPrefer::DualStack;
  return p;
}

BaseOption NodeBaseOption(constant::AdapterType type, std::string name, std::string addr, bool udp,
                          const BasicOption& basic, const BuildContext& ctx) {
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = ctx.ProviderName;
  b.UDP = udp;
  // BasicOption has no such switch, so an outbound that wants it must set it on the returned
  // record.
  b.XUDP = false;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = ParseIPVersion(basic.IPVersion);
  return b;
}

constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> opts, const BuildContext& ctx) const {
  // In this case and the next one opts is dropped: interface, routing mark and the other dial
  // options reach only the system dialer.
  if (ctx.DialerForAPI) return ctx.DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, ctx.TunnelForAPI);
  return std::make_shared<systemDialer>(dialer::NewDialer(std::move(opts)));
}

// Leaves dialer_ null until setDialer is called, and draws a fresh id for each outbound.
Base::Base(BaseOption o)
    : name_(std::move(o.Name)),
      addr_(std::move(o.Addr)),
      tp_(o.Type),
      pdName_(std::move(o.ProviderName)),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mpTcp_(o.MPTCP),
      iface_(std::move(o.Interface)),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer),
      id_(utils::NewUUIDV4()) {}

Task<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, MetadataPtr) { co_return Fail(ErrNotSupport()); }

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, MetadataPtr) {
  co_return Fail(ErrNotSupport());
}

Result<std::string> Base::MarshalJSON() const {
  boost::json::object o;
  o["type"] = std::string(constant::String(tp_));
  o["id"] = Id();
  return boost::json::serialize(o);
}

// DialerProxy keeps its default, as Base does not know it; an outbound that has one overrides this
// and fills it in, as AnyTLS does.
constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.XUDP = xudp_;
  i.TFO = tfo_;
  i.MPTCP = mpTcp_;
  i.Interface = iface_;
  i.RoutingMark = rmark_;
  i.ProviderName = pdName_;
  return i;
}

// Only settings that differ from the default add an option, so an outbound with none of them set
// returns an empty list.
std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(static_cast<int>(rmark_)));
  switch (prefer_) {
    // The flag picks the family: true is IPv4, false is IPv6.
    case constant::DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    case constant::DNSPrefer::DualStack:
    case constant::DNSPrefer::Count: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

Task<Error> Base::ResolveUDP(ContextPtr ctx, MetadataPtr m) {
  // An address already present is kept, so repeated calls do no further lookup.
  if (m->DstIP.IsValid()) co_return Error();
  auto ip = co_await resolveIPWithResolver(std::move(ctx), m->Host, prefer_, resolver::PrimaryResolver());
  if (!ip) co_return Errorf("can't resolve ip: %w", ip.error());
  // Written into the shared metadata, where the caller reads it after the await.
  m->DstIP = *ip;
  co_return Error();
}

Task<Result<constant::ConnPtr>> Base::dialWithRecovery(ContextPtr ctx, MetadataPtr m, DialFn dial, SetupFn setup) {
  // The address and dialer are copied so that the attempt does not depend on this.
  std::string addr = addr_;
  auto d = dialer_;
  // May be run more than once, so its captures are copied into calls and not moved out. A
  // coroutine lambda reads captures from the closure object, which therefore has to live until the
  // attempt ends.
  std::function<Task<Result<constant::ConnPtr>>(ContextPtr)> attempt =
      [addr, d, m, dial, setup](ContextPtr c) -> Task<Result<constant::ConnPtr>> {
    Result<net::ConnPtr> raw;
    if (dial) {
      raw = co_await dial(c);
    } else if (d) {
      raw = co_await d->DialContext(c, "tcp", addr);
    } else {
      raw = Fail(ErrNotSupport());
    }
    if (!raw) co_return Fail(Errorf("%s connect error: %w", addr, raw.error()));
    // setup gets a copy of the pointer, so raw can still be closed here if it fails.
    auto conn = co_await setup(c, *raw, m);
    if (!conn) {
      (*raw)->Close();
      co_return Fail(Errorf("%s connect error: %w", addr, conn.error()));
    }
    co_return std::move(*conn);
  };
  co_return co_await dialer::DialEntryWithRecovery<constant::ConnPtr>(std::move(ctx), name_, addr_, attempt);
}

constant::ConnPtr NewConn(net::ConnPtr raw, const constant::ProxyAdapter& a) {
  // The deadline layer goes beneath conn, whose SetReadDeadline just forwards to it.
  if (!isSystemSocket(raw.get())) raw = net::NewDeadlineConn(std::move(raw));
  auto c = std::make_shared<conn>(std::move(raw));
  c->AppendToChains(a);
  return c;
}

constant::PacketConnPtr newPacketConn(net::EnhancePacketConnPtr raw, const constant::ProxyAdapter& a,
                                      ResolveUDPFn resolveUDP) {
  auto c = std::make_shared<packetConn>(std::move(raw), a.Name(), std::move(resolveUDP));
  c->AppendToChains(a);
  return c;
}

std::string packetConnID(const constant::PacketConn& c) {
  // Another PacketConn type, even one that wraps a packetConn, yields the empty string.
  auto* p = dynamic_cast<const packetConn*>(&c);
  return p ? p->id() : std::string();
}

Task<Result<IP>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                       resolver::ResolverPtr r) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      co_return co_await resolver::ResolveIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
    case constant::DNSPrefer::IPv6Only:
      co_return co_await resolver::ResolveIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
    case constant::DNSPrefer::IPv6Prefer:
      co_return co_await resolver::ResolveIPPrefer6WithResolver(std::move(ctx), std::move(host), std::move(r));
    // DualStack and IPv4Prefer both end here; the latter has no lookup of its own.
    default:
      co_return co_await resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  }
}

// The network argument is ignored; the family follows from prefer alone.
Task<Result<AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string, std::string address, constant::DNSPrefer prefer) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ip = co_await resolveIPWithResolver(std::move(ctx), hp->first, prefer, resolver::ProxyHostResolver());
  if (!ip) co_return Fail(ip.error());
  // The lookup can replace the port as well as the address, so the port is parsed only afterwards.
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->second);
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used, 10);
    // std::stoul stops at the first non-digit: "53x" gives 53 with 2 of 3 characters used and is
    // refused, as is "70000" for its range. Text without digits makes it throw by itself, and the
    // handler turns all these cases into one error.
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    co_return Fail(Errorf("strconv.ParseUint: parsing %s: invalid syntax", Quote(port)));
  }
  co_return AddrPort(addr, static_cast<uint16_t>(p));
}

// Writes a type byte, the address and a two-byte port; a name also gets a length byte before it.
// Host "a.io" with port 443 gives 8 bytes: the type, 4, the four letters, then 1 and 187.
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  // A host name wins over an address when both are set. With neither, a name of length 0 is
  // written.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length must fit in one byte: 255 passes, 256 is refused.
    if (m.Host.size() > 255) return Fail(ErrAddressNotSupported());
    out.push_back(static_cast<uint8_t>(constant::AddrType::DomainName));
    out.push_back(static_cast<uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(static_cast<uint8_t>(constant::AddrType::IPv4));
    auto b = m.DstIP.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(static_cast<uint8_t>(constant::AddrType::IPv6));
    auto b = m.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  // High byte first, as network order requires.
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort & 0xff));
  return out;
}

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr inner) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(inner));
}

constant::ProxyAdapterPtr AutoCloseInner(const constant::ProxyAdapterPtr& p) {
  // Removes one wrapper layer. A null p fails the cast and comes back as null.
  if (auto* a = dynamic_cast<autoCloseProxyAdapter*>(p.get())) return a->Inner();
  return p;
}

const structure::Decoder& ObfsOptionsDecoder() {
  // Both objects are built on the first call. The settings are static and declared first, so they
  // are destroyed after the decoder made from them.
  static const structure::DecoderSettings settings{"obfs", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

}  // namespace korvel::outbound
