#include "korvel/ntp/ntp/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/log/log.h"
#include "korvel/ntp/ntp/sntp.h"
#include "korvel/ntp/time.h"
#include "platform/clock/clock.h"

namespace korvel::ntp::ntp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

constexpr int kAttempts = 3;

// Serialises ReCreateNTPService and guards what it replaces.
std::mutex serviceMu;
// Never destroyed: the last service holds a timer of the I/O pool, which may be gone first at exit.
ServicePtr& current = *new ServicePtr;
ClockSetter clockSetter = platform::clock::SetSystemTime;
nanoseconds intervalUnit = minutes(1);

// Which service may write the offset. A stopped service's loop can still be inside an exchange, or not yet at
// its final reset, when its successor has measured: neither may overwrite the successor's offset.
std::mutex offsetMu;
uint64_t latestGeneration = 0;  // the newest service
uint64_t offsetOwner = 0;       // the service whose measurement the offset holds; 0 after a reset

// Stores a measurement of service `gen` unless a newer service exists or this one was stopped.
bool storeOffset(uint64_t gen, const Context& ctx, nanoseconds offset) {
  std::lock_guard lk(offsetMu);
  if (gen != latestGeneration || ctx.Done()) return false;
  offsetOwner = gen;
  SetOffset(offset);
  return true;
}

// The final reset of service `gen`'s loop: skipped once a newer service has measured.
void resetOffset(uint64_t gen) {
  std::lock_guard lk(offsetMu);
  if (offsetOwner > gen) return;
  offsetOwner = 0;
  SetOffset(nanoseconds(0));
}

}  // namespace

struct Service::periodicTimer {
  periodicTimer(nanoseconds p) : period(p), timer(runtime::Executor(), p) {}
  nanoseconds period;
  asio::steady_timer timer;

  // One tick; false when the timer was stopped. Like a ticker, ticks missed while the owner was busy collapse
  // into one that is due at once.
  Task<bool> Wait() {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto next = timer.expiry() + period;
    auto now = steady_clock::now();
    timer.expires_at(next < now ? now : next);
    co_return true;
  }
};

Service::Service(Private, HostPort server, Error serverErr, proxydialer::AddrDialerPtr dialer, nanoseconds period,
                 bool syncSystemTime, ClockSetter setClock, uint64_t generation)
    : server(std::move(server)),
      dialer(std::move(dialer)),
      ticker(std::make_shared<periodicTimer>(period)),
      syncSystemTime(syncSystemTime),
      serverErr_(std::move(serverErr)),
      setClock_(std::move(setClock)),
      generation_(generation) {
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
}

Service::~Service() = default;

void Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime);
  runtime::Spawn([](ServicePtr self) -> Task<void> { co_await self->loopUpdate(); }(shared_from_this()));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel();
}

Task<void> Service::loopUpdate() {
  for (;;) {
    if (auto err = co_await update()) log::Warnln("Sync time failed: %s", err);
    auto done = ctx->Wait();
    auto tick = ticker->Wait();
    auto op = FirstOf(std::move(done), std::move(tick));
    auto r = co_await std::move(op);
    if (r.index() == 0 || !std::get<1>(r)) break;
  }
  ticker->timer.cancel();
  resetOffset(generation_);
}

Task<Error> Service::update() {
  Result<Response> resp = Fail(serverErr_);
  for (int attempt = 1;; ++attempt) {
    if (!serverErr_) resp = co_await Query(ctx, dialer, server);
    if (resp) break;
    if (ctx->Done()) co_return Error();
    if (attempt == kAttempts) co_return resp.error();
  }
  nanoseconds offset = resp->ClockOffset;
  if (!storeOffset(generation_, *ctx, offset)) co_return Error();
  if (offset > nanoseconds(0)) {
    log::Infoln("System clock is behind NTP time by %s", FormatDuration(offset));
  } else if (offset < nanoseconds(0)) {
    log::Infoln("System clock is ahead of NTP time by %s", FormatDuration(-offset));
  }
  if (syncSystemTime) {
    if (auto err = setClock_(resp->Time)) {
      log::Errorln("Write time to system: %s", err);
      syncSystemTime = false;
    } else {
      log::Infoln("Sync system time success: %s", FormatLocalTime(resp->Time));
    }
  }
  co_return Error();
}

void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy, constant::TunnelPtr tunnel,
                        bool writeToSystem) {
  std::lock_guard lk(serviceMu);
  if (current) current->Stop();
  if (server.empty() || interval <= 0) return;

  proxydialer::AddrDialerPtr d = dialerProxy.empty()
                                     ? proxydialer::NewAddrDialer(dialer::NewDialer())
                                     : proxydialer::NewAddrDialer(proxydialer::NewByName(dialerProxy, tunnel));
  HostPort addr;
  Error parseErr;
  if (auto hp = HostPort::Parse(server)) {
    addr = std::move(*hp);
  } else {
    parseErr = Errorf("ntp server %q: %w", server, hp.error());
  }
  uint64_t gen;
  {
    std::lock_guard olk(offsetMu);
    gen = ++latestGeneration;
  }
  // A huge interval must not overflow the timer's arithmetic: beyond some 73 years it makes no difference.
  constexpr nanoseconds kLongest = nanoseconds::max() / 4;
  nanoseconds period = interval > kLongest / intervalUnit ? kLongest : intervalUnit * interval;
  current = std::make_shared<Service>(Service::Private{}, std::move(addr), std::move(parseErr), std::move(d), period,
                                      writeToSystem, clockSetter, gen);
  current->Start();
}

void SetClockSetter(ClockSetter setter) {
  std::lock_guard lk(serviceMu);
  clockSetter = std::move(setter);
}

void SetIntervalUnit(nanoseconds unit) {
  if (unit <= nanoseconds(0)) return;
  std::lock_guard lk(serviceMu);
  intervalUnit = unit;
}

std::string FormatDuration(nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (u == 0) return "0s";

  // The low prec decimal digits of u as a fraction without trailing zeros (empty when all are zero); u keeps
  // the rest.
  auto frac = [&u](int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>('0' + u % 10);
      print = print || digit != '0';
      if (print) digits.insert(digits.begin(), digit);
      u /= 10;
    }
    return print ? "." + digits : std::string();
  };

  std::string out;
  if (u < 1'000'000'000) {
    int prec = 0;
    std::string unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      unit = "\u00b5s";
    }
    std::string f = frac(prec);
    out = std::to_string(u) + f + unit;
  } else {
    std::string f = frac(9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatLocalTime(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

}  // namespace korvel::ntp::ntp
