// The "ss" outbound: TCP through a Shadowsocks node with the method the entry names, and UDP in Shadowsocks
// datagrams or, with udp-over-tcp, inside one proxied stream.
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/shadowsocks/engine/engine.h"

namespace korvel::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  structure::Value PluginOpts;
  bool UDPOverTCP = false;
  int64_t UDPOverTCPVersion = 1;
  std::string ClientFingerprint;
  using Self = ShadowSocksOption;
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
  KORVEL_RECORD_FIELDS(ShadowSocksOption, "proxy")
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, shadowsocks::engine::MethodPtr method);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }

  // The Shadowsocks request over c, an open connection to the node.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

 private:
  Task<Result<constant::ConnPtr>> setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m);

  shadowsocks::engine::MethodPtr method_;
  ShadowSocksOption option_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
