// The "trojan" outbound: the Trojan request inside TLS on TCP, inside a WebSocket under TLS, or on a pooled gRPC
// stream, optionally under a Shadowsocks layer; UDP as Trojan frames on one associate stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/adapter/outbound/v2ray_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::gun {
// Declared only, so users of this header need not include the gRPC transport; a shared_ptr member
// may point to an incomplete type.
class Client;
}
namespace korvel::shadowsocks::core {
class Cipher;
}

namespace korvel::outbound {

// An inner Shadowsocks layer. While Enabled is false the other fields are not checked; once it is
// true, an empty Password makes NewTrojan fail.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // empty: "AES-128-GCM"
  std::string Password;

  using Self = TrojanSSOption;
  // Each entry ties a member to its C++ name and its option key. A new field needs an entry here
  // as well, or this list does not know it.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Enabled, "Enabled", "enabled"), r::Field(&Self::Method, "Method", "method"),
                           r::Field(&Self::Password, "Password", "password"));
  }
  KORVEL_RECORD_FIELDS(TrojanSSOption, "proxy")
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  // absent: the transport's defaults
  // Empty means Server; NewTrojan writes that into the stored option.
  std::string SNI;
  bool SkipCertVerify = false;
  // Goes to the certificate settings; ClientFingerprint below is a separate setting, and the two
  // are not interchangeable.
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  // "ws" and "grpc" are matched exactly. Other text, the empty one included, means plain TLS on
  // TCP and raises no error.
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  // Read only when Network is "grpc"; likewise WSOpts counts only for "ws".
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;

  using Self = TrojanOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
                           r::Field(&Self::Server, "Server", "server").Required(),
                           r::Field(&Self::Port, "Port", "port").Required(),
                           r::Field(&Self::Password, "Password", "password").Required(),
                           r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::SNI, "SNI", "sni"),
                           r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           r::Field(&Self::Certificate, "Certificate", "certificate"),
                           r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::UDP, "UDP", "udp"),
                           r::Field(&Self::Network, "Network", "network"),
                           r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
                           r::Field(&Self::RealityOpts, "RealityOpts", "reality-opts"),
                           r::Field(&Self::GrpcOpts, "GrpcOpts", "grpc-opts"),
                           r::Field(&Self::WSOpts, "WSOpts", "ws-opts"), r::Field(&Self::SSOpts, "SSOpts", "ss-opts"),
                           r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"));
  }
  KORVEL_RECORD_FIELDS(TrojanOption, "proxy")
};

// Objects should come from NewTrojan: the constructor alone leaves the dialer, password key and
// parsed TLS settings unset. After that the shown methods only read the fields, and each
// connection is built from them.
class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option);
  ~Trojan() override;

  // constant::ProxyAdapter
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  // The transport layer (TLS, WebSocket under TLS, or nothing on a gRPC stream), then the Trojan request.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);
  const TrojanOption& Option() const { return option_; }

 private:
  // A friend because it fills the private fields after construction, once the options have been
  // checked.
  friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option, const BuildContext& ctx);
  // Gives the bare stream: a pooled one when gunClient_ is set, otherwise a new TCP connection to
  // Addr().
  Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx);
  // Adds the Shadowsocks layer and the request header, and expects the transport layer to be in
  // place already. On failure the stream stays open for the caller to close.
  Task<Result<net::ConnPtr>> streamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m);

  TrojanOption option_;
  // Derived once from the password by trojan::Key and sent in the header of each connection.
  std::string hexPassword_;
  // Set only for "grpc". dialContext tests this pointer while StreamConnContext tests
  // option_.Network, so the two must agree or a stream would get the wrong layers.
  std::shared_ptr<gun::Client> gunClient_;
  std::optional<tls::RealityConfig> realityConfig_;
  std::optional<ech::Config> echConfig_;
  // Null means no Shadowsocks layer. One cipher serves all connections of the outbound.
  std::shared_ptr<const shadowsocks::core::Cipher> ssCipher_;
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
