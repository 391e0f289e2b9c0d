// The parts of the tunnel that its connection paths share, visible to the tunnel's tests: the installed
// tables, the rule match, the retry loop and the connection log lines.
#pragma once

#include <atomic>
#include <chrono>

#include "korvel/common/base/chan.h"
#include "korvel/component/dialer/own_dials.h"
#include "korvel/component/slowdown/backoff.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::tunnel {

// Everything a configuration installs, replaced whole; a connection loads it once.
struct tables {
  // Shared between the tables made by other updates: a proxy update does not copy a long rule list.
  std::shared_ptr<const RuleList> rules = std::make_shared<const RuleList>();
  SubRules subRules;
  // What the rules' SUB-RULE entries refer to without owning it; it lives as long as those rules.
  std::shared_ptr<const void> subRulesOwner;
  RuleProviderMap ruleProviders;
  ProxyMap proxies;
  ProviderMap providers;
};
using TablesPtr = std::shared_ptr<const tables>;
TablesPtr currentTables();

// The dispatcher while sniffing is on and it is enabled; else none.
std::shared_ptr<sniffer::Dispatcher> activeSniffer();

// Whether the status lets a connection of this inbound type through.
bool isHandle(constant::Type t);

struct matchResult {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};
// The outbound of a connection: the forced proxy, the mode's fixed outbound, or the rule walk.
Task<Result<matchResult>> resolveMetadata(MetadataPtr m);

void fixMetadata(constant::Metadata& m);
Error preHandleMetadata(constant::Metadata& m);

bool shouldStopRetry(const Error& err);
// A connection that has come back through this many of the kernel's own dials is refused (nodes at listeners of
// this kernel that send to one another).
inline constexpr int kMaxOwnHops = 4;
// The hop a dial for m through proxy carries; the loopback rejection when m came from one of the kernel's own
// dials through the same proxy (it would return again) or is its kMaxOwnHops-th return.
Result<dialer::Hop> ownHopOf(const constant::Metadata& m, const std::string& proxy);
// Replaces the back-off's timer wait (tests record the waits); empty restores the timer.
void setRetrySleep(slowdown::SleepFunc f);
slowdown::SleepFunc retrySleep();
inline constexpr int kRetryAttempts = 10;
inline constexpr std::chrono::seconds kDialTimeout{5};

// The first successful attempt, or the last error. Each failure goes to onError; the waits between attempts
// follow the back-off (10 ms, then up to 1 s, jittered) and end with the context.
template <class T>
Task<Result<T>> retry(ContextPtr ctx, std::function<Task<Result<T>>(ContextPtr)> attempt,
                      std::function<void(const Error&)> onError) {
  auto s = slowdown::New(retrySleep());
  Error last;
  for (int i = 0; i < kRetryAttempts; ++i) {
    auto r = co_await attempt(ctx);
    if (r) co_return r;
    last = r.error();
    if (onError) onError(last);
    if (shouldStopRetry(last)) co_return Fail(last);
    if (co_await s->Wait(ctx)) co_return Fail(last);
  }
  co_return Fail(last);
}

// The first payload of a connection that needs a handshake; a failure with a non-empty payload is terminal.
Task<Error> writeHandshakePayload(constant::ConnPtr c, std::span<const std::byte> payload);

void logMetadata(const constant::Metadata& m, const constant::RulePtr& rule, const constant::Connection& c);
void logMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapter& a,
                    const Error& err);
// The record as "[Metadata] not valid" prints it: field names and values.
std::string describeMetadata(const constant::Metadata& m);

// The UDP path's queues: each worker's, each flow sender's, and the idle time that ends a flow.
inline constexpr size_t kWorkerQueue = 64;
inline constexpr size_t kSenderQueue = 128;
inline constexpr std::chrono::seconds kUDPTimeout{60};
// One worker: hands the packets of its queue to the flow they belong to, one after another.
Task<void> processUDP(Chan<constant::PacketAdapterPtr> queue);
// Packets waiting in the workers' queues (tests pace their packets by it), and the number of workers.
size_t udpWorkerBacklog();
size_t udpWorkerCount();

}  // namespace korvel::tunnel
