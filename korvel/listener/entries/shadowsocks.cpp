/*
 * Turns a decoded `shadowsocks` entry into a server record and runs the server made from it. The
 * registrar at the end ties the type name to buildShadowSocks, which decodes the entry and passes
 * the options to New. New keeps the options in config_ and copies them into record_. Listen later
 * hands record_ to the service and stores the result in l_, which Address and Close read.
 */
#include "korvel/listener/entries/shadowsocks.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/entries/server_entry.h"
#include "korvel/listener/shadowsocks_service/service.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<ShadowSocks>> ShadowSocks::New(ShadowSocksOption option) {
  auto s = std::make_shared<ShadowSocks>();
  // The options are moved into config_ first and read back through `o`, because `option` is left
  // moved-from after this line.
  s->config_ = std::make_shared<ShadowSocksOption>(std::move(option));
  auto b = Base::New(s->config_->Base);
  if (!b) return Fail(b.error());
  s->base_ = std::move(*b);
  const auto& o = *s->config_;
  auto& r = s->record_;
  r.Enable = true;
  r.Listen = s->base_.RawAddress();
  r.Password = o.Password;
  r.Cipher = o.Cipher;
  r.Udp = o.Udp;
  r.MuxOption = o.MuxOption;
  r.ShadowTLS.Enable = o.ShadowTLS.Enable;
  r.ShadowTLS.Version = o.ShadowTLS.Version;
  r.ShadowTLS.Password = o.ShadowTLS.Password;
  r.ShadowTLS.StrictMode = o.ShadowTLS.StrictMode;
  r.ShadowTLS.WildcardSNI = o.ShadowTLS.WildcardSNI;
  r.ShadowTLS.Handshake = {o.ShadowTLS.Handshake.Dest, o.ShadowTLS.Handshake.Proxy};
  // An empty list leaves the record's Users as the record type initialises it, instead of
  // assigning an empty vector.
  if (!o.ShadowTLS.Users.empty()) {
    std::vector<config::ShadowTLSUser> users;
    for (const auto& u : o.ShadowTLS.Users) users.push_back({u.Name, u.Password});
    r.ShadowTLS.Users = std::move(users);
  }
  if (!o.ShadowTLS.HandshakeForServerName.empty()) {
    std::map<std::string, config::ShadowTLSHandshakeOptions> m;
    // The source is a map too, so names are already unique and no handshake overwrites another
    // here.
    for (const auto& [name, h] : o.ShadowTLS.HandshakeForServerName) m[name] = {h.Dest, h.Proxy};
    r.ShadowTLS.HandshakeForServerName = std::move(m);
  }
  r.KcpTun.Enable = o.KcpTun.Enable;
  r.KcpTun.Config = o.KcpTun.Config;
  r.SimpleObfs.Enable = o.SimpleObfs.Enable;
  r.SimpleObfs.Mode = o.SimpleObfs.Mode;
  return s;
}

ShadowSocks::~ShadowSocks() = default;

std::string ShadowSocks::Address() const { return l_ ? JoinAddresses(l_->AddrList()) : std::string(); }

// Closing an entry that never listened succeeds, since l_ is still null.
Error ShadowSocks::Close() { return l_ ? l_->Close() : Error(); }

Error ShadowSocks::Listen(constant::TunnelPtr tunnel) {
  auto l = shadowsocks_service::New(record_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  // Assigned before the log line, because Address() reads l_ and would otherwise log an empty
  // address.
  l_ = std::move(*l);
  log::Infoln("ShadowSocks[%s] proxy listening at: %s", Name(), Address());
  return {};
}

namespace {
// The entry alone: its required keys would fail a decode of the (empty) presets. UDP defaults to on in the record.
Built buildShadowSocks(const structure::Value&, const structure::Value& entry) {
  ShadowSocksOption o;
  if (auto e = InboundDecoder().Decode(entry, &o)) return Fail(e);
  return NewServerEntry<ShadowSocks, ShadowSocksOption>(std::move(o));
}

const Registrar<ListenerKind> kShadowSocksListener{{"shadowsocks"}, {Presets({}), &buildShadowSocks}};
}  // namespace

}  // namespace korvel::listener::entries
