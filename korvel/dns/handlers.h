// What each step of the handler chain decides about a query, without waiting for anything: the chain's
// coroutines (middleware.cpp) only pass queries on and await the next step.
#pragma once

#include <optional>
#include <string>

#include "korvel/context/dns.h"
#include "korvel/dns/msg.h"

namespace korvel::resolver {
class Hosts;
}

namespace korvel::dns {

class ResolverEnhancer;
class mappingCache;

std::string trimDots(std::string name);

// The hosts step: an answer, a query to pass on under an alias's target (answered by aliasReply), or nothing
// for the next step. Addresses answered are recorded in mapping when there is one.
struct hostsDecision {
  enum Kind { Pass, Answer, Alias } kind = Pass;
  Msg msg;             // the answer, or the query under the target's name
  std::string target;  // the alias's target with a trailing dot
};
Result<hostsDecision> hostsStepDecision(const resolver::Hosts* hosts, mappingCache* mapping, context::DNSContext* ctx,
                                        const Msg& query, const MsgView& v);

// The fake-IP step's answer, or nothing when the query goes on.
std::optional<Msg> fakeIPStepAnswer(const ResolverEnhancer& e, context::DNSContext* ctx, const Msg& query,
                                    const MsgView& v);
// The same written over out; false when the query goes on.
bool fakeIPStepAnswerInto(const ResolverEnhancer& e, context::DNSContext* ctx, std::span<const uint8_t> query,
                          const MsgView& v, Msg& out);

// The mapping step: records the global unicast answer addresses of reply under host.
void recordMapping(mappingCache& mapping, const std::string& host, const Msg& reply);

// The query with its first question asking for name instead.
Result<Msg> withQuestionName(std::span<const uint8_t> query, const std::string& name);
// reply with query's id and questions and a CNAME record (the asked name to target) in front of its answers.
Result<Msg> aliasReply(std::span<const uint8_t> reply, std::span<const uint8_t> query, const std::string& target);
// reply made a reply to query (id, opcode, RD and CD of a standard query, first question, QR and AA); the
// reply's own response code stays.
Result<Msg> asReplyTo(Msg reply, std::span<const uint8_t> query, const MsgView& qv);

}  // namespace korvel::dns
