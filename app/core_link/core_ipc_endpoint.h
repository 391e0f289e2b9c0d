// One pipe server of the application, from start to close: its readiness, whether the core is connected, and
// the messages the core sends.
#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/state/utils/one_shot.h"
#include "platform/ipc/pipe_transport.h"

namespace tarvolen::corelink {

class CoreIpcEndpoint : public std::enable_shared_from_this<CoreIpcEndpoint> {
 public:
  static std::shared_ptr<CoreIpcEndpoint> create(QString pipeName, ipc::PipeTransport& transport);

  const QString& pipeName() const { return pipeName_; }
  std::shared_ptr<state::Signal> readySignal() const { return ready_; }
  // Replaced by a fresh signal at every disconnect.
  std::shared_ptr<state::Signal> connectedSignal() const { return connected_; }
  bool isConnected() const { return connected_->isCompleted(); }

  // Starts the pipe server and waits until it listens; a failure is logged and thrown (CoreFailure of ipcStart
  // when the server reports one). No time limit: callers set theirs.
  QCoro::Task<void> startEndpoint();
  // The one receiver of the message payloads; payloads that came before it are handed over first.
  void listenIncoming(std::function<void(const QByteArray&)> onMessage);
  void setOnDisconnect(std::function<void()> onDisconnect) { onDisconnect_ = std::move(onDisconnect); }
  // Closes once; every call gives the result of the first.
  std::shared_ptr<state::Signal> closeEndpointOnce();

  // One transport event (what the native server delivers).
  void handleTransportEvent(const ipc::TransportEvent& event);

 private:
  CoreIpcEndpoint(QString pipeName, ipc::PipeTransport& transport);

  QString pipeName_;
  ipc::PipeTransport& transport_;
  std::shared_ptr<state::Signal> ready_ = state::Signal::make();
  std::shared_ptr<state::Signal> connected_ = state::Signal::make();
  // Events reach the endpoint only while this token is held; clearing it ends the subscription.
  std::shared_ptr<bool> subscription_;
  std::function<void(const QByteArray&)> onMessage_;
  QList<QByteArray> unread_;
  bool incomingClosed_ = false;
  std::function<void()> onDisconnect_;
  std::shared_ptr<state::Signal> closing_;
};

}  // namespace tarvolen::corelink
