/*
 * Builds a Snell server entry from its options and starts it. buildSnell decodes the entry, New
 * settles the version and fills record_, and Listen opens the listener from that record. Address
 * reads the open listener through l_.
 */
#include "korvel/listener/entries/snell.h"

#include "korvel/common/base/format.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/entries/server_entry.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Snell>> Snell::New(SnellOption option) {
  auto s = std::make_shared<Snell>();
  s->config_ = std::make_shared<SnellOption>(std::move(option));
  auto b = Base::New(s->config_->Base);
  if (!b) return Fail(b.error());
  s->base_ = std::move(*b);
  const auto& o = *s->config_;
  // Zero counts as not set and becomes 4. So 0 and 4 give 4, 5 stays 5, and 3 or 6 is refused.
  const int64_t version = o.Version == 0 ? 4 : o.Version;
  if (version != 4 && version != 5) return Fail(Errorf("snell inbound version %d is not supported", version));
  auto& r = s->record_;
  r.Listen = s->base_.RawAddress();
  r.Psk = o.Psk;
  r.Version = version;
  r.UDP = o.UDP;
  r.ObfsMode = o.ObfsOpts.Mode;
  r.ObfsHost = o.ObfsOpts.Host;
  return s;
}

std::string Snell::Address() const { return l_ ? JoinAddresses(l_->AddrList()) : std::string(); }

Error Snell::Listen(constant::TunnelPtr tunnel) {
  auto l = snell::Listener::New(record_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Snell[%s] inbound listening at: %s", Name(), Address());
  return {};
}

namespace {
// The entry alone over a record whose UDP is on: the required psk would fail a decode of the presets by themselves.
Built buildSnell(const structure::Value&, const structure::Value& entry) {
  SnellOption o;
  // Set before the decode, so an entry without `udp` keeps true and `udp: false` still turns it
  // off.
  o.UDP = true;
  if (auto e = InboundDecoder().Decode(entry, &o)) return Fail(e);
  return NewServerEntry<Snell, SnellOption>(std::move(o));
}

// buildSnell does not read this map, so the `udp` default stands both here and in its own code;
// change the two together.
const Registrar<ListenerKind> kSnellListener{{"snell"}, {Presets({{"udp", true}}), &buildSnell}};
}  // namespace

}  // namespace korvel::listener::entries
