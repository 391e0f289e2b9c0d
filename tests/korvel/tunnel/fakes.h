// Small rules and outbounds the tunnel tests install, and the log lines they read back.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/base.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/log/log.h"
#include "tests/support/await.h"

namespace korvel::testing {

using constant::MetadataPtr;
using net::Task;

using testsupport::await;

// Matches when its predicate says so (always without one).
class fixedRule final : public constant::Rule {
 public:
  using Pred = std::function<bool(const MetadataPtr&, const constant::RuleMatchHelper&)>;
  fixedRule(constant::RuleType tp, std::string payload, std::string target, Pred pred = {})
      : tp_(tp), payload_(std::move(payload)), target_(std::move(target)), pred_(std::move(pred)) {}
  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(const std::shared_ptr<constant::Metadata>& m,
                                     const constant::RuleMatchHelper& h) const override {
    ++calls;
    // The test of pred_ comes first because calling an empty std::function throws. The target is
    // returned on a miss too, so a caller has to look at the bool.
    return {!pred_ || pred_(m, h), target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return tp_; }
  // Counted by the const Match.
  mutable int calls = 0;

 private:
  constant::RuleType tp_;
  std::string payload_, target_;
  Pred pred_;
};

// The fields not set here keep BaseOption's defaults. With udp false, the DNS dialer tests get an
// outbound that refuses UDP.
inline outbound::BaseOption baseOption(std::string name, constant::AdapterType tp, bool udp) {
  outbound::BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = udp;
  return o;
}

// An outbound whose dials the test scripts; it counts them.
class scriptedOutbound final : public outbound::Base {
 public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(ContextPtr, MetadataPtr, int attempt)>;
  // UDP is always on, and the type is only a label: no server stands behind the outbound.
  scriptedOutbound(std::string name, constant::AdapterType tp = constant::AdapterType::Socks5)
      : Base(baseOption(std::move(name), tp, true)) {}
  DialFn onDial;
  std::atomic<int> dials{0};
  std::vector<MetadataPtr> seen;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    // The attempt number starts at 0, so a script can fail attempt 0 and let attempt 1 through. A
    // dial is counted even when onDial is unset.
    int n = dials++;
    {
      // The inner block frees the lock before the co_await below; a coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it. Tests read seen
      // without the lock, so they do it after awaiting the dial.
      std::lock_guard lk(mu_);
      seen.push_back(m->Clone());
    }
    if (!onDial) co_return Fail("no dials here");
    co_return co_await onDial(std::move(ctx), std::move(m), n);
  }

 private:
  std::mutex mu_;
};

// The proxy the tunnel sees for an outbound.
inline constant::ProxyPtr proxyOf(std::shared_ptr<constant::ProxyAdapter> a) { return adapter::NewProxy(std::move(a)); }

// The published log lines, collected while it lives.
class logLines {
 public:
  // Create the object before the action whose lines are wanted.
  logLines() : sub_(log::Subscribe()) {}
  ~logLines() { log::UnSubscribe(sub_); }
  std::vector<std::string> All() {
    // Gives lines still on their way time to arrive, so a line's absence is only as certain as
    // these 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
    // Returns everything collected so far, not just what is new: a second call repeats the earlier
    // lines.
    return lines_;
  }
  std::vector<std::string> Starting(std::string_view prefix) {
    std::vector<std::string> out;
    // Goes through All(), so each call waits the 50 ms again.
    for (auto& l : All())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace korvel::testing
