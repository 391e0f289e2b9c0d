// The application's end of the core's pipe: one pipe server at a time, its events, and frames sent to the core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

namespace tarvolen::ipc {

// Kinds of the transport events; other numbers are reported as unknown by the receiver.
enum class TransportEventKind : std::uint8_t { ready = 0, connected = 1, disconnected = 2, data = 3, error = 4 };

// One transport event: its kind and payload (the body of one frame for data, a UTF-8 reason for error).
struct TransportEvent {
  std::uint8_t kind = 0;
  QByteArray payload;
};

using TransportSink = std::function<void(const TransportEvent&)>;

class PipeTransport {
 public:
  virtual ~PipeTransport() = default;
  // Starts the pipe server of `pipeName`. Its events reach `sink` on the calling thread, each from the event loop,
  // in order, until stopServer(): ready once it listens (or error when it cannot), connected / disconnected per
  // client, one data event per frame. A refused peer or frame is an error event.
  virtual void startServer(const QString& pipeName, TransportSink sink) = 0;
  // Writes one frame to the connected client, in call order; false when no client is connected.
  virtual bool sendFrame(const QByteArray& message) = 0;
  // Ends the server and its client; no event follows.
  virtual void stopServer() = 0;
  // The user id of the connected client, none without one or when unknown.
  virtual std::optional<std::uint32_t> peerUid() const { return std::nullopt; }
};

}  // namespace tarvolen::ipc
