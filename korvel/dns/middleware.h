// The handler chain every query of the kernel's own DNS service passes: the hosts table, fake-IP answers, the
// address-to-host mapping of real answers, and last the resolver.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "korvel/context/dns.h"
#include "korvel/dns/client.h"
#include "korvel/dns/msg.h"

namespace korvel::dns {

class ResolverEnhancer;
class mappingCache;

using Handler = std::function<Task<Result<Msg>>(context::DNSContextPtr ctx, Msg query)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps next in the middlewares from the last to the first: a query meets the first middleware first.
Handler compose(const std::vector<Middleware>& middlewares, Handler next);

// The hosts step (when the enhancer uses hosts), the fake-IP step (mode fake-ip), the mapping step (any mode
// but normal), then the resolver.
Handler newHandler(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer);

Middleware withHosts(std::shared_ptr<mappingCache> mapping);
Middleware withFakeIP(std::shared_ptr<const ResolverEnhancer> enhancer);
Middleware withMapping(std::shared_ptr<mappingCache> mapping);
Handler withResolver(std::shared_ptr<resolver::Resolver> resolver, bool ipv6);

}  // namespace korvel::dns
