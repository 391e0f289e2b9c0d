#include "korvel/dns/service.h"

#include "korvel/dns/enhancer.h"
#include "korvel/dns/handlers.h"
#include "korvel/dns/mapping.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/wire.h"

namespace korvel::dns {

Service::Service(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer)
    : handler_(newHandler(resolver, enhancer)), enhancer_(std::move(enhancer)) {
  if (auto set = std::dynamic_pointer_cast<Resolvers>(resolver)) cache_ = set->Main;
  else cache_ = std::dynamic_pointer_cast<Resolver>(resolver);
}

Task<Result<std::vector<uint8_t>>> Service::ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) {
  auto v = Unpack(msg);
  if (!v) co_return Fail(v.error());
  if (v->Questions.empty()) co_return Fail(Error("at least one question is required"));
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto op = handler_(std::move(dctx), std::move(msg));
  co_return co_await std::move(op);
}

// The steps of newHandler in their order, for the answers that are ready at once. Whatever needs more (a hosts
// entry, an upstream, a stale or differently spelled cache entry) goes back to the chain.
bool Service::AnswerNow(std::span<const uint8_t> query, const MsgView& qv, Msg& out) const {
  const ResolverEnhancer* e = enhancer_.get();
  if (!e || qv.Questions.empty()) return false;
  const Question& q = qv.Questions.front();
  if (e->UseHosts() && isIPRequest(q)) {
    auto hosts = resolver::HostsTable();
    std::string_view host = q.Name;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (hosts && hosts->Search(host, q.Type == TypeCNAME).first) return false;
  }
  if (e->Mode() == constant::DNSMode::FakeIP && fakeIPStepAnswerInto(*e, nullptr, query, qv, out)) return true;
  if (!e->IPv6() && q.Type == TypeAAAA) {
    // The mapping step finds no address in an empty answer.
    emptyAnswerInto(query, qv, out);
    return true;
  }
  if (!cache_ || !cache_->CachedNow(q, out)) return false;
  // asReplyTo, for the usual case of a cached question spelled as asked.
  const size_t qlen = q.Wire.size() + 4;
  if (out.size() < wire::kHeader + qlen || wire::get16(out, 4) != 1 ||
      !std::equal(q.Wire.begin(), q.Wire.end(), out.begin() + wire::kHeader) ||
      wire::get16(out, wire::kHeader + q.Wire.size()) != q.Type ||
      wire::get16(out, wire::kHeader + q.Wire.size() + 2) != q.Class)
    return false;
  uint16_t qflags = wire::get16(query, 2);
  uint16_t rflags = wire::get16(out, 2);
  uint16_t opcode = qflags & 0x7800;
  uint16_t flags =
      (rflags & ~uint16_t(0x7800 | wire::kFlagRD | wire::kFlagCD)) | wire::kFlagQR | wire::kFlagAA | opcode;
  if (opcode == 0) flags |= qflags & (wire::kFlagRD | wire::kFlagCD);
  wire::put16(out.data(), MsgID(query));
  wire::put16(out.data() + 2, flags);
  if (e->Mode() != constant::DNSMode::Normal && isIPRequest(q)) {
    std::string_view host = q.Name;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    recordMapping(*e->Mapping(), std::string(host), out);
  }
  return true;
}

ServicePtr NewService(std::shared_ptr<resolver::Resolver> resolver, std::shared_ptr<const ResolverEnhancer> enhancer) {
  return std::make_shared<Service>(std::move(resolver), std::move(enhancer));
}

}  // namespace korvel::dns
