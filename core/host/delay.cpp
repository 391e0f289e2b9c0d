#include "core/host/delay.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <exception>

#include "core/host/events.h"
#include "core/host/setup.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/context.h"
#include "korvel/common/batch/batch.h"
#include "korvel/common/structure/value.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

namespace {

using korvel::Context;
using korvel::ContextPtr;
using korvel::runtime::Task;
using korvel::structure::Value;

// The job's result is its reply; the batch keeps nothing worth reading.
using DelayBatch = korvel::batch::Batch<bool>;

DelayBatch& delayBatch() {
  static const std::shared_ptr<DelayBatch> batch =
      DelayBatch::New(Context::Background(), {DelayBatch::WithConcurrencyNum(kDelayBatchPlaces)}).first;
  return *batch;
}

// The temporary exit proxy, dialed through the tested one with its connections left out of the statistics.
korvel::Result<korvel::constant::ProxyPtr> chainProxy(const korvel::constant::ProxyPtr& hop, const std::string& hopName,
                                                      const ChainProxyParams& c) {
  Value entry{Value::Map{}};
  // Under the reserved name, whose URL tests send no "delay" event.
  entry.Set("name", std::string(kChainDelayTestProxy));
  entry.Set("type", chainType(c.type));
  entry.Set("server", trimBlanks(c.server));
  entry.Set("port", c.port);
  entry.Set("username", trimBlanks(c.username));
  entry.Set("password", c.password);
  entry.Set("dialer-proxy", hopName);
  return korvel::adapter::ParseProxy(entry, {korvel::adapter::WithDialerForAPI(korvel::proxydialer::New(hop, false))});
}

// Closes the temporary chain proxy on every way out of the test.
struct ChainCloser {
  korvel::constant::ProxyPtr proxy;
  ~ChainCloser() {
    if (proxy) proxy->Close();
  }
};

Task<korvel::Result<bool>> runJob(std::string data, ReplyFn reply) {
  auto params = decodeTestDelayParams(data);
  if (!params) {
    reply(std::string());
    co_return true;
  }
  Delay failed{params->testURL.empty() ? currentTestURL() : params->testURL, params->proxyName, -1};
  std::string answer;
  try {
    answer = encodeDelay(co_await testProxyDelay(std::move(*params)));
  } catch (const std::exception& e) {
    // The batch's task is outside the dispatcher's guard: a fault still answers, as a failed test.
    korvel::log::Errorln("delay test of %s faulted: %v", failed.name, std::string(e.what()));
    answer = encodeDelay(failed);
  }
  reply(std::move(answer));
  co_return true;
}

}  // namespace

void handleAsyncTestDelay(std::string data, ReplyFn reply) {
  std::string key = data;
  // The job copies what it needs into its own frame; the batch keeps this function until the job ends.
  delayBatch().Go(std::move(key), [data = std::move(data), reply = std::move(reply)] { return runJob(data, reply); });
}

Task<Delay> testProxyDelay(TestDelayParams params) {
  Delay result{params.testURL.empty() ? currentTestURL() : params.testURL, params.proxyName, -1};

  const auto all = korvel::tunnel::AllProxies();
  const auto found = all.find(params.proxyName);
  if (found == all.end()) co_return result;
  korvel::constant::ProxyPtr tested = found->second;

  ChainCloser chain;
  if (params.chainProxy) {
    if (auto why = chainRefusal(params.proxyName, *params.chainProxy)) {
      korvel::log::Debugln("[Delay] chain test of %s refused: %s", params.proxyName, *why);
      co_return result;
    }
    auto built = chainProxy(tested, params.proxyName, *params.chainProxy);
    if (!built) {
      korvel::log::Debugln("[Delay] chain proxy for %s: %v", params.proxyName, built.error());
      co_return result;
    }
    chain.proxy = *built;
    tested = chain.proxy;
  }

  // A budget of 0 or less has already run out; a huge one is cut to what the clock can add.
  const auto budget = std::clamp<std::int64_t>(params.timeout, 0, std::numeric_limits<std::int32_t>::max());
  const auto deadline = Context::Clock::now() + std::chrono::milliseconds(budget);
  auto limited = Context::WithDeadline(Context::Background(), deadline);
  ContextPtr ctx = limited.first;
  korvel::CancelFunc cancel = limited.second;

  korvel::utils::IntRanges<std::uint16_t> expected;
  if (chain.proxy) expected = korvel::utils::NewUnsignedRanges<std::uint16_t>("200-399").value();

  auto delay = co_await tested->URLTest(ctx, result.url, expected);
  if (delay && *delay > 0 && (!chain.proxy || chain.proxy->AliveForTestUrl(result.url))) result.value = *delay;
  cancel();
  co_return result;
}

}  // namespace tarvolen::core
