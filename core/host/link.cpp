#include "core/host/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/host/dispatcher.h"
#include "core/host/records.h"
#include "core/host/state.h"
#include "korvel/hub/route/route.h"

namespace tarvolen::core {

namespace {

std::mutex linkMu;
std::shared_ptr<ipc::PipeClient> theLink;

std::shared_ptr<ipc::PipeClient> currentLink() {
  std::lock_guard lk(linkMu);
  return theLink;
}

// Drops since start, drops not yet reported, and the one report that may be pending.
std::atomic<std::uint64_t> droppedTotal{0};
std::atomic<std::uint64_t> droppedUnreported{0};
std::atomic<bool> reportPending{false};
std::atomic<std::chrono::steady_clock::rep> lastReport{0};

constexpr std::chrono::seconds kReportEvery{1};

korvel::runtime::Task<void> reportDrops() {
  using clock = std::chrono::steady_clock;
  const clock::time_point last{clock::duration(lastReport.load())};
  const auto due = last + kReportEvery;
  if (last != clock::time_point{} && due > clock::now()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, due);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  lastReport.store(clock::now().time_since_epoch().count());
  // Cleared before the count is taken: a drop in between schedules the next report, which finds 0 when this one
  // took it, and says nothing.
  reportPending.store(false);
  if (const auto n = droppedUnreported.exchange(0); n > 0)
    korvel::log::Warnln("%d events dropped: the application is not reading", n);
}

korvel::runtime::Task<void> readLoop(std::shared_ptr<ipc::PipeClient> link) {
  for (;;) {
    auto frame = co_await link->ReadFrame();
    if (!frame) {
      if (!frame.error().Is(korvel::ErrEOF())) logError("server read error: %v", frame.error());
      co_return;
    }
    auto action = decodeAction(*frame);
    if (!action) {
      // The payload may carry passwords: its length only.
      logError("server unmarshal error: %v (data: %d bytes)", action.error(), frame->size());
      continue;
    }
    ActionResult reply{action->id, action->method, nullptr, 0};
    korvel::runtime::Spawn(handleAction(std::move(*action), std::move(reply)));
  }
}

}  // namespace

void setLink(std::shared_ptr<ipc::PipeClient> link) {
  if (link) link->SetWriteErrorHandler([](const korvel::Error& e) { logError("server write error: %v", e); });
  std::lock_guard lk(linkMu);
  theLink = std::move(link);
}

void send(std::string_view payload) {
  auto link = currentLink();
  if (!link) {
    logError("send conn nil");
    return;
  }
  if (auto e = link->Send(payload)) logError("server write error: %v", e);
}

void sendEvent(std::string_view payload) {
  auto link = currentLink();
  if (!link) {
    logError("send conn nil");
    return;
  }
  auto e = link->TrySend(payload, kEventBound);
  if (!e) return;
  if (e.Is(ipc::ErrQueueFull())) noteDroppedEvents(1);
  else logError("server write error: %v", e);
}

void noteDroppedEvents(std::uint64_t n) {
  if (n == 0) return;
  droppedTotal.fetch_add(n);
  droppedUnreported.fetch_add(n);
  if (!reportPending.exchange(true)) korvel::runtime::Spawn(reportDrops());
}

std::uint64_t droppedEvents() { return droppedTotal.load(); }

int startServer(const std::string& pipeName) {
  auto link = ipc::PipeClient::Dial(pipeName);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().Text().c_str());
    return 2;
  }
  // The application's user may also reach the controller's local socket and pipe.
  if (auto uid = (*link)->PeerUID()) korvel::hub::route::AllowPeerUID(*uid);
  setLink(*link);
  boost::asio::co_spawn(korvel::runtime::Strand(), readLoop(*link), boost::asio::use_future).get();
  if (isInitialised()) handleShutdown();
  (*link)->Close();
  return 0;
}

}  // namespace tarvolen::core
