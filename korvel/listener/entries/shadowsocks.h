// The `shadowsocks` entry: a Shadowsocks server on the entry's listen addresses.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/local.h"

namespace korvel::listener::entries {

// One user of the `users` list. Neither key is required, so an omitted one stays an empty string
// and New copies it as it is.
struct ShadowTLSUserOption {
  std::string Name;
  std::string Password;
  using Self = ShadowTLSUserOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Name, "Name", "name"),
                           record::Field(&Self::Password, "Password", "password"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLSUserOption, "inbound")
};

// Where a handshake connects. `dest` is required inside the block, while ShadowTLSOption does not
// mark its own `handshake` key as required. The same type serves the default handshake and the
// per-name ones.
struct ShadowTLSHandshakeOption {
  std::string Dest;
  std::string Proxy;
  using Self = ShadowTLSHandshakeOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Dest, "Dest", "dest").Required(),
                           record::Field(&Self::Proxy, "Proxy", "proxy"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLSHandshakeOption, "inbound")
};

// The `shadow-tls` block. The block may be left out, but once it is given it must say `enable`: a
// block with just a password fails to decode instead of staying silently off.
struct ShadowTLSOption {
  bool Enable = false;
  // New copies 0 unchanged, so an omitted version reaches the server record as 0.
  int64_t Version = 0;
  std::string Password;
  std::vector<ShadowTLSUserOption> Users;
  ShadowTLSHandshakeOption Handshake;
  // Keyed by server name. New replaces the record's map with these when there is at least one.
  std::map<std::string, ShadowTLSHandshakeOption> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  using Self = ShadowTLSOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enable, "Enable", "enable").Required(),
                           record::Field(&Self::Version, "Version", "version"),
                           record::Field(&Self::Password, "Password", "password"),
                           record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::Handshake, "Handshake", "handshake"),
                           record::Field(&Self::HandshakeForServerName, "HandshakeForServerName",
                                         "handshake-for-server-name"),
                           record::Field(&Self::StrictMode, "StrictMode", "strict-mode"),
                           record::Field(&Self::WildcardSNI, "WildcardSNI", "wildcard-sni"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLSOption, "inbound")
};

// Config is embedded without a key of its own, so its keys stand beside `enable` in the `kcp-tun`
// block, not in a nested one.
struct KcpTunOption {
  bool Enable = false;
  kcptun::Config Config;
  using Self = KcpTunOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enable, "Enable", "enable"), record::Embed(&Self::Config, "Config"));
  }
  KORVEL_RECORD_FIELDS(KcpTunOption, "inbound")
};

// New copies Mode without checking it, even when Enable is false.
struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
  using Self = SimpleObfsOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enable, "Enable", "enable"),
                           record::Field(&Self::Mode, "Mode", "mode"));
  }
  KORVEL_RECORD_FIELDS(SimpleObfsOption, "inbound")
};

// Defaults of this kind belong in the member initialisers here: buildShadowSocks ignores the
// presets and decodes the entry straight over a fresh object. An entry without `password` or
// `cipher` fails that decode.
struct ShadowSocksOption : Option<ShadowSocksOption> {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool Udp = true;  // UDP is served unless the entry turns it off
  // The type is qualified because the member has the same name, which hides the type inside this
  // struct.
  entries::MuxOption MuxOption;
  ShadowTLSOption ShadowTLS;
  KcpTunOption KcpTun;
  SimpleObfsOption SimpleObfs;

  using Self = ShadowSocksOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"),
                           record::Field(&Self::Password, "Password", "password").Required(),
                           record::Field(&Self::Cipher, "Cipher", "cipher").Required(),
                           record::Field(&Self::Udp, "Udp", "udp"),
                           record::Field(&Self::MuxOption, "MuxOption", "mux-option"),
                           record::Field(&Self::ShadowTLS, "ShadowTLS", "shadow-tls"),
                           record::Field(&Self::KcpTun, "KcpTun", "kcp-tun"),
                           record::Field(&Self::SimpleObfs, "SimpleObfs", "simple-obfs"));
  }
  KORVEL_RECORD_FIELDS(ShadowSocksOption, "inbound")
};

// Stands directly on Entry and not on ServerEntry, whose init copies TLS members such as
// Certificate that ShadowSocksOption does not have.
class ShadowSocks final : public Entry {
 public:
  // The way to get a usable entry: a default-constructed one has a null config_ and an unfilled
  // record_.
  static Result<std::shared_ptr<ShadowSocks>> New(ShadowSocksOption option);
  ~ShadowSocks() override;
  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;
  const config::ShadowsocksServer& Server() const { return record_; }

 private:
  std::shared_ptr<ShadowSocksOption> config_;
  // Filled once by New and read by Listen; config_ keeps the options as they were decoded.
  config::ShadowsocksServer record_;
  // Null until Listen succeeds, so Address and Close test it first.
  std::shared_ptr<constant::MultiAddrListener> l_;
};

}  // namespace korvel::listener::entries
