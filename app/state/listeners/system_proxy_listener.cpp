/*
 * Brings the desktop's proxy in step with the derived proxy state. Each announced state becomes a
 * request whose precondition is that the state is still current, and the applier chains it behind
 * the one before, so that its native calls do not overlap. DesktopProxyChannel makes the calls on
 * worker threads; the answer goes back through the applier, which records what was confirmed, to
 * the listener, which logs a failure. The chain has no lock, so submit and stopAtExit must be
 * called from one thread.
 */
#include "app/state/listeners/system_proxy_listener.h"

#include <coroutine>

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/run_state.h"
#include "platform/sysproxy/sysproxy.h"

namespace tarvolen::state {

namespace {

constexpr const char* kUpdateFailed = "update system proxy failed: ";

// One chained request: later ones and sharers resume once it has run.
struct Submission {
  bool done = false;
  NativeProxyAnswer answer = std::optional<bool>(false);
  std::vector<std::coroutine_handle<>> waiters;

  // The waiters resume inline, so the next request may already be starting when this returns.
  // `done` is set first, so that a coroutine which awaits this submission from then on does not
  // suspend and cannot be left in a list nobody resumes.
  void finish(NativeProxyAnswer a) {
    answer = std::move(a);
    done = true;
    auto w = std::move(waiters);
    for (auto h : w) h.resume();
  }
  struct Awaiter {
    Submission& s;
    bool await_ready() const noexcept { return s.done; }
    void await_suspend(std::coroutine_handle<> h) { s.waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
};

// An error, no value and false all count as failure.
bool succeeded(const NativeProxyAnswer& a) { return a && a->value_or(false); }

}  // namespace

struct NativeProxyApplier::Impl {
  Start start;
  Stop stop;
  std::function<void(bool)> onState;
  // The end of the chain, which a newcomer waits for. It stays set after it has run, and awaiting
  // it then does not suspend.
  std::shared_ptr<Submission> tail;
  // The last submitted request while it is pending or after it succeeded, with its precondition and result.
  std::optional<SystemProxyRequest> lastRequest;
  ProxyPrecondition lastPrecondition;
  std::shared_ptr<Submission> pending;
  std::optional<SystemProxyRequest> confirmed;

  // One request against the native side.
  QCoro::Task<NativeProxyAnswer> run(SystemProxyRequest request, std::function<bool()> precondition) {
    // Checked again because the request may have waited behind others and been overtaken;
    // `confirmed` and the shown state then stay as they are.
    if (!precondition()) co_return std::optional<bool>(false);
    // Port and bypass list count too: enabled at 8000 and then at 8001 is a new request and is
    // sent.
    if (confirmed && *confirmed == request) {
      onState(request.enable);
      co_return std::optional<bool>(true);
    }
    NativeProxyAnswer answer;
    if (request.enable) {
      answer = co_await start(request.port, request.bypassDomain);
    } else {
      answer = co_await stop();
    }
    if (!answer) {
      // What the desktop has is unknown now, so nothing is claimed.
      confirmed.reset();
      onState(false);
      co_return answer;
    }
    const bool yes = answer->value_or(false);
    if (yes) {
      confirmed = request;
    } else {
      confirmed.reset();
    }
    // A state overtaken during the call is not announced, though `confirmed` above still records
    // it, since the desktop did take it. A successful stop gives true && false, so false is
    // announced.
    if (precondition()) onState(yes && request.enable);
    co_return answer;
  }
};

NativeProxyApplier::NativeProxyApplier(Start start, Stop stop, std::function<void(bool)> onState)
    : impl_(std::make_shared<Impl>()) {
  impl_->start = std::move(start);
  impl_->stop = std::move(stop);
  impl_->onState = std::move(onState);
}

NativeProxyApplier::~NativeProxyApplier() = default;

const std::optional<SystemProxyRequest>& NativeProxyApplier::confirmed() const { return impl_->confirmed; }

void NativeProxyApplier::forgetConfirmed() { impl_->confirmed.reset(); }

QCoro::Task<NativeProxyAnswer> NativeProxyApplier::submit(SystemProxyRequest request,
                                                          ProxyPrecondition precondition) {
  // Keeps the shared state alive in the coroutine frame, since the applier may be destroyed while
  // this is suspended.
  std::shared_ptr<Impl> impl = impl_;
  std::function<bool()> passes = [precondition] { return !precondition || (*precondition)(); };
  if (!passes()) co_return std::optional<bool>(false);
  // Preconditions compare by pointer, and lastPrecondition keeps its object alive, so a new object
  // cannot turn up at the same address. The listener makes a new one per call, so its repeats are
  // caught by `confirmed` in run() instead.
  if (impl->pending && impl->lastRequest == request && impl->lastPrecondition == precondition) {
    std::shared_ptr<Submission> shared = impl->pending;
    Submission::Awaiter answered{*shared};
    co_await answered;
    co_return shared->answer;
  }
  // The old tail is taken and the new one set before the first suspension, which fixes the order:
  // of A, B and C submitted in a row, B waits for A and C for B.
  auto previous = impl->tail;
  auto mine = std::make_shared<Submission>();
  impl->tail = mine;
  impl->pending = mine;
  impl->lastRequest = request;
  impl->lastPrecondition = precondition;
  if (previous) {
    Submission::Awaiter before{*previous};
    co_await before;
  }
  // The chain never fails: an error is this request's answer, and the next one runs regardless.
  NativeProxyAnswer answer = co_await impl->run(std::move(request), passes);
  // A later request may have taken over these fields while this one ran; they are then no longer
  // this one's to clear.
  if (impl->pending == mine && !succeeded(answer)) {
    impl->pending.reset();
    impl->lastRequest.reset();
    impl->lastPrecondition.reset();
  }
  mine->finish(answer);
  co_return answer;
}

QCoro::Task<NativeProxyAnswer> NativeProxyApplier::stopAtExit() {
  std::shared_ptr<Impl> impl = impl_;
  auto previous = impl->tail;
  auto mine = std::make_shared<Submission>();
  impl->tail = mine;
  if (previous) {
    Submission::Awaiter before{*previous};
    co_await before;
  }
  // Calls stop directly and not through run(), which could skip it on a precondition or an equal
  // confirmed request.
  NativeProxyAnswer answer = co_await impl->stop();
  impl->confirmed.reset();
  if (succeeded(answer)) impl->onState(false);
  mine->finish(answer);
  co_return answer;
}

DesktopProxyChannel::DesktopProxyChannel(std::shared_ptr<sysproxy::SystemProxy> backend)
    : backend_(std::move(backend)) {}

namespace {

NativeProxyAnswer toAnswer(const std::expected<bool, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return std::optional<bool>(*r);
}

}  // namespace

QCoro::Task<NativeProxyAnswer> DesktopProxyChannel::startProxy(std::int64_t port, std::vector<std::string> bypass) {
  if (!backend_) co_return std::optional<bool>();
  // The job holds its own reference, so the backend outlives the channel if that goes first.
  auto backend = backend_;
  auto job = QtConcurrent::run([backend, port, bypass = std::move(bypass)] {
    return toAnswer(backend->start(static_cast<int>(port), bypass));
  });
  co_return co_await job;
}

QCoro::Task<NativeProxyAnswer> DesktopProxyChannel::stopProxy() {
  if (!backend_) co_return std::optional<bool>();
  auto backend = backend_;
  auto job = QtConcurrent::run([backend] { return toAnswer(backend->stop()); });
  co_return co_await job;
}

SystemProxyListener::SystemProxyListener(ProviderContainer& container, NativeProxyApplier& applier,
                                         AppLogger& logger)
    : container_(container), applier_(applier), logger_(logger), alive_(std::make_shared<bool>(true)),
      latest_(std::make_shared<models::ProxyState>()) {
  subscription_ = container_.listen<models::ProxyState>(
      proxyStateProvider, [this](const models::ProxyState&, const models::ProxyState& next) { apply(next); });
  apply(container_.read(proxyStateProvider));
}

// Requests still queued see this flag through their precondition and send nothing.
SystemProxyListener::~SystemProxyListener() { *alive_ = false; }

void SystemProxyListener::apply(const models::ProxyState& state) {
  *latest_ = state;
  // Not awaited: it reports its own failures.
  [](SystemProxyListener* self, std::shared_ptr<bool> alive, models::ProxyState state) -> QCoro::Task<void> {
    // The lambda captures nothing and takes arguments, which are copied into the coroutine frame;
    // captures would die with the lambda object at the end of the statement.
    if (*alive) co_await self->confirmNativeProxyState(std::move(state));
  }(this, alive_, state);
}

void SystemProxyListener::systemWake() {
  // Without this an unchanged state would equal the confirmed request and be answered without
  // asking the desktop.
  applier_.forgetConfirmed();
  apply(container_.read(proxyStateProvider));
}

QCoro::Task<void> SystemProxyListener::confirmNativeProxyState(models::ProxyState state) {
  SystemProxyRequest request;
  request.enable = state.isStart && state.systemProxy;
  request.port = state.port;
  request.bypassDomain.assign(state.bassDomain.begin(), state.bassDomain.end());
  // The listener may be gone after the await, so only locals are used from there on; the logger
  // itself must outlive the call.
  AppLogger* logger = &logger_;
  std::shared_ptr<bool> alive = alive_;
  // The provider's value as this listener last saw it (read here, inside its own announcement, it would count as
  // a cycle).
  std::shared_ptr<models::ProxyState> latest = latest_;
  // Compared by value: if the state goes from A to B and back to A, a waiting request for A passes
  // again.
  ProxyPrecondition precondition = makeProxyPrecondition([alive, latest, state] { return *alive && *latest == state; });
  NativeProxyAnswer answer = co_await applier_.submit(std::move(request), precondition);
  if (!answer) {
    logger->logAppMessage(QString::fromStdString(kUpdateFailed + answer.error()), models::LogLevel::warning);
  } else if (!answer->value_or(false)) {
    logger->logAppMessage(QString::fromStdString(std::string(kUpdateFailed) + "Native proxy state was not confirmed"),
                          models::LogLevel::warning);
  }
}

}  // namespace tarvolen::state
