// Proxy option records as the outbounds decode their `proxies:` entries, for reading converted entries the
// way the configuration reads them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"

namespace korvel::convert::testing {

using structure::Value;

// Ties C++ members to the option keys they are read from: each record's Members() returns a tuple
// of fields, and each field pairs a pointer to a member with that member's name and key. Proxy is
// the outermost record. It holds the nested option groups as optionals, and the deepest path runs
// through XHTTPOpts and DownloadSettings to RealityOpts and ReuseSettings. Inner records come
// first because std::optional needs a complete type. The defaulted operator== compares whole
// records, nested ones included, so a new member joins the comparison by itself but gets a key
// only when it is also added to Members().
struct PluginOpts {
  std::string Mode, Host, Path;
  // A plain bool, unlike Proxy::TLS, so a record that never got the key and one that was given
  // false compare equal.
  bool TLS = false;
  friend bool operator==(const PluginOpts&, const PluginOpts&) = default;
  using Self = PluginOpts;
  // Pointers to a string member and to a bool member differ in type, which a tuple can carry
  // through and an array cannot. The return type is deduced because it changes with each field
  // added.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Mode, "Mode", "mode"),
                           structure::record::Field(&Self::Host, "Host", "host"),
                           structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"));
  }
  KORVEL_RECORD_FIELDS(PluginOpts, "proxy")
};

struct WSOpts {
  std::string Path;
  // One value per header name, so a repeated name cannot be held. HTTPOpts::Headers keeps a list
  // per name instead, and the two shapes are not interchangeable.
  std::map<std::string, std::string> Headers;
  // An int has no separate state for a missing key, so an unset value and a written 0 look the
  // same and compare equal.
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  // The member name and the key differ most here: the key is v2ray-http-upgrade-fast-open, so
  // searching for "fast-open" alone also finds the right entry in Members().
  bool FastOpen = false;
  friend bool operator==(const WSOpts&, const WSOpts&) = default;
  using Self = WSOpts;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::Headers, "Headers", "headers"),
                           structure::record::Field(&Self::MaxEarlyData, "MaxEarlyData", "max-early-data"),
                           structure::record::Field(&Self::EarlyDataHeaderName, "EarlyDataHeaderName", "early-data-header-name"),
                           structure::record::Field(&Self::FastOpen, "FastOpen", "v2ray-http-upgrade-fast-open"));
  }
  KORVEL_RECORD_FIELDS(WSOpts, "proxy")
};

struct HTTPOpts {
  std::string Method;
  // A list even for a single path, where the other records with a Path hold one string. Order
  // counts in the comparison: {"/a", "/b"} is not equal to {"/b", "/a"}.
  std::vector<std::string> Path;
  // Each name maps to a list, so one header can carry several values. The map sorts the names, so
  // the order in which headers were inserted does not affect equality, while the order of values
  // under a name does.
  std::map<std::string, std::vector<std::string>> Headers;
  friend bool operator==(const HTTPOpts&, const HTTPOpts&) = default;
  using Self = HTTPOpts;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Method, "Method", "method"),
                           structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::Headers, "Headers", "headers"));
  }
  KORVEL_RECORD_FIELDS(HTTPOpts, "proxy")
};

struct H2Opts {
  // The plural side is the reverse of HTTPOpts: here the host is a list and the path a single
  // string.
  std::vector<std::string> Host;
  std::string Path;
  friend bool operator==(const H2Opts&, const H2Opts&) = default;
  using Self = H2Opts;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Host, "Host", "host"),
                           structure::record::Field(&Self::Path, "Path", "path"));
  }
  KORVEL_RECORD_FIELDS(H2Opts, "proxy")
};

struct GrpcOpts {
  std::string ServiceName;
  friend bool operator==(const GrpcOpts&, const GrpcOpts&) = default;
  using Self = GrpcOpts;
  static constexpr auto Members() {
    // The key repeats the group's name, grpc-service-name inside grpc-opts, so a bare service-name
    // would not match this entry.
    return std::make_tuple(structure::record::Field(&Self::ServiceName, "ServiceName", "grpc-service-name"));
  }
  KORVEL_RECORD_FIELDS(GrpcOpts, "proxy")
};

struct RealityOpts {
  std::string PublicKey, ShortID;
  friend bool operator==(const RealityOpts&, const RealityOpts&) = default;
  using Self = RealityOpts;
  static constexpr auto Members() {
    // PublicKey is the one field of this group marked Required. ShortID carries no mark and stays
    // an empty string when it is not set.
    return std::make_tuple(structure::record::Field(&Self::PublicKey, "PublicKey", "public-key").Required(),
                           structure::record::Field(&Self::ShortID, "ShortID", "short-id"));
  }
  KORVEL_RECORD_FIELDS(RealityOpts, "proxy")
};

struct ReuseSettings {
  // These limits are kept as text, so they compare by spelling and not by number: "16" and "016"
  // are different values here.
  std::string MaxConnections, MaxConcurrency, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  // The only number among the reuse settings. Moving it to a string, or one of the others to an
  // int, changes both the expected literals in tests and what counts as equal.
  int HKeepAlivePeriod = 0;
  friend bool operator==(const ReuseSettings&, const ReuseSettings&) = default;
  using Self = ReuseSettings;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::MaxConnections, "MaxConnections", "max-connections"),
                           structure::record::Field(&Self::MaxConcurrency, "MaxConcurrency", "max-concurrency"),
                           structure::record::Field(&Self::CMaxReuseTimes, "CMaxReuseTimes", "c-max-reuse-times"),
                           structure::record::Field(&Self::HMaxRequestTimes, "HMaxRequestTimes", "h-max-request-times"),
                           structure::record::Field(&Self::HMaxReusableSecs, "HMaxReusableSecs", "h-max-reusable-secs"),
                           structure::record::Field(&Self::HKeepAlivePeriod, "HKeepAlivePeriod", "h-keep-alive-period"));
  }
  KORVEL_RECORD_FIELDS(ReuseSettings, "proxy")
};

// A second, self-contained set of connection settings nested in XHTTPOpts. Its server, TLS and
// header values are separate members from those of the enclosing Proxy, and nothing in these
// records copies one to the other.
struct DownloadSettings {
  std::string Server, ServerName, ClientFingerprint, Path, Host;
  int Port = 0;
  // Both flags are plain bools, while Proxy holds the members of the same names as optionals, so
  // here "not given" and false cannot be told apart.
  bool TLS = false, SkipCertVerify = false;
  std::vector<std::string> ALPN;
  // An empty optional means the group is absent, which differs from a group that is present with
  // all its members at their defaults: the two do not compare equal.
  std::optional<RealityOpts> Reality;
  std::optional<ReuseSettings> Reuse;
  std::map<std::string, std::string> Headers;
  friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
  using Self = DownloadSettings;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Server, "Server", "server"),
                           structure::record::Field(&Self::ServerName, "ServerName", "servername"),
                           structure::record::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"),
                           structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::Host, "Host", "host"),
                           structure::record::Field(&Self::Port, "Port", "port"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::ALPN, "ALPN", "alpn"),
                           structure::record::Field(&Self::Reality, "Reality", "reality-opts"),
                           structure::record::Field(&Self::Reuse, "Reuse", "reuse-settings"),
                           structure::record::Field(&Self::Headers, "Headers", "headers"));
  }
  KORVEL_RECORD_FIELDS(DownloadSettings, "proxy")
};

struct XHTTPOpts {
  std::string Path, Host, Mode, XPaddingBytes, UplinkHTTPMethod, SessionPlacement;
  bool NoGRPCHeader = false;
  // Optional while NoGRPCHeader above is a plain bool, so this one keeps three states: absent,
  // false and true.
  std::optional<bool> XPaddingObfsMode;
  int UplinkChunkSize = 0;
  // Independent of the Reuse inside Download. Both use the key reuse-settings, but at different
  // levels of the entry, so setting one leaves the other empty.
  std::optional<ReuseSettings> Reuse;
  // DownloadSettings does not contain an XHTTPOpts in turn, so the nesting ends there and the
  // optional can hold it by value.
  std::optional<DownloadSettings> Download;
  friend bool operator==(const XHTTPOpts&, const XHTTPOpts&) = default;
  using Self = XHTTPOpts;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::Host, "Host", "host"),
                           structure::record::Field(&Self::Mode, "Mode", "mode"),
                           structure::record::Field(&Self::XPaddingBytes, "XPaddingBytes", "x-padding-bytes"),
                           structure::record::Field(&Self::UplinkHTTPMethod, "UplinkHTTPMethod", "uplink-http-method"),
                           structure::record::Field(&Self::SessionPlacement, "SessionPlacement", "session-placement"),
                           structure::record::Field(&Self::NoGRPCHeader, "NoGRPCHeader", "no-grpc-header"),
                           structure::record::Field(&Self::XPaddingObfsMode, "XPaddingObfsMode", "x-padding-obfs-mode"),
                           structure::record::Field(&Self::UplinkChunkSize, "UplinkChunkSize", "uplink-chunk-size"),
                           structure::record::Field(&Self::Reuse, "Reuse", "reuse-settings"),
                           structure::record::Field(&Self::Download, "Download", "download-settings"));
  }
  KORVEL_RECORD_FIELDS(XHTTPOpts, "proxy")
};

// The union of the keys the converter writes, each with the type its outbound gives it.
struct Proxy {
  // ServerName and SNI are separate members with separate keys, servername and sni, so a test has
  // to look at the one its proxy type uses. Up and Down are text and so compare by spelling.
  std::string Name, Type, Server, PortRange, UUID, Password, Username, Cipher, ServerName, SNI, ClientFingerprint,
      Fingerprint, Network, Flow, Encryption, Plugin, Obfs, ObfsPassword, ObfsParam, Protocol, ProtocolParam,
      AuthStr, Up, Down, Token, CongestionController, UDPRelayMode, Transport, Multiplexing, HandshakeMode,
      TrafficPattern;
  // Port is a number while PortRange above is text. An entry that gives only a range leaves Port
  // at 0.
  int Port = 0, AlterID = 0;
  // Three states each: absent, false and true. Testing such a member with if asks whether it holds
  // a value, not whether that value is true, and an empty optional does not compare equal to
  // false. Read the value with * or compare with true.
  std::optional<bool> UDP, XUDP, PacketAddr, TLS, SkipCertVerify, UDPOverTCP, DisableSNI;
  std::vector<std::string> ALPN;
  // Held apart from the Plugin string: the record itself allows a plugin name without options, and
  // options without a name.
  std::optional<PluginOpts> PluginOpt;
  // Nothing in the record limits an entry to one transport group or ties the groups to the Network
  // string, so a stray second group shows up as an engaged optional and breaks equality with the
  // expected record.
  std::optional<WSOpts> WS;
  std::optional<HTTPOpts> HTTP;
  std::optional<H2Opts> H2;
  std::optional<GrpcOpts> Grpc;
  std::optional<RealityOpts> Reality;
  std::optional<XHTTPOpts> XHTTP;
  friend bool operator==(const Proxy&, const Proxy&) = default;
  using Self = Proxy;
  static constexpr auto Members() {
    // Name, Type and Server are the fields marked Required. Port has no mark, so this listing does
    // not rule out an entry that has only a port-range. Most keys are lower case with hyphens, but
    // auth_str and alterId are not, and they must stay spelled that way to match.
    return std::make_tuple(structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Type, "Type", "type").Required(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::PortRange, "PortRange", "port-range"),
                           structure::record::Field(&Self::UUID, "UUID", "uuid"),
                           structure::record::Field(&Self::Password, "Password", "password"),
                           structure::record::Field(&Self::Username, "Username", "username"),
                           structure::record::Field(&Self::Cipher, "Cipher", "cipher"),
                           structure::record::Field(&Self::ServerName, "ServerName", "servername"),
                           structure::record::Field(&Self::SNI, "SNI", "sni"),
                           structure::record::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"),
                           structure::record::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
                           structure::record::Field(&Self::Network, "Network", "network"),
                           structure::record::Field(&Self::Flow, "Flow", "flow"),
                           structure::record::Field(&Self::Encryption, "Encryption", "encryption"),
                           structure::record::Field(&Self::Plugin, "Plugin", "plugin"),
                           structure::record::Field(&Self::Obfs, "Obfs", "obfs"),
                           structure::record::Field(&Self::ObfsPassword, "ObfsPassword", "obfs-password"),
                           structure::record::Field(&Self::ObfsParam, "ObfsParam", "obfs-param"),
                           structure::record::Field(&Self::Protocol, "Protocol", "protocol"),
                           structure::record::Field(&Self::ProtocolParam, "ProtocolParam", "protocol-param"),
                           structure::record::Field(&Self::AuthStr, "AuthStr", "auth_str"),
                           structure::record::Field(&Self::Up, "Up", "up"),
                           structure::record::Field(&Self::Down, "Down", "down"),
                           structure::record::Field(&Self::Token, "Token", "token"),
                           structure::record::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
                           structure::record::Field(&Self::UDPRelayMode, "UDPRelayMode", "udp-relay-mode"),
                           structure::record::Field(&Self::Transport, "Transport", "transport"),
                           structure::record::Field(&Self::Multiplexing, "Multiplexing", "multiplexing"),
                           structure::record::Field(&Self::HandshakeMode, "HandshakeMode", "handshake-mode"),
                           structure::record::Field(&Self::TrafficPattern, "TrafficPattern", "traffic-pattern"),
                           structure::record::Field(&Self::Port, "Port", "port"),
                           structure::record::Field(&Self::AlterID, "AlterID", "alterId"),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::XUDP, "XUDP", "xudp"),
                           structure::record::Field(&Self::PacketAddr, "PacketAddr", "packet-addr"),
                           structure::record::Field(&Self::TLS, "TLS", "tls"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::UDPOverTCP, "UDPOverTCP", "udp-over-tcp"),
                           structure::record::Field(&Self::DisableSNI, "DisableSNI", "disable-sni"),
                           structure::record::Field(&Self::ALPN, "ALPN", "alpn"),
                           structure::record::Field(&Self::PluginOpt, "PluginOpt", "plugin-opts"),
                           structure::record::Field(&Self::WS, "WS", "ws-opts"),
                           structure::record::Field(&Self::HTTP, "HTTP", "http-opts"),
                           structure::record::Field(&Self::H2, "H2", "h2-opts"),
                           structure::record::Field(&Self::Grpc, "Grpc", "grpc-opts"),
                           structure::record::Field(&Self::Reality, "Reality", "reality-opts"),
                           structure::record::Field(&Self::XHTTP, "XHTTP", "xhttp-opts"));
  }
  KORVEL_RECORD_FIELDS(Proxy, "proxy")
};

}  // namespace korvel::convert::testing
