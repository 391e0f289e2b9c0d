// The `hysteria2-realm` entry: the realm rendezvous server on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::hysteria2_realm {
// Only named as a template argument below, so the full type is not needed here.
class Listener;
}

namespace korvel::listener::entries {

// Settings of one realm server entry. The member defaults are zero or empty; the larger limits,
// the name pattern and the ALPN list come from the presets in the registrar, so an option built
// directly in code starts without them.
struct Hysteria2RealmServerOption : Option<Hysteria2RealmServerOption> {
  BaseOption Base;
  std::string Token;
  // The registrar presets these to 65536 and 4.
  int64_t MaxRealms = 0, MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader, RealmNamePattern;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> ALPN;

  using Self = Hysteria2RealmServerOption;
  // The third argument of each row is the config key, and the preset keys in the registrar have to
  // match it exactly, for example `max-realms-per-ip`.
  static constexpr auto Members() {
    return std::make_tuple(
        record::Embed(&Self::Base, "Base"), record::Field(&Self::Token, "Token", "token"),
        record::Field(&Self::MaxRealms, "MaxRealms", "max-realms"),
        record::Field(&Self::MaxRealmsPerIP, "MaxRealmsPerIP", "max-realms-per-ip"),
        record::Field(&Self::TrustedProxyHeader, "TrustedProxyHeader", "trusted-proxy-header"),
        record::Field(&Self::RealmNamePattern, "RealmNamePattern", "realm-name-pattern"),
        record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
        record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
        record::Field(&Self::EchKey, "EchKey", "ech-key"), record::Field(&Self::ALPN, "ALPN", "alpn"));
  }
  KORVEL_RECORD_FIELDS(Hysteria2RealmServerOption, "inbound")
};

class Hysteria2RealmServer final
    : public ServerEntry<Hysteria2RealmServerOption, config::Hysteria2RealmServer, hysteria2_realm::Listener> {
 public:
  // The name passed on has an underscore and capitals, whereas the registered type is
  // `hysteria2-realm`; the two are not interchangeable.
  Hysteria2RealmServer() : ServerEntry("Hysteria2_Realm") {}
  static Result<std::shared_ptr<Hysteria2RealmServer>> New(Hysteria2RealmServerOption option);
  ~Hysteria2RealmServer() override;
};

}  // namespace korvel::listener::entries
