// The harvelin client: one stream to the node per proxied TCP connection or UDP association (TCP through the
// outbound's dialer, optionally TLS, the key exchange, then the request). It keeps its open raw streams so
// that closing it closes them all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/harvelin/request.h"
#include "korvel/transport/harvelin/secure/record.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::harvelin {

using DialFn = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr, HostPort)>;

struct ClientConfig {
  std::string Password;
  HostPort Server;
  DialFn Dialer;
  std::optional<tls::TLSConfig> TLSConfig;
  secure::Key32 ServerPublicKey{};
  std::chrono::nanoseconds HandshakeTimeout{0};  // 0: 10 seconds
  secure::PaddingOptions Padding;
};

class directConn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, ContextPtr parent, ClientConfig cfg);
  ~Client();

  net::Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, HostPort destination);
  net::Task<Result<net::ConnPtr>> DialUOT(ContextPtr ctx);
  // Refuses new streams, cancels set-ups in progress and closes every open stream.
  Error Close();

  // Raw streams open now.
  size_t openStreams() const;
  const ClientConfig& config() const { return config_; }

 private:
  friend class directConn;
  friend std::shared_ptr<Client> NewClient(ContextPtr, ClientConfig);
  net::Task<Result<net::ConnPtr>> open(ContextPtr ctx, Request req);
  net::Task<Result<net::ConnPtr>> dial(ContextPtr ctx);
  net::Task<Result<net::ConnPtr>> dialEntry(ContextPtr ctx);
  net::Task<Error> writeStage(ContextPtr ctx, net::ConnPtr stream, std::function<net::Task<Error>()> step);
  void forget(directConn* c);
  bool closedOrDone() const;

  ClientConfig config_;
  std::array<uint8_t, 32> password_{};
  ContextPtr ctx_;
  CancelFunc cancel_;
  Context::Registration closeOnEnd_;
  mutable std::mutex mu_;
  std::map<directConn*, std::weak_ptr<directConn>> connections_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ContextPtr ctx, ClientConfig cfg);

// Writes the request bytes as one write (one record through the record layer).
net::Task<Error> WriteRequest(net::Conn& stream, const Request& req);

// A UDP association over a command-2 stream.
class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::ConnPtr conn, HostPort initial);
  ~PacketConn() override;

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<net::PacketRead> WaitReadFrom() override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }

 private:
  struct packet {
    std::byte* buf = nullptr;  // 65535 bytes, owned until released
    size_t n = 0;
    HostPort from;
  };
  net::Task<Result<packet>> readPacket();

  net::ConnPtr conn_;
  HostPort initial_;
  net::packet::AsyncMutex readMu_, writeMu_;
  bool headerSent_ = false;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Error closeErr_;
  std::vector<uint8_t> wbuf_;
};

const Error& ErrUDPPayloadTooLarge();  // "naive: UDP payload exceeds 65535 bytes"
const Error& ErrShortBuffer();         // "short buffer"

}  // namespace korvel::harvelin
