// The WebSocket transport: a proxied byte stream in binary frames over an HTTP/1.1 upgrade (optionally inside
// TLS), with early data in the upgrade request, and the raw HTTP-upgrade mode. Client and server side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/ech/config.h"
#include "korvel/component/http/server.h"

namespace korvel::vmess {

struct WebsocketConfig {
  std::string Host;
  std::string Port;
  std::string Path;  // optionally with a query; "ed=N" there turns on early data
  http::Header Headers;
  bool TLS = false;
  ca::TLSConfigPtr TLSConfig;  // none: a default one offering "http/1.1"
  std::optional<ech::Config> ECH;  // Encrypted Client Hello for the TLS step: where the ECHConfigList comes from
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: the early data is appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Bytes callers keep free in front of the buffers they pass to WriteBuffer.
constexpr size_t kWebsocketFrontHeadroom = 14;

// The control frame over 125 bytes or fragmented that ended a read (answered with close 1002).
const Error& ErrWebsocketControlFrame();

// A framed stream over an upgraded connection. The client side masks what it sends.
class websocketConn final : public net::Conn {
 public:
  websocketConn(net::ConnPtr c, bool client);

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Frames b's bytes in place when b has 14 bytes of front room, else copies them into one frame.
  net::Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override;
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }
  size_t FrontHeadroom() const { return kWebsocketFrontHeadroom; }

 private:
  // Writes one frame; frames of the reader's control replies and of the writer never interleave.
  net::Task<Error> writeFrame(uint8_t opcode, std::span<const std::byte> payload);
  net::Task<Error> writeRaw(std::span<const std::byte> frame);
  net::Task<Error> control(uint8_t opcode, std::span<std::byte> payload);

  net::ConnPtr c_;
  bool client_;
  uint64_t remain_ = 0;  // payload bytes of the current data frame not yet read
  bool masked_ = false;
  uint32_t key_ = 0;
  uint64_t keyPos_ = 0;
  Error readErr_;  // the read ended for good (close frame, protocol fault)
  Chan<int> writeLock_{1};
  std::atomic<bool> closed_{false};
};

// The client stream over a dialled stream; on failure the caller closes stream. cfg's Path, MaxEarlyData and
// EarlyDataHeaderName may be changed (an "ed" query parameter).
net::Task<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr stream, WebsocketConfig& cfg);

// The server stream of an upgrade request; the caller answers an error with 500.
net::Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(http::ResponseWriter& w, const http::ServerRequest& r);

// An HTTP-upgrade-mode request: Upgrade is exactly "websocket" and there is no Sec-WebSocket-Key.
bool IsV2rayHttpUpdate(const http::ServerRequest& r);

// Early data text (either Base64 alphabet, padded or not) to bytes.
Result<std::string> decodeEd(std::string_view text);
// The early data of a request (Sec-WebSocket-Protocol), or empty.
std::string decodeXray0rtt(const http::Header& h);

// Reads one HTTP response head from r and checks the upgrade: "unexpected status: %s" unless it is 101 with
// Connection "upgrade" and Upgrade "websocket". The bytes behind the head stay in r.
net::Task<Error> readUpgradeReply(net::BufReader& r);
// The same check over a complete head (for fuzzing); consumed is the head's length, 0 while incomplete.
struct upgradeReply {
  size_t consumed = 0;
  Error err;
  std::string accept;  // Sec-WebSocket-Accept
};
upgradeReply parseUpgradeReply(std::string_view data);

}  // namespace korvel::vmess
