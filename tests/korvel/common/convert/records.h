// Proxy option records as the outbounds decode their `proxies:` entries, for reading converted entries the
// way the configuration reads them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/structure/structure.h"

namespace korvel::convert::testing {

using structure::Value;

struct PluginOpts {
  std::string Mode, Host, Path;
  bool TLS = false;
  friend bool operator==(const PluginOpts&, const PluginOpts&) = default;
  KORVEL_FIELDS(PluginOpts, KORVEL_FIELD(Mode, R"(proxy:"mode,omitempty")"),
                KORVEL_FIELD(Host, R"(proxy:"host,omitempty")"), KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"));
};

struct WSOpts {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool FastOpen = false;
  friend bool operator==(const WSOpts&, const WSOpts&) = default;
  KORVEL_FIELDS(WSOpts, KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"),
                KORVEL_FIELD(Headers, R"(proxy:"headers,omitempty")"),
                KORVEL_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
                KORVEL_FIELD(EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")"),
                KORVEL_FIELD(FastOpen, R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"));
};

struct HTTPOpts {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  friend bool operator==(const HTTPOpts&, const HTTPOpts&) = default;
  KORVEL_FIELDS(HTTPOpts, KORVEL_FIELD(Method, R"(proxy:"method,omitempty")"),
                KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"),
                KORVEL_FIELD(Headers, R"(proxy:"headers,omitempty")"));
};

struct H2Opts {
  std::vector<std::string> Host;
  std::string Path;
  friend bool operator==(const H2Opts&, const H2Opts&) = default;
  KORVEL_FIELDS(H2Opts, KORVEL_FIELD(Host, R"(proxy:"host,omitempty")"),
                KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"));
};

struct GrpcOpts {
  std::string ServiceName;
  friend bool operator==(const GrpcOpts&, const GrpcOpts&) = default;
  KORVEL_FIELDS(GrpcOpts, KORVEL_FIELD(ServiceName, R"(proxy:"grpc-service-name,omitempty")"));
};

struct RealityOpts {
  std::string PublicKey, ShortID;
  friend bool operator==(const RealityOpts&, const RealityOpts&) = default;
  KORVEL_FIELDS(RealityOpts, KORVEL_FIELD(PublicKey, R"(proxy:"public-key")"),
                KORVEL_FIELD(ShortID, R"(proxy:"short-id,omitempty")"));
};

struct ReuseSettings {
  std::string MaxConnections, MaxConcurrency, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  friend bool operator==(const ReuseSettings&, const ReuseSettings&) = default;
  KORVEL_FIELDS(ReuseSettings, KORVEL_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
                KORVEL_FIELD(MaxConcurrency, R"(proxy:"max-concurrency,omitempty")"),
                KORVEL_FIELD(CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty")"),
                KORVEL_FIELD(HMaxRequestTimes, R"(proxy:"h-max-request-times,omitempty")"),
                KORVEL_FIELD(HMaxReusableSecs, R"(proxy:"h-max-reusable-secs,omitempty")"),
                KORVEL_FIELD(HKeepAlivePeriod, R"(proxy:"h-keep-alive-period,omitempty")"));
};

struct DownloadSettings {
  std::string Server, ServerName, ClientFingerprint, Path, Host;
  int Port = 0;
  bool TLS = false, SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::optional<RealityOpts> Reality;
  std::optional<ReuseSettings> Reuse;
  std::map<std::string, std::string> Headers;
  friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
  KORVEL_FIELDS(DownloadSettings, KORVEL_FIELD(Server, R"(proxy:"server,omitempty")"),
                KORVEL_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
                KORVEL_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
                KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"), KORVEL_FIELD(Host, R"(proxy:"host,omitempty")"),
                KORVEL_FIELD(Port, R"(proxy:"port,omitempty")"), KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
                KORVEL_FIELD(Reality, R"(proxy:"reality-opts,omitempty")"),
                KORVEL_FIELD(Reuse, R"(proxy:"reuse-settings,omitempty")"),
                KORVEL_FIELD(Headers, R"(proxy:"headers,omitempty")"));
};

struct XHTTPOpts {
  std::string Path, Host, Mode, XPaddingBytes, UplinkHTTPMethod, SessionPlacement;
  bool NoGRPCHeader = false;
  std::optional<bool> XPaddingObfsMode;
  int UplinkChunkSize = 0;
  std::optional<ReuseSettings> Reuse;
  std::optional<DownloadSettings> Download;
  friend bool operator==(const XHTTPOpts&, const XHTTPOpts&) = default;
  KORVEL_FIELDS(XHTTPOpts, KORVEL_FIELD(Path, R"(proxy:"path,omitempty")"),
                KORVEL_FIELD(Host, R"(proxy:"host,omitempty")"), KORVEL_FIELD(Mode, R"(proxy:"mode,omitempty")"),
                KORVEL_FIELD(XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")"),
                KORVEL_FIELD(UplinkHTTPMethod, R"(proxy:"uplink-http-method,omitempty")"),
                KORVEL_FIELD(SessionPlacement, R"(proxy:"session-placement,omitempty")"),
                KORVEL_FIELD(NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty")"),
                KORVEL_FIELD(XPaddingObfsMode, R"(proxy:"x-padding-obfs-mode,omitempty")"),
                KORVEL_FIELD(UplinkChunkSize, R"(proxy:"uplink-chunk-size,omitempty")"),
                KORVEL_FIELD(Reuse, R"(proxy:"reuse-settings,omitempty")"),
                KORVEL_FIELD(Download, R"(proxy:"download-settings,omitempty")"));
};

// The union of the keys the converter writes, each with the type its outbound gives it.
struct Proxy {
  std::string Name, Type, Server, PortRange, UUID, Password, Username, Cipher, ServerName, SNI, ClientFingerprint,
      Fingerprint, Network, Flow, Encryption, Plugin, Obfs, ObfsPassword, ObfsParam, Protocol, ProtocolParam,
      AuthStr, Up, Down, Token, CongestionController, UDPRelayMode, Transport, Multiplexing, HandshakeMode,
      TrafficPattern;
  int Port = 0, AlterID = 0;
  std::optional<bool> UDP, XUDP, PacketAddr, TLS, SkipCertVerify, UDPOverTCP, DisableSNI;
  std::vector<std::string> ALPN;
  std::optional<PluginOpts> PluginOpt;
  std::optional<WSOpts> WS;
  std::optional<HTTPOpts> HTTP;
  std::optional<H2Opts> H2;
  std::optional<GrpcOpts> Grpc;
  std::optional<RealityOpts> Reality;
  std::optional<XHTTPOpts> XHTTP;
  friend bool operator==(const Proxy&, const Proxy&) = default;
  KORVEL_FIELDS(Proxy, KORVEL_FIELD(Name, R"(proxy:"name")"), KORVEL_FIELD(Type, R"(proxy:"type")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(PortRange, R"(proxy:"port-range,omitempty")"),
                KORVEL_FIELD(UUID, R"(proxy:"uuid,omitempty")"), KORVEL_FIELD(Password, R"(proxy:"password,omitempty")"),
                KORVEL_FIELD(Username, R"(proxy:"username,omitempty")"),
                KORVEL_FIELD(Cipher, R"(proxy:"cipher,omitempty")"),
                KORVEL_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
                KORVEL_FIELD(SNI, R"(proxy:"sni,omitempty")"),
                KORVEL_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
                KORVEL_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
                KORVEL_FIELD(Network, R"(proxy:"network,omitempty")"), KORVEL_FIELD(Flow, R"(proxy:"flow,omitempty")"),
                KORVEL_FIELD(Encryption, R"(proxy:"encryption,omitempty")"),
                KORVEL_FIELD(Plugin, R"(proxy:"plugin,omitempty")"), KORVEL_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
                KORVEL_FIELD(ObfsPassword, R"(proxy:"obfs-password,omitempty")"),
                KORVEL_FIELD(ObfsParam, R"(proxy:"obfs-param,omitempty")"),
                KORVEL_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
                KORVEL_FIELD(ProtocolParam, R"(proxy:"protocol-param,omitempty")"),
                KORVEL_FIELD(AuthStr, R"(proxy:"auth_str,omitempty")"), KORVEL_FIELD(Up, R"(proxy:"up,omitempty")"),
                KORVEL_FIELD(Down, R"(proxy:"down,omitempty")"), KORVEL_FIELD(Token, R"(proxy:"token,omitempty")"),
                KORVEL_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
                KORVEL_FIELD(UDPRelayMode, R"(proxy:"udp-relay-mode,omitempty")"),
                KORVEL_FIELD(Transport, R"(proxy:"transport,omitempty")"),
                KORVEL_FIELD(Multiplexing, R"(proxy:"multiplexing,omitempty")"),
                KORVEL_FIELD(HandshakeMode, R"(proxy:"handshake-mode,omitempty")"),
                KORVEL_FIELD(TrafficPattern, R"(proxy:"traffic-pattern,omitempty")"),
                KORVEL_FIELD(Port, R"(proxy:"port,omitempty")"), KORVEL_FIELD(AlterID, R"(proxy:"alterId,omitempty")"),
                KORVEL_FIELD(UDP, R"(proxy:"udp,omitempty")"), KORVEL_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
                KORVEL_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
                KORVEL_FIELD(DisableSNI, R"(proxy:"disable-sni,omitempty")"),
                KORVEL_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
                KORVEL_FIELD(PluginOpt, R"(proxy:"plugin-opts,omitempty")"),
                KORVEL_FIELD(WS, R"(proxy:"ws-opts,omitempty")"), KORVEL_FIELD(HTTP, R"(proxy:"http-opts,omitempty")"),
                KORVEL_FIELD(H2, R"(proxy:"h2-opts,omitempty")"), KORVEL_FIELD(Grpc, R"(proxy:"grpc-opts,omitempty")"),
                KORVEL_FIELD(Reality, R"(proxy:"reality-opts,omitempty")"),
                KORVEL_FIELD(XHTTP, R"(proxy:"xhttp-opts,omitempty")"));
};

}  // namespace korvel::convert::testing
