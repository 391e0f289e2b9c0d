// The transport option blocks that the VLESS, VMess and Trojan outbounds share: "ws-opts", "h2-opts",
// "http-opts" and "grpc-opts".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/structure/record.h"

namespace korvel::outbound {

// The h2 host of VLESS and VMess when "h2-opts" names none: a reserved documentation domain.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;  // one is picked per request
  std::map<std::string, std::vector<std::string>> Headers;

  using Self = HTTPOptions;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Method, "Method", "method"), r::Field(&Self::Path, "Path", "path"),
                           r::Field(&Self::Headers, "Headers", "headers"));
  }
  KORVEL_RECORD_FIELDS(HTTPOptions, "proxy")
};

struct HTTP2Options {
  std::vector<std::string> Host;  // one is picked per request
  std::string Path;

  using Self = HTTP2Options;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Host, "Host", "host"), r::Field(&Self::Path, "Path", "path"));
  }
  KORVEL_RECORD_FIELDS(HTTP2Options, "proxy")
};

struct GrpcOptions {
  std::string GrpcServiceName;  // a service name, or a whole path when it begins with "/"
  std::string GrpcUserAgent;    // empty: the transport's default
  int64_t PingInterval = 0;     // seconds; 0: no health check
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;

  using Self = GrpcOptions;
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

struct WSOptions {
  std::string Path;  // may carry an "ed" early-data query
  std::map<std::string, std::string> Headers;
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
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

}  // namespace korvel::outbound
