/*
 * Builds two listener entries, one around a virtual interface and one around fixed-target port
 * forwarders, and registers a factory for each during static initialisation. Creation and start
 * are separate steps: New stores the option and builds the base from it, and Listen later makes
 * the device or the forwarders. The entry keeps what Listen made, for Address to read and Close to
 * shut down.
 */
#include "korvel/listener/entries/tun.h"
#include "korvel/listener/entries/registry.h"

#include "korvel/common/base/format.h"
#include "korvel/common/registry/registry.h"
#include "korvel/listener/tunnel/tunnel.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Tun>> Tun::New(TunOption option) {
  auto t = std::make_shared<Tun>();
  t->config_ = std::make_shared<TunOption>(std::move(option));
  auto b = Base::New(t->config_->Base);
  if (!b) return Fail(b.error());
  t->base_ = std::move(*b);
  t->tun_.Enable = true;
  // Both casts narrow to the shared TunSettings base, so the option's Base is left out and members
  // that listener::Tun declares itself are not touched.
  static_cast<listener::TunSettings&>(t->tun_) = static_cast<const listener::TunSettings&>(*t->config_);
  return t;
}

Result<std::unique_ptr<TunDevice>> NewTunDevice(const listener::Tun& config, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  // The lookup runs at each start, so the device maker must be registered before Listen, not
  // before New.
  const auto* kind = Kinds<TunKind>().Find("tun");
  if (!kind) return Fail("TUN is not supported yet");
  return kind->New(config, std::move(tunnel), std::move(additions));
}

Tun::~Tun() { Close(); }

std::string Tun::Address() const { return device_ ? device_->Address() : std::string(); }

// The device is dropped even when its Close fails, so a later call, such as the destructor's,
// finds none and returns no error.
Error Tun::Close() {
  if (!device_) return {};
  auto e = device_->Close();
  device_.reset();
  return e;
}

Error Tun::Listen(constant::TunnelPtr tunnel) {
  auto d = NewTunDevice(tun_, std::move(tunnel), base_.Additions());
  if (!d) return d.error();
  device_ = std::move(*d);
  return {};
}

Result<std::shared_ptr<Tunnel>> Tunnel::New(TunnelOption option) {
  auto t = std::make_shared<Tunnel>();
  t->config_ = std::make_shared<TunnelOption>(std::move(option));
  auto b = Base::New(t->config_->Base);
  if (!b) return Fail(b.error());
  t->base_ = std::move(*b);
  return t;
}

Tunnel::~Tunnel() = default;

std::string Tunnel::Address() const {
  std::string out;
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += ',';
    out += s;
  };
  for (const auto& l : ttl_) add("tcp://" + l->Address());
  for (const auto& l : tul_) add("udp://" + l->Address());
  return out;
}

// Opens one forwarder per pair of address and network: two addresses with tcp and udp give four.
// The first failure ends the start, and forwarders already opened stay in the vectors, where Close
// reaches them.
Error Tunnel::Listen(constant::TunnelPtr tun) {
  const auto& proxy = config_->Base.SpecialProxy;
  for (const auto& addr : SplitAddresses(RawAddress())) {
    for (const auto& network : config_->Network) {
      if (network == "tcp") {
        auto l = tunnel::New(addr, config_->Target, proxy, tun, base_.Additions());
        if (!l) return l.error();
        ttl_.push_back(*l);
      } else if (network == "udp") {
        auto l = tunnel::NewUDP(addr, config_->Target, proxy, tun, base_.Additions());
        if (!l) return l.error();
        tul_.push_back(*l);
      } else {
        // The match is exact, so "TCP" lands here too; the name is skipped and the others still
        // start.
        log::Warnln("unknown network type: %s, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), config_->Target, Address());
  return {};
}

// A failed close does not stop the loop: each forwarder gets its turn and the errors are joined at
// the end.
Error Tunnel::Close() {
  std::vector<Error> errs;
  for (const auto& l : ttl_) {
    // Taken before Close, so the message does not depend on what a closed listener reports.
    auto addr = l->Address();
    if (auto e = l->Close()) errs.push_back(Errorf("close tcp listener %s err: %w", addr, e));
  }
  for (const auto& l : tul_) {
    auto addr = l->Address();
    if (auto e = l->Close()) errs.push_back(Errorf("close udp listener %s err: %w", addr, e));
  }
  return JoinErrors(std::move(errs));
}

Result<InboundListenerPtr> NewTun(TunOption option) {
  auto t = Tun::New(std::move(option));
  if (!t) return Fail(t.error());
  return *t;
}

Result<InboundListenerPtr> NewTunnel(TunnelOption option) {
  auto t = Tunnel::New(std::move(option));
  if (!t) return Fail(t.error());
  return *t;
}

namespace {
const Registrar<ListenerKind> kTunListener{
    {"tun"},
    {Presets({{"dns-hijack", structure::Value::List{structure::Value("0.0.0.0:53")}}}), &Typed<TunOption, &NewTun>}};
const Registrar<ListenerKind> kTunnelListener{{"tunnel"}, {Presets({}), &Typed<TunnelOption, &NewTunnel>}};
}  // namespace

}  // namespace korvel::listener::entries
