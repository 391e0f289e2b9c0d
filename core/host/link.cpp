#include "core/host/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <mutex>

#include "core/host/dispatcher.h"
#include "core/host/records.h"
#include "core/host/state.h"

namespace tarvolen::core {

namespace {

std::mutex linkMu;
std::shared_ptr<ipc::PipeClient> theLink;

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
  link->SetWriteErrorHandler([](const korvel::Error& e) { logError("server write error: %v", e); });
  std::lock_guard lk(linkMu);
  theLink = std::move(link);
}

void send(std::string_view payload) {
  std::shared_ptr<ipc::PipeClient> link;
  {
    std::lock_guard lk(linkMu);
    link = theLink;
  }
  if (!link) {
    logError("send conn nil");
    return;
  }
  if (auto e = link->Send(payload)) logError("server write error: %v", e);
}

int startServer(const std::string& pipeName) {
  auto link = ipc::PipeClient::Dial(pipeName);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().Text().c_str());
    return 2;
  }
  setLink(*link);
  boost::asio::co_spawn(korvel::runtime::Strand(), readLoop(*link), boost::asio::use_future).get();
  if (isInitialised()) handleShutdown();
  (*link)->Close();
  return 0;
}

}  // namespace tarvolen::core
