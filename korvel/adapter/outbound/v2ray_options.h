// The transport option blocks that the VLESS, VMess and Trojan outbounds share: "ws-opts", "h2-opts",
// "http-opts", "grpc-opts", and the "xhttp-opts" of VLESS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/adapter/outbound/tls_options.h"
#include "korvel/common/structure/record.h"

namespace korvel::outbound {

// The h2 host of VLESS and VMess when "h2-opts" names none: a reserved documentation domain.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

// Settings for the "http" network. V2Stream::Stream copies them unchanged into the HTTP layer and
// adds the server as host, so no default is filled in on the way.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;  // one is picked per request
  // A list per name, so one header can carry several values, unlike the single string per name in
  // WSOptions.
  std::map<std::string, std::vector<std::string>> Headers;

  using Self = HTTPOptions;
  // Pairs each member with its name and its configuration key. The key is the text users write, so
  // changing it breaks existing configurations even if the member stays the same.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Method, "Method", "method"), r::Field(&Self::Path, "Path", "path"),
                           r::Field(&Self::Headers, "Headers", "headers"));
  }
  KORVEL_RECORD_FIELDS(HTTPOptions, "proxy")
};

// Settings for the "h2" network, handed to the HTTP/2 layer after TLS, if enabled, has been set
// up.
struct HTTP2Options {
  std::vector<std::string> Host;  // one is picked per request
  // A single path, whereas HTTPOptions takes a list; the list here is the host.
  std::string Path;

  using Self = HTTP2Options;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Host, "Host", "host"), r::Field(&Self::Path, "Path", "path"));
  }
  KORVEL_RECORD_FIELDS(HTTP2Options, "proxy")
};

// Settings for the "grpc" network. They are read once, in the V2Stream constructor, to build the
// shared gRPC client, so a later change to the block would not reach a running stream.
struct GrpcOptions {
  std::string GrpcServiceName;  // a service name, or a whole path when it begins with "/"
  std::string GrpcUserAgent;    // empty: the transport's default
  int64_t PingInterval = 0;     // seconds; 0: no health check
  // This and the two stream limits go to the gRPC client together, in this order, and are narrowed
  // to int there.
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;

  using Self = GrpcOptions;
  // The three limits have the same type, so a swapped member pointer would still compile; check
  // each pointer against its key when editing.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::GrpcServiceName, "GrpcServiceName", "grpc-service-name"),
                           r::Field(&Self::GrpcUserAgent, "GrpcUserAgent", "grpc-user-agent"),
                           r::Field(&Self::PingInterval, "PingInterval", "ping-interval"),
                           r::Field(&Self::MaxConnections, "MaxConnections", "max-connections"),
                           r::Field(&Self::MinStreams, "MinStreams", "min-streams"),
                           r::Field(&Self::MaxStreams, "MaxStreams", "max-streams"));
  }
  KORVEL_RECORD_FIELDS(GrpcOptions, "proxy")
};

// Settings for the "ws" network, used by V2Stream::websocketLayer.
struct WSOptions {
  std::string Path;  // may carry an "ed" early-data query
  // Names are put in canonical form before use, so "host" counts as "Host". With TLS on and no
  // server name set, that header also becomes the TLS server name; without TLS, it prevents a
  // random host from being chosen.
  std::map<std::string, std::string> Headers;
  // Narrowed to int when handed to the WebSocket layer, so it should stay within that range.
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  // Passed on together with the fast-open flag below; both are plain switches that default to off.
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  using Self = WSOptions;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Path, "Path", "path"), r::Field(&Self::Headers, "Headers", "headers"),
                           r::Field(&Self::MaxEarlyData, "MaxEarlyData", "max-early-data"),
                           r::Field(&Self::EarlyDataHeaderName, "EarlyDataHeaderName", "early-data-header-name"),
                           r::Field(&Self::V2rayHttpUpgrade, "V2rayHttpUpgrade", "v2ray-http-upgrade"),
                           r::Field(&Self::V2rayHttpUpgradeFastOpen, "V2rayHttpUpgradeFastOpen",
                                    "v2ray-http-upgrade-fast-open"));
  }
  KORVEL_RECORD_FIELDS(WSOptions, "proxy")
};

// "reuse-settings" of "xhttp-opts": range texts, and the keep-alive period of the transports in seconds.
struct XHTTPReuseSettings {
  // Text rather than a number, because a range such as "16-32" does not fit in an integer.
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  // The one plain number in this block, as it is a single period and not a range.
  int64_t HKeepAlivePeriod = 0;

  using Self = XHTTPReuseSettings;
  // The "c-" and "h-" prefixes are part of the keys and must be kept.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::MaxConcurrency, "MaxConcurrency", "max-concurrency"),
                           r::Field(&Self::MaxConnections, "MaxConnections", "max-connections"),
                           r::Field(&Self::CMaxReuseTimes, "CMaxReuseTimes", "c-max-reuse-times"),
                           r::Field(&Self::HMaxRequestTimes, "HMaxRequestTimes", "h-max-request-times"),
                           r::Field(&Self::HMaxReusableSecs, "HMaxReusableSecs", "h-max-reusable-secs"),
                           r::Field(&Self::HKeepAlivePeriod, "HKeepAlivePeriod", "h-keep-alive-period"));
  }
  KORVEL_RECORD_FIELDS(XHTTPReuseSettings, "proxy")
};

// "download-settings": every absent field takes the main option's value.
struct XHTTPDownloadSettings {
  // Optional, so that "not given" differs from "given but empty": an absent path takes the main
  // one, while an empty string counts as a value of its own.
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  // Optional around the whole map, so a present but empty map is distinct from an absent one.
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int64_t> Port;
  // Three states: absent follows the main option, while an explicit false can turn TLS off for the
  // download side even if the main option has it on.
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  // Its key is "servername", written without a hyphen, unlike "skip-cert-verify" and the other
  // two-word keys here.
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;

  using Self = XHTTPDownloadSettings;
  // Several keys repeat those of the main outbound, such as "server", "port" and "tls"; they do
  // not clash because they sit inside the "download-settings" block.
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Field(&Self::Path, "Path", "path"), r::Field(&Self::Host, "Host", "host"),
        r::Field(&Self::Headers, "Headers", "headers"), r::Field(&Self::ReuseSettings, "ReuseSettings", "reuse-settings"),
        r::Field(&Self::Server, "Server", "server"), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::TLS, "TLS", "tls"), r::Field(&Self::ALPN, "ALPN", "alpn"),
        r::Field(&Self::ECHOpts, "ECHOpts", "ech-opts"), r::Field(&Self::RealityOpts, "RealityOpts", "reality-opts"),
        r::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
        r::Field(&Self::Fingerprint, "Fingerprint", "fingerprint"),
        r::Field(&Self::Certificate, "Certificate", "certificate"),
        r::Field(&Self::PrivateKey, "PrivateKey", "private-key"), r::Field(&Self::ServerName, "ServerName", "servername"),
        r::Field(&Self::ClientFingerprint, "ClientFingerprint", "client-fingerprint"));
  }
  KORVEL_RECORD_FIELDS(XHTTPDownloadSettings, "proxy")
};

// The whole "xhttp-opts" block. Most fields are text, including sizes and intervals, so an empty
// string stands for "not set" where a number would need a special value.
struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  // Negative switch: the default false leaves the header on.
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  // Placement and key come in pairs, here and for the sequence and uplink data fields; the two
  // halves are separate options, and nothing in this record checks that they match.
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  // Optional, so a missing block can be told from one that is present with all its fields empty.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // Nested one level only: XHTTPDownloadSettings has no download block of its own, so the records
  // cannot recurse.
  std::optional<XHTTPDownloadSettings> DownloadSettings;

  using Self = XHTTPOptions;
  // The nested blocks are listed like plain fields, under "reuse-settings" and
  // "download-settings"; their own keys come from their own Members().
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Field(&Self::Path, "Path", "path"), r::Field(&Self::Host, "Host", "host"),
        r::Field(&Self::Mode, "Mode", "mode"), r::Field(&Self::Headers, "Headers", "headers"),
        r::Field(&Self::NoGRPCHeader, "NoGRPCHeader", "no-grpc-header"),
        r::Field(&Self::XPaddingBytes, "XPaddingBytes", "x-padding-bytes"),
        r::Field(&Self::XPaddingObfsMode, "XPaddingObfsMode", "x-padding-obfs-mode"),
        r::Field(&Self::XPaddingKey, "XPaddingKey", "x-padding-key"),
        r::Field(&Self::XPaddingHeader, "XPaddingHeader", "x-padding-header"),
        r::Field(&Self::XPaddingPlacement, "XPaddingPlacement", "x-padding-placement"),
        r::Field(&Self::XPaddingMethod, "XPaddingMethod", "x-padding-method"),
        r::Field(&Self::UplinkHTTPMethod, "UplinkHTTPMethod", "uplink-http-method"),
        r::Field(&Self::SessionPlacement, "SessionPlacement", "session-placement"),
        r::Field(&Self::SessionKey, "SessionKey", "session-key"),
        r::Field(&Self::SeqPlacement, "SeqPlacement", "seq-placement"), r::Field(&Self::SeqKey, "SeqKey", "seq-key"),
        r::Field(&Self::UplinkDataPlacement, "UplinkDataPlacement", "uplink-data-placement"),
        r::Field(&Self::UplinkDataKey, "UplinkDataKey", "uplink-data-key"),
        r::Field(&Self::UplinkChunkSize, "UplinkChunkSize", "uplink-chunk-size"),
        r::Field(&Self::ScMaxEachPostBytes, "ScMaxEachPostBytes", "sc-max-each-post-bytes"),
        r::Field(&Self::ScMinPostsIntervalMs, "ScMinPostsIntervalMs", "sc-min-posts-interval-ms"),
        r::Field(&Self::ReuseSettings, "ReuseSettings", "reuse-settings"),
        r::Field(&Self::DownloadSettings, "DownloadSettings", "download-settings"));
  }
  KORVEL_RECORD_FIELDS(XHTTPOptions, "proxy")
};

}  // namespace korvel::outbound
