// The kernel's DNS service: every query of the DNS server and of the facade's relay is answered by the handler
// chain under a DNS context of its own.
#pragma once

#include "korvel/component/resolver/relay.h"
#include "korvel/dns/middleware.h"

namespace korvel::dns {

class Service final : public resolver::Service {
 public:
  explicit Service(Handler handler) : handler_(std::move(handler)) {}
  // "at least one question is required" for a query without a question.
  Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) override;

 private:
  Handler handler_;
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer);

}  // namespace korvel::dns
