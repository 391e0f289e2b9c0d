// What both TUIC versions share: the UDP relay mode and the byte source their command readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/common/base/error.h"

namespace korvel::tuic {

// 0 carries UDP packets on unidirectional streams, 1 as QUIC datagrams.
using UdpRelayMode = uint8_t;
inline constexpr UdpRelayMode UdpRelayModeQuic = 0;
inline constexpr UdpRelayMode UdpRelayModeNative = 1;

// The readers' byte source: a window of bytes read front to back. A read past its end fails with ErrEOF when
// nothing was left, ErrUnexpectedEOF when some was.
class BufferedReader {
 public:
  explicit BufferedReader(std::span<const uint8_t> b) : b_(b) {}
  Result<uint8_t> ReadByte();
  Error ReadFull(std::span<uint8_t> out);
  Result<uint16_t> ReadUint16();
  Result<uint32_t> ReadUint32();
  size_t Consumed() const { return pos_; }
  size_t Remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace korvel::tuic

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "korvel/common/base/context.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/constant/metadata.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::tuic {

// One bidirectional QUIC stream as a kernel connection. Writes and the close exclude each other; the close
// first moves the write deadline to now so that it never waits for a blocked writer. closeDeferFn runs once,
// after the stream is closed.
class quicStreamConn final : public net::ForwardConn {
 public:
  quicStreamConn(quic::StreamPtr s, HostPort lAddr, HostPort rAddr, std::function<void()> closeDeferFn);
  ~quicStreamConn() override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override;
  HostPort LocalAddr() const override { return lAddr_; }
  HostPort RemoteAddr() const override { return rAddr_; }

 private:
  quic::StreamPtr stream_;
  HostPort lAddr_, rAddr_;
  std::function<void()> closeDeferFn_;
  std::atomic<int> writers_{0};
  std::once_flag closeOnce_;
  Error closeErr_;
};

std::shared_ptr<quicStreamConn> NewQuicStreamConn(quic::StreamPtr s, HostPort lAddr, HostPort rAddr,
                                                  std::function<void()> closeDeferFn);

// What the server side uses of one QUIC connection: the routing accepts from it, the version handlers close it
// with a code, read its exporter and send on it. NewQuicSession gives the real connection's; a fake stands in for
// it where no connection can be made.
class QuicSession {
 public:
  virtual ~QuicSession() = default;
  virtual Error CloseWithError(uint64_t code, std::string reason) = 0;
  virtual Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                   size_t len) const = 0;
  virtual Error SendDatagram(std::span<const uint8_t> data) = 0;
  virtual size_t MaxDatagramPayload() const = 0;
  // A send-only stream: written, then closed.
  virtual Result<net::ConnPtr> OpenUniStream() = 0;
  virtual net::Task<Result<net::ConnPtr>> AcceptStream() = 0;
  // Its close stops reading.
  virtual net::Task<Result<net::ConnPtr>> AcceptUniStream() = 0;
  virtual net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram() = 0;
  virtual net::Task<Error> HandshakeDone() = 0;
  // Waits until the connection is gone.
  virtual net::Task<Error> Done() = 0;
  virtual HostPort LocalAddr() const = 0;
  virtual HostPort RemoteAddr() const = 0;
};
using QuicSessionPtr = std::shared_ptr<QuicSession>;

QuicSessionPtr NewQuicSession(quic::QuicConnPtr conn);

// The source the server shows the kernel for one association's payloads: the name "tuic-<connection uuid>-<id>"
// of network "tuic" over the QUIC peer's address. The name keeps each association a flow of its own.
struct UDPSource {
  std::string Network;
  std::string Name;
  HostPort Addr;
};
UDPSource AssociationSource(const std::string& connUUID, uint64_t assocID, HostPort peer);

// One QUIC connection to a server with its streams and associations, of either version.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  virtual net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m) = 0;
  std::chrono::system_clock::time_point LastVisited() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(lastVisited_.load()));
  }
  virtual net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, const constant::Metadata& m) = 0;
  virtual int64_t OpenStreams() const = 0;
  void SetLastVisited(std::chrono::system_clock::time_point t) { lastVisited_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<int64_t> lastVisited_{0};
};
using ClientPtr = std::shared_ptr<Client>;

const Error& ErrTooManyOpenStreams();  // "tuic: too many open streams"
const Error& ErrClientClosed();        // "tuic: client closed"

// Reads exactly n bytes of c and appends them to out.
net::Task<Error> readAppend(net::Conn& c, std::vector<uint8_t>& out, size_t n);
// Reads one address's bytes (type, address, port) from c and appends them; withNone: type 0xFF ends it.
net::Task<Error> readAddressBytes(net::Conn& c, std::vector<uint8_t>& out, bool withNone);

}  // namespace korvel::tuic
