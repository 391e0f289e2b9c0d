#include "korvel/dns/service.h"

#include "korvel/dns/enhancer.h"

namespace korvel::dns {

Task<Result<std::vector<uint8_t>>> Service::ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) {
  auto v = Unpack(msg);
  if (!v) co_return Fail(v.error());
  if (v->Questions.empty()) co_return Fail(Error("at least one question is required"));
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto op = handler_(std::move(dctx), std::move(msg));
  co_return co_await std::move(op);
}

ServicePtr NewService(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer) {
  return std::make_shared<Service>(newHandler(std::move(resolver), std::move(enhancer)));
}

}  // namespace korvel::dns
