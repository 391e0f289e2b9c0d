// The kernel's DNS service: every query of the DNS server and of the facade's relay is answered by the handler
// chain under a DNS context of its own.
#pragma once

#include "korvel/component/resolver/relay.h"
#include "korvel/dns/middleware.h"

namespace korvel::dns {

class Resolver;

class Service final : public resolver::Service {
 public:
  explicit Service(Handler handler) : handler_(std::move(handler)) {}
  // The chain newHandler builds of resolver and enhancer, which AnswerNow also walks.
  Service(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer);
  // "at least one question is required" for a query without a question.
  Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) override;

  // The chain's answer to a query that needs no waiting (a fake IP, an empty answer, a fresh cached answer),
  // byte for byte what ServeMsg gives, written over out from the query and its view; false when the query
  // must take ServeMsg. Allocates nothing on those paths once out has grown.
  bool AnswerNow(std::span<const uint8_t> query, const MsgView& qv, Msg& out) const;

 private:
  Handler handler_;
  std::shared_ptr<const ResolverEnhancer> enhancer_;
  std::shared_ptr<Resolver> cache_;  // the resolver whose cache answers, when it is ours
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer);

}  // namespace korvel::dns
