/*
 * Fetches a server's ECHConfigList and puts it into a TLS configuration before the handshake. The
 * two factories wrap a list source, a constant or a DNS lookup, in the callback that ClientHandle
 * awaits. On a failed lookup the configuration is left unchanged.
 */
#include "korvel/component/ech/config.h"

namespace korvel::ech {

net::Task<Error> Config::ClientHandle(ContextPtr ctx, ca::TLSConfig& cfg) const {
  auto list = co_await GetEncryptedClientHelloConfigList(std::move(ctx), cfg.ServerName);
  if (!list) co_return Error::Wrap("resolve ECH config error: " + list.error().Text(), {list.error()});
  cfg.EncryptedClientHelloConfigList = std::move(*list);
  constexpr uint16_t kTLS13 = 0x0304;
  // Zero means no limit was set and stays zero. ECH needs TLS 1.3, so a limit of 0x0303 becomes
  // 0x0304.
  if (cfg.MinVersion != 0 && cfg.MinVersion < kTLS13) cfg.MinVersion = kTLS13;
  if (cfg.MaxVersion != 0 && cfg.MaxVersion < kTLS13) cfg.MaxVersion = kTLS13;
  co_return Error();
}

net::Task<Error> Config::ClientHandleUTLS(ContextPtr ctx, ca::TLSConfig& cfg) const {
  co_return co_await ClientHandle(std::move(ctx), cfg);
}

Config FixedConfig(std::vector<uint8_t> list) {
  return {[list = std::move(list)](ContextPtr, std::string) -> net::Task<Result<std::vector<uint8_t>>> {
    // Returns a copy, as the callback can be called for many connections.
    co_return list;
  }};
}

Config ResolvedConfig(std::string queryServerName, resolver::ResolverPtr r) {
  return {[q = std::move(queryServerName), r](ContextPtr ctx,
                                              std::string serverName) -> net::Task<Result<std::vector<uint8_t>>> {
    std::string host = q.empty() ? std::move(serverName) : q;
    // Taken at connection time: the proxy-server resolver follows configuration reloads.
    auto res = r ? r : resolver::ProxyHostResolver();
    co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(host), res);
  }};
}

}  // namespace korvel::ech
