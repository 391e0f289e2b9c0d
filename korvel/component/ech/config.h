// The Encrypted Client Hello settings the TLS layer consumes: where the ECHConfigList of a server comes from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/resolver/resolver.h"

namespace korvel::ech {

struct Config {
  // The ECHConfigList for a connection to serverName.
  std::function<net::Task<Result<std::vector<uint8_t>>>(ContextPtr ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;

  // Sets the configuration's ECHConfigList for its server name and raises a set minimum or maximum version
  // below TLS 1.3 to it. A failed lookup: "resolve ECH config error: ...".
  net::Task<Error> ClientHandle(ContextPtr ctx, ca::TLSConfig& cfg) const;
  // The same for a browser-imitating client's configuration (the own engine reads the same record).
  net::Task<Error> ClientHandleUTLS(ContextPtr ctx, ca::TLSConfig& cfg) const;
};

// The same list for every server name.
Config FixedConfig(std::vector<uint8_t> list);
// The list from the DNS HTTPS record of queryServerName (when not empty) or of the connection's server name,
// through r (the proxy-server resolver when null) at connection time.
Config ResolvedConfig(std::string queryServerName, resolver::ResolverPtr r);

}  // namespace korvel::ech
