// The Snappy framing format (stream identifier, compressed and uncompressed chunks with masked CRC-32C) and the
// compressed stream over a KCP session that writes complete chunks on every write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::kcptun {

inline constexpr size_t kSnappyMaxBlock = 65536;

uint32_t MaskedCRC(std::span<const uint8_t> b);

// The chunks for data; with identifier, the stream identifier first.
std::vector<uint8_t> SnappyFrames(std::span<const uint8_t> data, bool identifier);

// Reads a framed stream from bytes fed to it.
class SnappyReader {
 public:
  // Appends what the buffered chunks decode to into out; an error for a corrupt stream.
  Error Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  std::vector<uint8_t> buf_;
  bool sawIdentifier_ = false;
};

// `CompStream`: reads through the Snappy reader, writes each write as complete chunks.
class CompStream final : public net::Conn {
 public:
  explicit CompStream(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  SnappyReader r_;
  std::vector<uint8_t> raw_, in_;
  size_t off_ = 0;
  bool wroteIdentifier_ = false;
};

}  // namespace korvel::kcptun
