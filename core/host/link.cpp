/*
 * Connects the core to the application's pipe and moves frames both ways. startServer dials,
 * compares the server's uid with the expected one, publishes the link and then blocks while
 * readLoop decodes requests and spawns a handleAction task for each. Outgoing frames take the
 * published link through send, or through sendEvent, which passes a queue bound and counts what
 * does not fit. Drops are gathered in atomics and logged by a spawned reportDrops task.
 */
#include "core/host/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "core/host/dispatcher.h"
#include "core/host/records.h"
#include "core/host/state.h"
#include "korvel/hub/route/route.h"

namespace tarvolen::core {

namespace {

// Guards theLink and thePeer, which are set by startServer and read from other tasks.
std::mutex linkMu;
std::shared_ptr<ipc::PipeClient> theLink;
std::optional<uid_t> thePeer;

// Returns a shared copy, so callers write without holding linkMu and the link stays alive until
// they finish.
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
  // A stored 0 means no report has been made yet, so the first goes out at once. Later ones wait
  // out the second: with a report at 10.0 s and a drop at 10.3 s, the next comes at 11.0 s and
  // includes what was dropped meanwhile.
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
      // A frame that does not decode costs only itself: it gets no reply and the loop reads on.
      continue;
    }
    // Built before the action is moved away in the next statement, as it copies the id and method
    // from it.
    ActionResult reply{action->id, action->method, nullptr, 0};
    // Not awaited, so a slow action does not hold up reading the next request.
    korvel::runtime::Spawn(handleAction(std::move(*action), std::move(reply)));
  }
}

}  // namespace

void setLink(std::shared_ptr<ipc::PipeClient> link) {
  // Installed before the link is published, so no sender can reach it through theLink while it has
  // no handler.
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
  // exchange gives the former value, so of many concurrent drops just the first schedules a
  // report; the others are covered by its count.
  if (!reportPending.exchange(true)) korvel::runtime::Spawn(reportDrops());
}

std::uint64_t droppedEvents() { return droppedTotal.load(); }

std::optional<uid_t> takeExpectedPeer() {
  std::optional<uid_t> expected = ::getuid();
  for (const char* name : {"TARVOLEN_CORE_PEER_UID", "PKEXEC_UID"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(v, &end, 10);
    // strtoul itself would accept leading blanks and a sign, hence the check of the first
    // character. "1000" passes; "-1", "" and "12x" do not. 4294967295 is refused too, as it is the
    // uid_t value -1, which means no user.
    const bool ok = *v >= '0' && *v <= '9' && *end == 0 && errno == 0 && uid < UINT32_MAX;
    expected = ok ? std::optional<uid_t>(static_cast<uid_t>(uid)) : std::nullopt;
    // The first variable that is set decides, even when its value is bad: there is no falling back
    // to the next one.
    break;
  }
  // A restarted core (the controller's /restart) serves the same user; nothing else learns of it.
  ::unsetenv("PKEXEC_UID");
  if (expected) ::setenv("TARVOLEN_CORE_PEER_UID", std::to_string(*expected).c_str(), 1);
  return expected;
}

std::optional<uid_t> pipePeer() {
  std::lock_guard lk(linkMu);
  return thePeer;
}

int startServer(const std::string& pipeName, std::optional<uid_t> expectedPeer) {
  auto link = ipc::PipeClient::Dial(pipeName);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().Text().c_str());
    return 2;
  }
  // A core with rights its caller lacks must obey that caller alone, and nobody else's socket under that name.
  const auto uid = (*link)->PeerUID();
  // An unknown server user, no expected user and a mismatch are all refused, before anything is
  // read or published.
  if (!uid || !expectedPeer || *uid != *expectedPeer) {
    std::fprintf(stderr, "pipe %s refused: its server is %s, but this core serves %s only\n", pipeName.c_str(),
                 uid ? ("uid " + std::to_string(*uid)).c_str() : "of an unknown user",
                 expectedPeer ? ("uid " + std::to_string(*expectedPeer)).c_str() : "nobody");
    (*link)->Close();
    return 3;
  }
  {
    // Stored before the read loop starts, so handleInitVexlo finds the peer when it checks who
    // owns the home directory.
    std::lock_guard lk(linkMu);
    thePeer = *uid;
  }
  // The application's user may also reach the controller's local socket and pipe.
  korvel::hub::route::AllowPeerUID(*uid);
  setLink(*link);
  // Blocks the calling thread until the loop ends; an exception that leaves the loop is rethrown
  // here by get().
  boost::asio::co_spawn(korvel::runtime::Strand(), readLoop(*link), boost::asio::use_future).get();
  if (isInitialised()) handleShutdown();
  (*link)->Close();
  return 0;
}

}  // namespace tarvolen::core
