/*
 * Ties one native pipe server to signals and callbacks. startEndpoint() subscribes and then waits
 * on ready_, which handleTransportEvent() completes or fails as events come in; the same method
 * drives the connected state and passes payloads to the receiver set by listenIncoming().
 * closeEndpointOnce() ends it for good: it cuts the subscription, stops the server and drops
 * unread payloads.
 */
#include "app/core_link/core_ipc_endpoint.h"

#include "app/core_link/core_failure.h"
#include "app/core_link/core_log.h"

namespace tarvolen::corelink {

using models::LogLevel;

std::shared_ptr<CoreIpcEndpoint> CoreIpcEndpoint::create(QString pipeName, ipc::PipeTransport& transport) {
  return std::shared_ptr<CoreIpcEndpoint>(new CoreIpcEndpoint(std::move(pipeName), transport));
}

CoreIpcEndpoint::CoreIpcEndpoint(QString pipeName, ipc::PipeTransport& transport)
    : pipeName_(std::move(pipeName)), transport_(transport) {}

QCoro::Task<void> CoreIpcEndpoint::startEndpoint() {
  auto self = shared_from_this();
  try {
    auto token = std::make_shared<bool>(true);
    subscription_ = token;
    std::weak_ptr<CoreIpcEndpoint> weak = self;
    // The weak pointer keeps the callback from owning the endpoint, and the shared token lets a
    // close silence it at once.
    transport_.startServer(pipeName_, [weak, token](const ipc::TransportEvent& event) {
      if (!*token) return;
      if (auto endpoint = weak.lock()) endpoint->handleTransportEvent(event);
    });
    co_await ready_->wait();
  } catch (...) {
    logCore(QStringLiteral("Failed to start IPC server: ") + errorText(std::current_exception()), LogLevel::error);
    throw;
  }
}

void CoreIpcEndpoint::handleTransportEvent(const ipc::TransportEvent& event) {
  auto self = shared_from_this();  // a handler may drop the last other reference
  using K = ipc::TransportEventKind;
  switch (static_cast<K>(event.kind)) {
    case K::ready:
      logCore(QStringLiteral("IPC Ready"));
      ready_->complete({});
      return;
    case K::connected:
      logCore(QStringLiteral("IPC Connected"));
      connected_->complete({});
      return;
    case K::disconnected:
      logCore(QStringLiteral("IPC Disconnected"));
      // A completed signal cannot serve the next connection. The fresh one is in place before the
      // callback runs, so isConnected() is already false there.
      connected_ = state::Signal::make();
      if (onDisconnect_) onDisconnect_();
      return;
    case K::data:
      if (incomingClosed_) return;
      if (onMessage_) onMessage_(event.payload);
      else unread_.append(event.payload);
      return;
    case K::error: {
      const QString text = QString::fromUtf8(event.payload);
      logCore(QStringLiteral("IPC error: ") + text, LogLevel::error);
      // Only an error before readiness fails the start; a later one is just logged.
      if (!ready_->isCompleted()) ready_->fail(std::make_exception_ptr(CoreFailure(CoreFailureStage::ipcStart, text)));
      return;
    }
  }
  logCore(QStringLiteral("IPC unknown frame type: ") + QString::number(event.kind), LogLevel::warning);
}

void CoreIpcEndpoint::listenIncoming(std::function<void(const QByteArray&)> onMessage) {
  onMessage_ = std::move(onMessage);
  const auto unread = std::exchange(unread_, {});
  for (const auto& payload : unread)
    if (onMessage_ && !incomingClosed_) onMessage_(payload);
}

std::shared_ptr<state::Signal> CoreIpcEndpoint::closeEndpointOnce() {
  if (closing_) return closing_;
  // Set before any work, so a nested or later call gets this signal and does not stop the server
  // again.
  closing_ = state::Signal::make();
  auto subscription = std::exchange(subscription_, nullptr);
  logCore(QStringLiteral("IPC close: cancelling listener and stopping native server"));
  try {
    // Comes before stopServer(), so events raised by the stop itself are ignored and onDisconnect_
    // does not run for a wanted close.
    if (subscription) *subscription = false;
    transport_.stopServer();
    logCore(QStringLiteral("IPC close: listener and native server stopped"));
    closing_->complete({});
  } catch (...) {
    logCore(QStringLiteral("IPC close failed: ") + errorText(std::current_exception()), LogLevel::error);
    closing_->fail(std::current_exception());
  }
  // Reached after a failed stop as well, so payloads are refused from here on either way.
  incomingClosed_ = true;
  onMessage_ = nullptr;
  unread_.clear();
  // A start still waiting for the server would wait for good.
  ready_->fail(std::make_exception_ptr(CoreFailure(CoreFailureStage::ipcStart, QStringLiteral("endpoint closed"))));
  return closing_;
}

}  // namespace tarvolen::corelink
