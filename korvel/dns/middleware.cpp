/*
 * Builds the handler chain for DNS queries and runs its steps as coroutines. newHandler chooses
 * the steps from the enhancer's settings, and compose nests them around the resolver step, which
 * ends the chain. A step either answers by itself or hands the message on through callNext, and
 * some steps also work on the reply as it comes back. Only bytes travel between steps, so each one
 * unpacks the message for itself.
 */
#include "korvel/dns/middleware.h"

#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/handlers.h"
#include "korvel/dns/mapping.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

// next is taken by reference, which holds because the calling steps own their handler by value in
// their coroutine frame and await this call before they finish.
Task<Result<Msg>> callNext(const Handler& next, context::DNSContextPtr ctx, Msg m) {
  auto op = next(std::move(ctx), std::move(m));
  co_return co_await std::move(op);
}

// The parameters are by value because a coroutine keeps them in its frame across suspensions;
// references to the lambda's captures could dangle by then.
Task<Result<Msg>> hostsStep(Handler next, std::shared_ptr<mappingCache> mapping, context::DNSContextPtr ctx, Msg m) {
  auto v = Unpack(m);
  // A message that does not parse is passed on, not refused here; resolverStep at the end of the
  // chain turns it into an error.
  if (!v) co_return co_await callNext(next, ctx, std::move(m));
  auto hosts = resolver::HostsTable();
  auto d = hostsStepDecision(hosts.get(), mapping.get(), ctx.get(), m, *v);
  if (!d) co_return Fail(d.error());
  switch (d->kind) {
    case hostsDecision::Answer:
      co_return std::move(d->msg);
    case hostsDecision::Alias: {
      // The decision's message goes down the chain while m stays untouched, because aliasReply
      // needs the original query to build the reply.
      auto reply = co_await callNext(next, ctx, std::move(d->msg));
      if (!reply) co_return reply;
      co_return aliasReply(*reply, m, d->target);
    }
    case hostsDecision::Pass:
      break;
  }
  co_return co_await callNext(next, ctx, std::move(m));
}

Task<Result<Msg>> fakeIPStep(Handler next, std::shared_ptr<const ResolverEnhancer> e, context::DNSContextPtr ctx, Msg m) {
  auto v = Unpack(m);
  if (v) {
    if (auto answer = fakeIPStepAnswer(*e, ctx.get(), m, *v)) co_return std::move(*answer);
  }
  co_return co_await callNext(next, ctx, std::move(m));
}

Task<Result<Msg>> mappingStep(Handler next, std::shared_ptr<mappingCache> mapping, context::DNSContextPtr ctx, Msg m) {
  auto v = Unpack(m);
  if (!v || v->Questions.empty() || !isIPRequest(v->Questions.front())) co_return co_await callNext(next, ctx, std::move(m));
  std::string host = trimDots(v->Questions.front().Name);
  auto reply = co_await callNext(next, ctx, std::move(m));
  // A failed exchange records nothing and is returned as it came.
  if (reply) recordMapping(*mapping, host, *reply);
  co_return reply;
}

Task<Result<Msg>> resolverStep(std::shared_ptr<resolver::Resolver> r, bool ipv6, context::DNSContextPtr ctx, Msg m) {
  ctx->SetType(context::DNSTypeRaw);
  auto v = Unpack(m);
  if (!v) co_return Fail(v.error());
  // With ipv6 off, an AAAA question gets an empty answer and never reaches the resolver.
  if (!ipv6 && !v->Questions.empty() && v->Questions.front().Type == TypeAAAA) co_return handleMsgWithEmptyAnswer(m);
  auto op = r->ExchangeContext(ctx->Context(), m);
  auto reply = co_await std::move(op);
  if (!reply) {
    log::Debugln("[DNS Server] Exchange %s failed: %v",
                 v->Questions.empty() ? std::string() : QuestionString(v->Questions.front()), reply.error());
    co_return Fail(reply.error());
  }
  co_return asReplyTo(std::move(*reply), m, *v);
}

}  // namespace

Handler compose(const std::vector<Middleware>& middlewares, Handler next) {
  // For {hosts, mapping} the first pass makes mapping(next) and the second hosts(mapping(next));
  // an empty list returns next unchanged.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) next = (*it)(std::move(next));
  return next;
}

Middleware withHosts(std::shared_ptr<mappingCache> mapping) {
  return [mapping](Handler next) -> Handler {
    return [next, mapping](context::DNSContextPtr ctx, Msg m) { return hostsStep(next, mapping, std::move(ctx), std::move(m)); };
  };
}

Middleware withFakeIP(std::shared_ptr<const ResolverEnhancer> e) {
  return [e](Handler next) -> Handler {
    return [next, e](context::DNSContextPtr ctx, Msg m) { return fakeIPStep(next, e, std::move(ctx), std::move(m)); };
  };
}

Middleware withMapping(std::shared_ptr<mappingCache> mapping) {
  return [mapping](Handler next) -> Handler {
    return [next, mapping](context::DNSContextPtr ctx, Msg m) {
      return mappingStep(next, mapping, std::move(ctx), std::move(m));
    };
  };
}

Handler withResolver(std::shared_ptr<resolver::Resolver> r, bool ipv6) {
  return [r, ipv6](context::DNSContextPtr ctx, Msg m) { return resolverStep(r, ipv6, std::move(ctx), std::move(m)); };
}

Handler newHandler(std::shared_ptr<resolver::Resolver> r, std::shared_ptr<const ResolverEnhancer> e) {
  std::vector<Middleware> mws;
  if (e->UseHosts()) mws.push_back(withHosts(e->Mapping()));
  if (e->Mode() == constant::DNSMode::FakeIP) mws.push_back(withFakeIP(e));
  // Fake-IP mode gets this step too, behind the fake-IP step, so it sees just the queries that
  // step left unanswered.
  if (e->Mode() != constant::DNSMode::Normal) mws.push_back(withMapping(e->Mapping()));
  return compose(mws, withResolver(std::move(r), e->IPv6()));
}

}  // namespace korvel::dns
