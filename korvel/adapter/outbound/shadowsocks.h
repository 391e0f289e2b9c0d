// The "ss" outbound: TCP through a Shadowsocks node with the method the entry names, and UDP in Shadowsocks
// datagrams or, with udp-over-tcp, inside one proxied stream.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/gost/gost.h"
#include "korvel/transport/kcptun/kcptun.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/restls/restls.h"
#include "korvel/transport/shadowtls/shadowtls.h"
#include "korvel/transport/simple-obfs/obfs.h"
#include "korvel/transport/v2ray-plugin/v2ray_plugin.h"

namespace korvel::outbound {

// One "ss" entry after decoding. Keys marked Required must be present; the initializers here serve
// as defaults for the others. NewShadowSocks may still change the udp-over-tcp fields before the
// outbound stores the record.
struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  // Kept as a raw value because its layout depends on Plugin; NewShadowSocks decodes it into the
  // matching record once the plugin is known.
  structure::Value PluginOpts;
  // Turned on by NewShadowSocks for plugin "kcptun", whatever the entry says.
  bool UDPOverTCP = false;
  // Selects the reserved name that is requested and the packet framing used in the stream. After
  // NewShadowSocks it is 1 or 2.
  int64_t UDPOverTCPVersion = 1;
  // Read for the "shadow-tls" and "restls" plugins, which take it from here and not from their own
  // options.
  std::string ClientFingerprint;
  using Self = ShadowSocksOption;
  // Ties each field to its key in the entry. A new option needs a line here as well as a field, or
  // the decoder has no key for it.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::Password, "Password", "password").Required(),
                           structure::record::Field(&Self::Cipher, "Cipher", "cipher").Required(),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::Plugin, "Plugin", "plugin"),
                           structure::record::Field(&Self::PluginOpts, "PluginOpts", "plugin-opts"),
                           structure::record::Field(&Self::UDPOverTCP, "UDPOverTCP", "udp-over-tcp"),
                           structure::record::Field(&Self::UDPOverTCPVersion, "UDPOverTCPVersion",
                                                    "udp-over-tcp-version"),
                           structure::record::Field(&Self::ClientFingerprint, "ClientFingerprint",
                                                    "client-fingerprint"));
  }
  // The tag matches the one ProxyDecoder reads; the plugin records below use "obfs" and go through
  // ObfsOptionsDecoder instead.
  KORVEL_RECORD_FIELDS(ShadowSocksOption, "proxy")
};

// The "plugin-opts" of plugin "obfs".
struct simpleObfsOption {
  // Has to be "tls" or "http". It is not marked Required, so NewShadowSocks catches a missing
  // value with its mode check.
  std::string Mode;
  std::string Host = std::string(obfs::DefaultHost);
  using Self = simpleObfsOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Mode, "Mode", "mode"),
                           structure::record::Field(&Self::Host, "Host", "host"));
  }
  KORVEL_RECORD_FIELDS(simpleObfsOption, "obfs")
};

// The "plugin-opts" of plugin "shadow-tls".
struct shadowTLSOption {
  // Optional here, unlike the password of the restls record.
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  // Narrowed to int when NewShadowSocks copies it into the transport's option.
  int64_t Version = 2;
  // Left empty, it is replaced by "h2" and "http/1.1"; a non-empty list is used as given and not
  // merged with those two.
  std::vector<std::string> ALPN;
  using Self = shadowTLSOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Password, "Password", "password"),
                           r::Field(&Self::Host, "Host", "host").Required(),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Version, "Version", "version"), r::Field(&Self::ALPN, "ALPN", "alpn"));
  }
  KORVEL_RECORD_FIELDS(shadowTLSOption, "obfs")
};

// The "plugin-opts" of plugin "restls".
struct restlsOption {
  std::string Password;
  std::string Host;
  // Passed on as text together with the script. NewRestlsConfig judges both, and its error fails
  // the whole outbound at build time rather than at the first dial.
  std::string VersionHint;
  std::string RestlsScript;
  using Self = restlsOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Password, "Password", "password").Required(),
                           r::Field(&Self::Host, "Host", "host").Required(),
                           r::Field(&Self::VersionHint, "VersionHint", "version-hint").Required(),
                           r::Field(&Self::RestlsScript, "RestlsScript", "restls-script"));
  }
  KORVEL_RECORD_FIELDS(restlsOption, "obfs")
};

// The "plugin-opts" of plugin "v2ray-plugin".
struct v2rayObfsOption {
  // Required, and "websocket" is the one value NewShadowSocks accepts.
  std::string Mode;
  std::string Host = std::string(obfs::DefaultHost);
  std::string Path;
  // Gates the certificate, fingerprint, skip-cert-verify and ECH fields: NewShadowSocks leaves
  // them out of the transport's option while this is false.
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  // On by default, so an entry has to set mux to false to turn it off.
  bool Mux = true;
  // Both upgrade switches are copied whether or not TLS is on.
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  using Self = v2rayObfsOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Mode, "Mode", "mode").Required(), r::Field(&Self::Host, "Host", "host"),
                           r::Field(&Self::Path, "Path", "path"), r::Field(&Self::TLS, "TLS", "tls"),
                           r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           r::Field(&Self::Headers, "Headers", "headers"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Mux, "Mux", "mux"),
                           r::Field(&Self::V2rayHttpUpgrade, "V2rayHttpUpgrade", "v2ray-http-upgrade"),
                           r::Field(&Self::V2rayHttpUpgradeFastOpen, "V2rayHttpUpgradeFastOpen",
                                    "v2ray-http-upgrade-fast-open"));
  }
  KORVEL_RECORD_FIELDS(v2rayObfsOption, "obfs")
};

// The "plugin-opts" of plugin "gost-plugin".
struct gostObfsOption {
  // Shares the value "websocket" with v2ray-plugin, so the mode alone does not identify the
  // plugin; the outbound tells them apart by which option it holds.
  std::string Mode;
  std::string Host = std::string(obfs::DefaultHost);
  std::string Path;
  bool TLS = false;
  // Parsed when the outbound is built, and then only if TLS is set, so a malformed value shows up
  // before the first dial.
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  using Self = gostObfsOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Mode, "Mode", "mode").Required(), r::Field(&Self::Host, "Host", "host"),
                           r::Field(&Self::Path, "Path", "path"), r::Field(&Self::TLS, "TLS", "tls"),
                           r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           r::Field(&Self::Headers, "Headers", "headers"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Mux, "Mux", "mux"));
  }
  KORVEL_RECORD_FIELDS(gostObfsOption, "obfs")
};

// A node with its cipher method, at most one plugin and the dialer to reach it. NewShadowSocks
// finishes the setup before handing the object out, and the dial methods read these fields without
// changing them.
class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, shadowsocks::engine::MethodPtr method);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  // Takes the udp-over-tcp route or native datagrams according to option_.UDPOverTCP, which is
  // fixed once the outbound is built.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Reports the adjusted setting, so with kcptun it is true even when the entry has udp-over-tcp
  // off.
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Shuts the kcptun client down if there is one; the connections handed out earlier are not
  // tracked here.
  Error Close() override;

  // The Shadowsocks request over c, an open connection to the node.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

 private:
  // Runs StreamConnContext on raw and wraps the result as a connection of this outbound; an error
  // is passed through unchanged.
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);

  // One method, built from the cipher and password, serves both the streams and the datagrams of
  // this outbound.
  shadowsocks::engine::MethodPtr method_;
  ShadowSocksOption option_;
  // "tls" or "http" (simple-obfs), "websocket" (v2ray-plugin), or empty.
  std::string obfsMode_;
  // Read in the "tls" and "http" modes; under other plugins it holds its defaults.
  simpleObfsOption obfsOption_;
  // At most one of this and gostOption_ is set. In "websocket" mode StreamConnContext tests this
  // one first.
  std::optional<v2rayplugin::Option> v2rayOption_;
  std::optional<gost::Option> gostOption_;
  std::optional<shadowtls::ShadowTLSOption> shadowTLSOption_;
  // Null unless the plugin is "restls"; StreamConnContext checks it along with the mode.
  restls::ConfigPtr restlsConfig_;
  // Null unless the plugin is "kcptun". DialContext opens its streams through this one client, so
  // they share its sessions.
  kcptun::ClientPtr kcptun_;

  // The factory writes the private plugin fields directly after construction, which is why it
  // needs access.
  friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option, const BuildContext& ctx);
};

// Fails on a bad cipher, plugin options that do not decode, a mode the plugin does not accept, or
// an unknown udp-over-tcp version.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
