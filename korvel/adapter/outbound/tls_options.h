// The "ech-opts" and "reality-opts" blocks of TLS-based outbounds, and the one parse every outbound calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvel/component/ech/config.h"
#include "korvel/component/tls/reality.h"
#include "korvel/listener/config/option_record.h"

namespace korvel::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // a fixed ECHConfigList, standard padded base64
  std::string QueryServerName;  // the name whose HTTPS record is asked instead of the server name

  using Self = ECHOptions;
  static constexpr auto Members() {
    namespace r = listener::record;
    return std::make_tuple(r::Field(&Self::Enable, "Enable", "enable"), r::Field(&Self::Config, "Config", "config"),
                           r::Field(&Self::QueryServerName, "QueryServerName", "query-server-name"));
  }
  KORVEL_RECORD_FIELDS(ECHOptions, "proxy obfs")

  // None while Enable is false, whatever the other fields hold. Without Config the list is looked up through r
  // (the proxy-server resolver when null) at connection time.
  Result<std::optional<ech::Config>> Parse(resolver::ResolverPtr r = nullptr) const;
};

struct RealityOptions {
  std::string PublicKey;  // base64 URL alphabet without padding, 32 bytes
  std::string ShortID;    // hexadecimal, at most 8 bytes
  bool SupportX25519MLKEM768 = false;

  using Self = RealityOptions;
  static constexpr auto Members() {
    namespace r = listener::record;
    return std::make_tuple(r::Field(&Self::PublicKey, "PublicKey", "public-key"),
                           r::Field(&Self::ShortID, "ShortID", "short-id"),
                           r::Field(&Self::SupportX25519MLKEM768, "SupportX25519MLKEM768", "support-x25519mlkem768"));
  }
  KORVEL_RECORD_FIELDS(RealityOptions, "proxy")

  // None without a public key.
  Result<std::optional<tls::RealityConfig>> Parse() const;
};

}  // namespace korvel::outbound
