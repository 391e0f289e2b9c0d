// The pipe server over a Unix socket (QLocalServer): one client at a time, and only a client of this user or root.
#pragma once

#include <memory>

#include "platform/ipc/pipe_transport.h"

namespace tarvolen::ipc {

class LocalPipeServer final : public PipeTransport {
 public:
  LocalPipeServer();
  ~LocalPipeServer() override;
  // The process-wide server the application's endpoints run on.
  static LocalPipeServer& instance();

  // PipeTransport
  void startServer(const QString& pipeName, TransportSink sink) override;
  bool sendFrame(const QByteArray& message) override;
  void stopServer() override;
  std::optional<std::uint32_t> peerUid() const override;

  // The socket file of the running server ("" when stopped).
  QString socketPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolen::ipc
