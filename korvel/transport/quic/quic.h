// QUIC connections on Asio: a client dial over a caller's packet connection (which the connection then owns),
// a server endpoint that routes datagrams to its connections by connection ID, streams as kernel connections
// and datagrams. Each connection runs on a strand of its own; every wait is awaitable.
#pragma once

#include <memory>

#include "korvel/common/net/conn.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::quic {

template <class T>
using Task = net::Task<T>;

class QuicConn;
using QuicConnPtr = std::shared_ptr<QuicConn>;

// One stream as a kernel connection: Read ends with ErrEOF at the peer's FIN; CloseWrite sends FIN; Close
// finishes sending and stops reading.
class Stream final : public net::Conn {
 public:
  Stream(QuicConnPtr conn, uint64_t id);
  ~Stream() override;
  uint64_t ID() const { return id_; }
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  // RESET_STREAM / STOP_SENDING with an application code.
  void CancelWrite(uint64_t code);
  void CancelRead(uint64_t code);
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

 private:
  QuicConnPtr conn_;
  uint64_t id_;
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
  bool closed_ = false;
};
using StreamPtr = std::shared_ptr<Stream>;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  struct Impl;
  explicit QuicConn(std::shared_ptr<Impl> impl);
  ~QuicConn();

  // A client connection over pc to remote; returns once the handshake is complete. On failure pc is closed.
  static Task<Result<QuicConnPtr>> Dial(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg);
  // The same, returning as soon as 0-RTT can be sent when cfg.sessions holds a session for the server that
  // allows it: streams written before the handshake completes go out early. A refusal ends the connection with
  // Err0RTTRejected.
  static Task<Result<QuicConnPtr>> DialEarly(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg);

  // Fails with ErrStreamLimit (a temporary error) at the peer's limit.
  Result<StreamPtr> OpenStream();
  Result<StreamPtr> OpenUniStream();
  // Waits for the peer's credit.
  Task<Result<StreamPtr>> OpenStreamSync();
  Task<Result<StreamPtr>> AcceptStream();
  Task<Result<StreamPtr>> AcceptUniStream();

  Error SendDatagram(std::span<const uint8_t> data);
  Task<Result<Bytes>> ReceiveDatagram();
  size_t MaxDatagramPayload() const;

  // CONNECTION_CLOSE with an application code and reason; later calls do nothing.
  Error CloseWithError(uint64_t code, std::string reason);
  // Waits until the connection is gone and gives why.
  Task<Error> Done();
  // Waits until the handshake is complete (at once unless the connection is early); the close's error when the
  // connection ends first.
  Task<Error> HandshakeDone();
  // Why the connection ended, the empty error while it runs.
  Error Err() const;
  CloseInfo Info() const;
  // No acknowledged progress for three probe time-outs while packets wait (Connection::Stalled).
  bool Stalled() const;
  // What the connection has done so far (key updates, validated paths, losses).
  Connection::Stats Stats() const;

  // Under the connection's lock: the new controller gets the RTT statistics first, the old one nothing after.
  void SetCongestionController(CongestionControlPtr cc);
  uint16_t InitialPacketSize() const;
  // Runs fn under the connection's lock (for tests and statistics).
  void WithCore(const std::function<void(Connection&)>& fn);

  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;
  ca::ConnectionState ConnectionState() const;
  HostPort LocalAddr() const;
  HostPort RemoteAddr() const;

  Impl& impl() { return *impl_; }

 private:
  Task<Result<StreamPtr>> accept(bool bidi);
  static Task<Result<QuicConnPtr>> dial(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg);
  std::shared_ptr<Impl> impl_;
};

// A server endpoint over a packet connection it owns.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Impl;
  // With cfg.acceptEarly, an early listener: it issues tickets and accepts a connection as soon as its 0-RTT
  // data is taken, before the handshake completes.
  static Result<std::shared_ptr<Listener>> Listen(net::PacketConnPtr pc, tls::ServerOptions tls, Config cfg);
  explicit Listener(std::shared_ptr<Impl> impl);
  ~Listener();
  // The next connection whose handshake completed.
  Task<Result<QuicConnPtr>> Accept();
  HostPort Addr() const;
  // Closes the socket; open connections close with code 0 (their CONNECTION_CLOSE goes out first).
  Error Close();
  // Connections that have not ended yet.
  size_t Live() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::quic
