// The "hysteria" outbound: TCP and UDP through a Hysteria node over one QUIC connection paced by Brutal at the
// rate the server grants, on plain, XPlus-obfuscated, WeChat-video or port-hopping UDP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/transport/hysteria/core/client.h"

namespace korvel::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // Not Required, unlike in the http and harvelin options; an entry without it leaves 0, and the
  // server address is then built with port 0.
  int64_t Port = 0;
  std::string Ports;
  std::string Protocol;
  // Another key for Protocol, which it overrides; with both empty, NewHysteria uses "udp".
  std::string ObfsProtocol;
  std::string Up;
  // In Mbit/s, replacing Up when not 0. Up must still hold a valid rate, so "up" cannot be dropped
  // in favour of this.
  int64_t UpSpeed = 0;
  std::string Down;
  int64_t DownSpeed = 0;
  // Base64 text; when it is empty, the raw bytes of AuthString are used.
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  // Empty means that Server is used as the TLS server name.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // An empty list is replaced by the single protocol "hysteria".
  std::vector<std::string> ALPN;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  // In seconds; 0 becomes 10. The client gets the value as both ends of its interval, so the
  // interval does not vary.
  int64_t HopInterval = 0;

  using Self = HysteriaOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::Ports, "Ports", "ports"), r::Field(&Self::Protocol, "Protocol", "protocol"),
        r::Field(&Self::ObfsProtocol, "ObfsProtocol", "obfs-protocol"), r::Field(&Self::Up, "Up", "up").Required(),
        r::Field(&Self::UpSpeed, "UpSpeed", "up-speed"), r::Field(&Self::Down, "Down", "down").Required(),
        r::Field(&Self::DownSpeed, "DownSpeed", "down-speed"), r::Field(&Self::Auth, "Auth", "auth"),
        r::Field(&Self::AuthString, "AuthString", "auth-str"), r::Field(&Self::Obfs, "Obfs", "obfs"),
        r::Field(&Self::SNI, "SNI", "sni"), r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::ALPN, "ALPN", "alpn"),
        r::Field(&Self::ReceiveWindowConn, "ReceiveWindowConn", "recv-window-conn"),
        r::Field(&Self::ReceiveWindow, "ReceiveWindow", "recv-window"),
        r::Field(&Self::DisableMTUDiscovery, "DisableMTUDiscovery", "disable-mtu-discovery"),
        r::Field(&Self::FastOpen, "FastOpen", "fast-open"), r::Field(&Self::HopInterval, "HopInterval", "hop-interval"));
  }
  KORVEL_RECORD_FIELDS(HysteriaOption, "proxy")

  // Upload and download bytes per second: "up"/"down" must be valid rate texts even when "up-speed" or
  // "down-speed" (Mbit/s) replace them.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

// Built in two steps: the constructor stores only the base and the options, then NewHysteria sets
// the dialer, the TLS and ECH settings and the client. The dial methods use client_ without a null
// check, so an object made by the constructor alone cannot dial.
class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const hysteria::core::ClientPtr& Client() const { return client_; }
  // What the client was built with (tests).
  const hysteria::core::ClientOptions& ClientOptions() const { return clientOptions_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option, const BuildContext& ctx);
  hysteria::utils::PacketDialerPtr packetDialer(ContextPtr ctx) const;

  HysteriaOption option_;
  // A copy taken before the client received its own, so later changes here would not reach the
  // client.
  hysteria::core::ClientOptions clientOptions_;
  hysteria::core::ClientPtr client_;
  ca::TLSConfigPtr tlsConfig_;
  // Empty when no ECH is configured; packetDialer copies it into each dial's view, which then
  // skips the ECH step.
  std::optional<ech::Config> echConfig_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
