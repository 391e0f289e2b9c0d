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

// One submitted request: waiters resume once it has run (or was dropped with the applier).
struct Submission {
  SystemProxyRequest request;
  std::function<bool()> precondition;
  bool started = false;
  bool done = false;
  NativeProxyAnswer answer = std::optional<bool>(false);
  std::vector<std::coroutine_handle<>> waiters;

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

}  // namespace

struct NativeProxyApplier::Impl {
  Start start;
  Stop stop;
  std::function<void(bool)> onState;
  std::shared_ptr<Submission> tail;
  std::shared_ptr<Submission> pending;
  std::optional<SystemProxyRequest> confirmed;

  // One request against the native side.
  QCoro::Task<NativeProxyAnswer> run(SystemProxyRequest request, std::function<bool()> precondition) {
    if (!precondition()) co_return std::optional<bool>(false);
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
      confirmed.reset();
      if (precondition()) onState(false);
      co_return answer;
    }
    const bool yes = answer->value_or(false);
    if (yes) {
      confirmed = request;
    } else {
      confirmed.reset();
    }
    if (!precondition()) co_return std::optional<bool>(false);
    onState(yes && request.enable);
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

QCoro::Task<NativeProxyAnswer> NativeProxyApplier::submit(SystemProxyRequest request,
                                                          std::function<bool()> precondition) {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->pending && !impl->pending->started && impl->pending->request == request) {
    std::shared_ptr<Submission> joined = impl->pending;
    joined->precondition = std::move(precondition);
    Submission::Awaiter answered{*joined};
    co_await answered;
    co_return joined->answer;
  }
  auto previous = impl->tail;
  auto mine = std::make_shared<Submission>();
  mine->request = std::move(request);
  mine->precondition = std::move(precondition);
  impl->tail = mine;
  impl->pending = mine;
  if (previous) {
    Submission::Awaiter before{*previous};
    co_await before;
  }
  mine->started = true;
  if (impl->pending == mine) impl->pending.reset();
  // The chain never fails: an error is this request's answer, and the next one runs regardless.
  std::function<bool()> pre = mine->precondition;
  std::function<bool()> passes = [pre] { return !pre || pre(); };
  NativeProxyAnswer answer = co_await impl->run(mine->request, passes);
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

SystemProxyListener::~SystemProxyListener() { *alive_ = false; }

void SystemProxyListener::apply(const models::ProxyState& state) {
  SystemProxyRequest request;
  request.enable = state.isStart && state.systemProxy;
  request.port = state.port;
  request.bypassDomain.assign(state.bassDomain.begin(), state.bassDomain.end());
  *latest_ = state;
  [](SystemProxyListener* self, std::shared_ptr<bool> alive, models::ProxyState state,
     SystemProxyRequest request) -> QCoro::Task<void> {
    AppLogger* logger = &self->logger_;
    // The provider's value as this listener last saw it (read here, inside its own announcement, it would
    // count as a cycle).
    std::shared_ptr<models::ProxyState> latest = self->latest_;
    std::function<bool()> precondition = [alive, latest, state] { return *alive && *latest == state; };
    NativeProxyAnswer answer = co_await self->applier_.submit(std::move(request), precondition);
    if (!answer) {
      logger->logAppMessage(QString::fromStdString(kUpdateFailed + answer.error()), models::LogLevel::warning);
    } else if (!answer->value_or(false)) {
      logger->logAppMessage(QString::fromStdString(std::string(kUpdateFailed) + "Native proxy state was not confirmed"),
                            models::LogLevel::warning);
    }
  }(this, alive_, state, std::move(request));
}

}  // namespace tarvolen::state
