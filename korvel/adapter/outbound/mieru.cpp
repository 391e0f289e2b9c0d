/*
 * Adapts the mieru client to the outbound interface. Options are validated and turned into a
 * client config when the outbound is built, but the client starts only on the first dial. At that
 * point ensureClientIsRunning adds callbacks to the stored config, so the client reaches its
 * server through this outbound's dialer and resolver. TCP dials pass the target on as a SOCKS5
 * address, by name where there is one; UDP resolves the target first and runs packets over a
 * stream from the same client. A mutex covers starting and closing.
 */
#include "korvel/adapter/outbound/mieru.h"

#include <cstdio>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/resolver/resolver.h"

namespace korvel::outbound {
namespace {

// The accepted configuration names. checkOption and buildMieruClientConfig use the same tables, so
// a name that passes the check also has a value.
constexpr std::pair<std::string_view, int> kLevels[] = {{"MULTIPLEXING_DEFAULT", mieru::MultiplexingDefault},
                                                        {"MULTIPLEXING_OFF", mieru::MultiplexingOff},
                                                        {"MULTIPLEXING_LOW", mieru::MultiplexingLow},
                                                        {"MULTIPLEXING_MIDDLE", mieru::MultiplexingMiddle},
                                                        {"MULTIPLEXING_HIGH", mieru::MultiplexingHigh}};
constexpr std::pair<std::string_view, int> kModes[] = {{"HANDSHAKE_DEFAULT", mieru::HandshakeDefault},
                                                       {"HANDSHAKE_STANDARD", mieru::HandshakeStandard},
                                                       {"HANDSHAKE_NO_WAIT", mieru::HandshakeNoWait}};

template <size_t N>
std::optional<int> lookup(const std::pair<std::string_view, int> (&table)[N], std::string_view name) {
  // Names must match exactly, including case; an unknown one gives an empty result.
  for (const auto& [k, v] : table)
    if (k == name) return v;
  return std::nullopt;
}

// Returns the first problem found. Later code relies on these checks and does not repeat them: the
// narrowing of the port, the table lookups and the second decoding of the traffic pattern.
Error checkOption(const MieruOption& o) {
  if (o.Name.empty()) return Error("name is empty");
  if (o.Server.empty()) return Error("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Error("either port or port-range must be set");
  // Exactly one of the two may be given, so the binding never has to choose between them.
  if (o.Port != 0 && !o.PortRange.empty()) return Error("port and port-range cannot be set at the same time");
  // Zero was dealt with above as "not set", so the lower bound is there for negative numbers.
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return Error("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    int begin = 0, end = 0;
    // Both numbers must be read. "3000" yields one and is a format error, while "3000-2000" parses
    // but fails the order check below.
    if (std::sscanf(o.PortRange.c_str(), "%d-%d", &begin, &end) != 2) return Error("invalid port-range format");
    if (begin < 1 || begin > 65535) return Error("begin port must be between 1 and 65535");
    if (end < 1 || end > 65535) return Error("end port must be between 1 and 65535");
    if (begin > end) return Error("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error("username is empty");
  if (o.Password.empty()) return Error("password is empty");
  // An empty level or mode is allowed and leaves the client's own setting alone.
  if (!o.Multiplexing.empty() && !lookup(kLevels, o.Multiplexing))
    return Errorf("invalid multiplexing level: %s", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !lookup(kModes, o.HandshakeMode))
    return Errorf("invalid handshake mode: %s", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    // Decoding and validating are separate steps: text that decodes can still describe a pattern
    // that is refused.
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (auto e = mieru::ValidateTrafficPattern(*p)) return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, e);
  }
  return {};
}

// The engine's destination: the host name when there is one, else the IP. Sized first: g++ 12 at -O2 takes
// inserts after single pushes for an overflow.
socks5::Addr targetOf(const constant::Metadata& m) {
  socks5::Addr a;
  if (!m.Host.empty()) {
    // The length has to fit in one byte, so a longer name is cut to 255.
    const size_t n = std::min<size_t>(m.Host.size(), 255);
    // Type byte, length byte, name and two port bytes: "a.com" takes 2 + 5 + 2 = 9.
    a.resize(2 + n + 2);
    a[0] = socks5::AtypDomainName;
    a[1] = static_cast<uint8_t>(n);
    std::copy_n(m.Host.begin(), n, a.begin() + 2);
  } else if (m.DstIP.Is4() || m.DstIP.Is4In6()) {
    // An IPv4 address mapped into IPv6 is unwrapped, so both forms are sent as the short IPv4
    // type, 7 bytes in all.
    const auto b = m.DstIP.Unmap().As4();
    a.resize(1 + b.size() + 2);
    a[0] = socks5::AtypIPv4;
    std::copy(b.begin(), b.end(), a.begin() + 1);
  } else {
    const auto b = m.DstIP.As16();
    a.resize(1 + b.size() + 2);
    a[0] = socks5::AtypIPv6;
    std::copy(b.begin(), b.end(), a.begin() + 1);
  }
  // The port is in network order, high byte first: 443 is written as 1 and 187, since 1 * 256 +
  // 187 = 443.
  a[a.size() - 2] = static_cast<uint8_t>(m.DstPort >> 8);
  a[a.size() - 1] = static_cast<uint8_t>(m.DstPort);
  return a;
}

std::string networkOf(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::TCP:
      return "tcp";
    case constant::NetWork::UDP:
      return "udp";
    default:
      return "invalid";
  }
}

}  // namespace

Error validateMieruOption(const MieruOption& o) {
  // Adds one common prefix to whatever checkOption reports.
  if (auto e = checkOption(o)) return Errorf("failed to validate mieru option: %w", e);
  return {};
}

// Makes the part of the config that depends on the options alone. The dialing and resolving
// callbacks are left out, because the dialer does not exist yet; ensureClientIsRunning adds them.
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto e = validateMieruOption(o)) return Fail(e);
  mieru::ClientConfig c;
  c.ProfileName = o.Name;
  c.User = o.UserName;
  c.Password = o.Password;
  // Only one of the two server fields is filled, depending on whether the text parses as an IP.
  if (IP::Parse(o.Server)) c.ServerIP = o.Server;
  else c.ServerDomain = o.Server;
  mieru::PortBinding b;
  if (o.PortRange.empty()) b.Port = static_cast<int>(o.Port);
  else b.PortRange = o.PortRange;
  b.Protocol = o.Transport == "UDP" ? mieru::TransportProtocol::UDP : mieru::TransportProtocol::TCP;
  c.Ports.push_back(b);
  if (!o.Multiplexing.empty()) c.Multiplexing = lookup(kLevels, o.Multiplexing);
  if (!o.HandshakeMode.empty()) c.HandshakeMode = lookup(kModes, o.HandshakeMode);
  // Dereferenced without a check because validation above has already decoded the same text.
  if (!o.TrafficPattern.empty()) c.Pattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  // Goes with the Resolver callback installed before the client starts.
  c.ResolveWithResolver = true;
  return c;
}

// The client is created empty and idle; NewMieru stores its config afterwards.
Mieru::Mieru(BaseOption base, MieruOption option)
    : Base(std::move(base)), option_(std::move(option)), client_(std::make_unique<mieru::Client>()) {}

Mieru::~Mieru() { client_->Stop(); }

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Starts the client if it is not running, and is called by every dial. The lock makes simultaneous
// first dials start it once. After Close, the next dial comes through here and tries to start it
// again.
Error Mieru::ensureClientIsRunning() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return {};
  auto cfg = client_->Load();
  if (!cfg) return cfg.error();
  // The callbacks take copies of the dialer and the preference, so they hold no pointer to this
  // outbound.
  auto d = dialer();
  cfg->Dialer = [d](ContextPtr ctx, std::string network, std::string addr) {
    return d->DialContext(std::move(ctx), std::move(network), std::move(addr));
  };
  cfg->PacketDial = [d](ContextPtr ctx, std::string network, std::string laddr,
                        std::string raddr) -> Task<Result<net::PacketConnPtr>> {
    auto hp = SplitHostPort(raddr);
    if (!hp) co_return Fail(hp.error());
    // The remote address must already be an IP here, since ListenPacket takes an address and port;
    // a host name is an error.
    auto ip = IP::Parse(hp->first);
    if (!ip) co_return Fail(Errorf("mieru: %s is no IP address", hp->first));
    const auto port = static_cast<uint16_t>(std::stoi(hp->second));
    co_return co_await d->ListenPacket(std::move(ctx), std::move(network), std::move(laddr), AddrPort(*ip, port));
  };
  const auto prefer = this->prefer();
  // Returns a single address, picked by the outbound's IP preference, in the list form that the
  // client expects.
  cfg->Resolver = [prefer](ContextPtr ctx, std::string, std::string host) -> Task<Result<std::vector<IP>>> {
    auto ip = co_await resolveIPWithResolver(std::move(ctx), std::move(host), prefer, resolver::ProxyHostResolver());
    if (!ip) co_return Fail(ip.error());
    co_return std::vector<IP>{*ip};
  };
  // The completed config has to be stored before Start, as Load handed out the one without
  // callbacks.
  if (auto e = client_->Store(std::move(*cfg))) return e;
  if (auto e = client_->Start()) return Errorf("failed to start mieru client: %w", e);
  return {};
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = ensureClientIsRunning()) co_return Fail(e);
  auto target = targetOf(*m);
  auto c = co_await client_->DialContext(ctx, networkOf(m->NetWork), target);
  if (!c) {
    auto e = Errorf("dial to %s failed: %w", socks5::String(target), c.error());
    // The server answers no wrong credentials; another attempt would wait for nothing again.
    co_return Fail(c.error().Is(mieru::ErrNoReply()) ? dialer::NoEntryRetry(e) : e);
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  // UDPAddr below needs an IP, so a host name is resolved before anything else.
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  if (auto e = ensureClientIsRunning()) co_return Fail(e);
  auto udp = m->UDPAddr();
  if (!udp) co_return Fail(Errorf("dial to %s failed: %w", m->RemoteAddress(), Error("no UDP address")));
  auto target = socks5::AddrFromStdAddrPort(*udp);
  auto c = co_await client_->DialContext(ctx, "udp", target);
  if (!c) co_return Fail(Errorf("dial to %s failed: %w", socks5::String(target), c.error()));
  // The client gives a byte stream even for UDP; the wrapper restores packet boundaries on it.
  auto pc = net::packet::NewThreadSafePacketConn(mieru::NewPacketOverStream(std::move(*c)));
  auto resolve = [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); };
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(pc)), *this, resolve);
}

Error Mieru::Close() {
  // The same lock as at start-up, so closing cannot fall in the middle of a start.
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option, const BuildContext& ctx) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Fail(Errorf("failed to build mieru client config: %w", cfg.error()));
  int64_t port = option.Port;
  if (port == 0) {
    // Parsing cannot fail here because the config build has already checked the range. Only its
    // first port goes into the outbound's address: "2000-2010" shows 2000, while the client still
    // gets the whole range.
    int begin = 0, end = 0;
    std::sscanf(option.PortRange.c_str(), "%d-%d", &begin, &end);
    port = begin;
  }
  const std::string addr = JoinHostPort(option.Server, std::to_string(port));
  auto b = NodeBaseOption(constant::AdapterType::Mieru, option.Name, addr, option.UDP, option.Basic, ctx);
  // Copied before option is moved into the outbound, since the dialer is built from it afterwards.
  auto basic = option.Basic;
  auto m = std::make_shared<Mieru>(std::move(b), std::move(option));
  // The config is stored without callbacks; the client does not run until the first dial, by which
  // time the dialer below is set.
  if (auto e = m->client_->Store(std::move(*cfg))) return Fail(Errorf("failed to store mieru client config: %w", e));
  m->setDialer(basic.NewDialer(m->DialOptions(), ctx));
  return m;
}

namespace {
const Registrar<Builder> kMieru{{"mieru"}, &Typed<MieruOption, &NewMieru>};
}  // namespace

}  // namespace korvel::outbound
