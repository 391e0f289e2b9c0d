// The "ssr" outbound: TCP and UDP through a ShadowsocksR node, with its obfs method, stream cipher and
// protocol stacked on the connection (UDP without obfs).
#pragma once

#include <memory>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/protocol/protocol.h"

namespace korvel::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  using Self = ShadowSocksROption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::Password, "Password", "password").Required(),
                           structure::record::Field(&Self::Cipher, "Cipher", "cipher").Required(),
                           structure::record::Field(&Self::Obfs, "Obfs", "obfs").Required(),
                           structure::record::Field(&Self::ObfsParam, "ObfsParam", "obfs-param"),
                           structure::record::Field(&Self::Protocol, "Protocol", "protocol").Required(),
                           structure::record::Field(&Self::ProtocolParam, "ProtocolParam", "protocol-param"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"));
  }
  KORVEL_RECORD_FIELDS(ShadowSocksROption, "proxy")
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, shadowsocks::core::CipherPtr cipher,
               ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol);

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The three layers on c, an open connection to the node, and the destination sent through them.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  // What the protocol methods were built with (key, total overhead, parameter).
  const ssr::protocol::Base& ProtocolBase() const { return protocolBase_; }
  void setProtocolBase(ssr::protocol::Base b) { protocolBase_ = std::move(b); }

 private:
  ShadowSocksROption option_;
  shadowsocks::core::CipherPtr cipher_;
  ssr::obfs::ObfsPtr obfs_;
  ssr::protocol::ProtocolPtr protocol_;
  ssr::protocol::Base protocolBase_;
};

// The SOCKS address a UDP reply starts with: its length and the source (IPv4 or IPv6 only, else "parse addr error").
Result<std::pair<size_t, HostPort>> ssrSourceAddr(std::span<const uint8_t> b);

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
