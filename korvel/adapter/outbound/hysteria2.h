// The "hysteria2" outbound: TCP and UDP through a Hysteria2 server over one QUIC connection, on plain,
// salamander, gecko or port-hopping UDP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/transport/hysteria2/client.h"

namespace korvel::outbound {

// Realm settings, read only when Enable is set. The TLS fields are separate from those of
// Hysteria2Option and are handed over as given: an empty SNI does not fall back to a server name,
// and an empty ALPN does not become "h3".
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;

  using Self = Hysteria2RealmOption;
  // Ties each member to its configuration key. A new member needs an entry here as well, or it is
  // missing from the tuple.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Field(&Self::Enable, "Enable", "enable"), r::Field(&Self::ServerURL, "ServerURL", "server-url"),
        r::Field(&Self::Token, "Token", "token"), r::Field(&Self::RealmID, "RealmID", "realm-id"),
        r::Field(&Self::STUNServers, "STUNServers", "stun-servers"), r::Field(&Self::SNI, "SNI", "sni"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::ALPN, "ALPN", "alpn"));
  }
  KORVEL_RECORD_FIELDS(Hysteria2RealmOption, "proxy")
};

// The outbound's options as configured. Zero numbers and empty strings mostly mean "not set";
// NewHysteria2 puts in the defaults and checks how the fields fit together.
struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // May stay 0 when Ports names at least one port; the first of those then serves as the server's
  // port.
  int64_t Port = 0;
  // One or more port ranges to hop over. When it is set together with Port, Port still forms the
  // server address and this set is passed along beside it.
  std::string Ports;
  // Has an effect only together with Ports.
  std::string HopInterval;
  // Up and Down are parsed together into the send and receive rates; a failure there fails the
  // whole build.
  std::string Up;
  std::string Down;
  std::string Password;
  // Empty for none, otherwise "salamander" or "gecko"; both need ObfsPassword.
  std::string Obfs;
  std::string ObfsPassword;
  // The two packet sizes are used by "gecko" only, with negative values taken as 0.
  int64_t ObfsMinPacketSize = 0;
  int64_t ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Empty means "h3" alone.
  std::vector<std::string> ALPN;
  // Handed to the BBR setup of each connection, along with BBRProfile.
  int64_t CWND = 0;
  std::string BBRProfile;
  // Zero or less selects the default of 1197.
  int64_t UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  // Each of the four windows overrides the QUIC default only when it is not 0.
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;

  using Self = Hysteria2Option;
  static constexpr auto Members() {
    namespace r = structure::record;
    // Only the name and the server are marked required. The port is not, because a port set can
    // replace it; NewHysteria2 refuses options that have neither.
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::Ports, "Ports", "ports"), r::Field(&Self::HopInterval, "HopInterval", "hop-interval"),
        r::Field(&Self::Up, "Up", "up"), r::Field(&Self::Down, "Down", "down"),
        r::Field(&Self::Password, "Password", "password"), r::Field(&Self::Obfs, "Obfs", "obfs"),
        r::Field(&Self::ObfsPassword, "ObfsPassword", "obfs-password"),
        r::Field(&Self::ObfsMinPacketSize, "ObfsMinPacketSize", "obfs-min-packet-size"),
        r::Field(&Self::ObfsMaxPacketSize, "ObfsMaxPacketSize", "obfs-max-packet-size"),
        r::Field(&Self::SNI, "SNI", "sni"), r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::ALPN, "ALPN", "alpn"),
        r::Field(&Self::CWND, "CWND", "cwnd"), r::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        r::Field(&Self::UdpMTU, "UdpMTU", "udp-mtu"), r::Field(&Self::RealmOpts, "RealmOpts", "realm-opts"),
        r::Field(&Self::InitialStreamReceiveWindow, "InitialStreamReceiveWindow", "initial-stream-receive-window"),
        r::Field(&Self::MaxStreamReceiveWindow, "MaxStreamReceiveWindow", "max-stream-receive-window"),
        r::Field(&Self::InitialConnectionReceiveWindow, "InitialConnectionReceiveWindow",
                 "initial-connection-receive-window"),
        r::Field(&Self::MaxConnectionReceiveWindow, "MaxConnectionReceiveWindow", "max-connection-receive-window"));
  }
  KORVEL_RECORD_FIELDS(Hysteria2Option, "proxy")
};

// Owns one client and adapts it to the outbound interface. Build it through NewHysteria2: the
// constructor leaves the client and the dialer unset, and both dialing methods use the client
// without checking for null.
class Hysteria2 final : public Base {
 public:
  explicit Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const hysteria2::ClientPtr& Client() const { return client_; }

 private:
  // A friend because it fills in client_ after construction, once the dialer that the client needs
  // exists.
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option, const BuildContext& ctx);
  Hysteria2Option option_;
  // Null until NewHysteria2 succeeds, which is why Close and the destructor test it.
  hysteria2::ClientPtr client_;
};

// Hop intervals of a port set: "hop-interval" as one number or a range; 30 s when 0, at least 5 s, the maximum
// not below the minimum.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>> hysteria2HopInterval(std::string_view text);

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option, const BuildContext& ctx = {});

// Tests: outbounds made from now on hop on this ticker in place of the clock (none: the clock again), so a
// kernel built from a configuration can hop faster than the shortest interval it accepts.
void SetHysteria2HopTicker(hysteria::udp::Ticker ticker);

}  // namespace korvel::outbound
