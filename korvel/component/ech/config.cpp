// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/component/ech/config.h"

namespace korvel::ech {

Config FixedConfig(std::vector<uint8_t> list) {
  return {[list = std::move(list)](ContextPtr, std::string) -> net::Task<Result<std::vector<uint8_t>>> {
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
