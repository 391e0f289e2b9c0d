// The "tuic" outbound: streams and UDP associations on a pool of TUIC clients, version 4 with a token, else
// version 5 with a UUID and password; UDP may instead ride inside one relayed stream (UDP over TCP).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/common/structure/record.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::tuic {
// Declared only, since a shared_ptr member does not need the complete type here.
class PoolClient;
}

namespace korvel::outbound {

// The options as configured. Zero in many numeric fields means "not set", and NewTuic swaps in the
// default before use.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  // When not empty, selects version 4, and UUID and Password then go unused.
  std::string Token;
  std::string UUID;
  std::string Password;
  // Replaces Server in the dialed address only; the TLS host still comes from SNI or Server.
  std::string Ip;
  // Milliseconds, used as the QUIC keep-alive period; values below 1 become 10000, that is 10
  // seconds.
  int64_t HeartbeatInterval = 0;
  std::optional<std::vector<std::string>> ALPN;  // present, even empty: used as it is
  bool ReduceRtt = false;
  // Milliseconds; 0 becomes 8000. Only the version 4 client receives it.
  int64_t RequestTimeout = 0;
  // "quic" or, for any other text, native.
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  // 0 becomes 1252; the size the clients use is then derived together with MaxDatagramFrameSize.
  int64_t MaxUdpRelayPacketSize = 0;
  // Sets TFO in the base options and, with version 4, the client's own FastOpen as well.
  bool FastOpen = false;
  // 0 becomes 100. Two limits are derived from it: one for the streams the peer may open, one for
  // the client.
  int64_t MaxOpenStreams = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Sets the per-stream window, while ReceiveWindow sets the one for the whole connection. A
  // nonzero value fixes both the initial and the maximum size.
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int64_t MaxDatagramFrameSize = 0;
  // Falls back to Server when empty.
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int64_t UDPOverStreamVersion = 0;

  using Self = TuicOption;
  // Ties each member to its name and its configuration key, so a new option needs an entry here as
  // well as a field. Embed takes in the BasicOption fields; name, server and port are marked
  // required.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port").Required(),
        r::Field(&Self::Token, "Token", "token"), r::Field(&Self::UUID, "UUID", "uuid"),
        r::Field(&Self::Password, "Password", "password"), r::Field(&Self::Ip, "Ip", "ip"),
        r::Field(&Self::HeartbeatInterval, "HeartbeatInterval", "heartbeat-interval"),
        r::Field(&Self::ALPN, "ALPN", "alpn"), r::Field(&Self::ReduceRtt, "ReduceRtt", "reduce-rtt"),
        r::Field(&Self::RequestTimeout, "RequestTimeout", "request-timeout"),
        r::Field(&Self::UdpRelayMode, "UdpRelayMode", "udp-relay-mode"),
        r::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
        r::Field(&Self::DisableSni, "DisableSni", "disable-sni"),
        r::Field(&Self::MaxUdpRelayPacketSize, "MaxUdpRelayPacketSize", "max-udp-relay-packet-size"),
        r::Field(&Self::FastOpen, "FastOpen", "fast-open"),
        r::Field(&Self::MaxOpenStreams, "MaxOpenStreams", "max-open-streams"), r::Field(&Self::CWND, "CWND", "cwnd"),
        r::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        r::Field(&Self::ReceiveWindowConn, "ReceiveWindowConn", "recv-window-conn"),
        r::Field(&Self::ReceiveWindow, "ReceiveWindow", "recv-window"),
        r::Field(&Self::DisableMTUDiscovery, "DisableMTUDiscovery", "disable-mtu-discovery"),
        r::Field(&Self::MaxDatagramFrameSize, "MaxDatagramFrameSize", "max-datagram-frame-size"),
        r::Field(&Self::SNI, "SNI", "sni"), r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"),
        r::Field(&Self::UDPOverStream, "UDPOverStream", "udp-over-stream"),
        r::Field(&Self::UDPOverStreamVersion, "UDPOverStreamVersion", "udp-over-stream-version"));
  }
  KORVEL_RECORD_FIELDS(TuicOption, "proxy")
};

// Built through NewTuic, since the constructor alone leaves the pool and the TLS config null.
class Tuic final : public Base {
 public:
  explicit Tuic(BaseOption base);
  ~Tuic() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;

  // What construction derived (tests).
  const quic::Config& QuicConfig() const { return quicConfig_; }
  // Dereferences a pointer that only NewTuic fills, so it must not be called on an object made by
  // the bare constructor.
  const ca::TLSConfig& TLSConfig() const { return *tlsConfig_; }
  bool SendsNoServerName() const { return disableSNI_; }
  const std::shared_ptr<tuic::PoolClient>& Pool() const { return pool_; }
  // The QUIC connections it dialed that are still held (tests and statistics: 0-RTT use shows in their Stats).
  std::vector<quic::QuicConnPtr> Connections() const;

  // Shared by the outbound and its dial code, so a dial that ends after the outbound is gone still
  // has a list to write to. The mutex guards conns, and weak pointers keep the list from holding
  // connections open.
  struct Dialed {
    std::mutex mu;
    std::vector<std::weak_ptr<quic::QuicConn>> conns;
  };

 private:
  // Needs access because it fills the private members after the object is constructed.
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option, const BuildContext& ctx);

  TuicOption option_;
  quic::Config quicConfig_;
  ca::TLSConfigPtr tlsConfig_;
  bool disableSNI_ = false;
  std::shared_ptr<tuic::PoolClient> pool_;
  // Created with the object, so Connections() works before the first dial and just returns an
  // empty list.
  std::shared_ptr<Dialed> dialed_ = std::make_shared<Dialed>();
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
