// Sudoku streams: every byte travels as the four hint bytes of one of its hint sets (the pure form, Conn) or,
// downlink only, as 6-bit groups of three bytes in four (the packed form, PackedConn). The codecs below are plain
// functions over bytes with explicit state; the connection types run them over a kernel stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/sudoku/obfs/sudoku/table.h"

namespace korvel::sudoku::obfs {

using Bytes = std::vector<uint8_t>;

const Error& ErrMapMiss();  // "INVALID_SUDOKU_MAP_MISS"

// Decoded bytes that did not fit into the caller's buffer.
struct pendingBuffer {
  Bytes data;
  size_t off = 0;

  pendingBuffer() { data.reserve(4096); }
  size_t available() const { return data.size() - off; }
  void reset() {
    data.clear();
    off = 0;
  }
  void ensureAppendCapacity(size_t n);
  void appendByte(uint8_t b) {
    ensureAppendCapacity(1);
    data.push_back(b);
  }
  // Copies as much as fits into out; the count.
  size_t take(std::span<uint8_t> out);
};

inline size_t appendDecodedByte(std::span<uint8_t> out, size_t pos, pendingBuffer& pending, uint8_t b) {
  if (pos < out.size()) {
    out[pos] = b;
    return pos + 1;
  }
  pending.appendByte(b);
  return pos;
}

// Appends the hint-set encoding of data to out, with padding at threshold (units of 2^-32).
void encodeSudokuPayload(Bytes& out, const Table& t, sudokuRand& r, uint64_t threshold,
                         std::span<const uint8_t> data);
void encodeSudokuPayloadNoPadding(Bytes& out, const Table& t, sudokuRand& r, std::span<const uint8_t> data);

// Hint bytes to data bytes across any number of chunks. After a map miss it refuses every later chunk.
struct hintDecoder {
  std::array<uint8_t, 4> hintBuf{};
  int hintCount = 0;
  bool failed = false;

  // Decodes raw, delivering into out from pos on and into pending beyond it; the new position, or ErrMapMiss.
  Result<size_t> decode(const Table& t, std::span<const uint8_t> raw, std::span<uint8_t> out, size_t pos,
                        pendingBuffer& pending);
};

// The packed downlink writer: bits of one write cut into 6-bit groups, a marker after a partial last group.
struct packedEncoder {
  sudokuRand rng;
  uint64_t paddingThreshold = 0;
  uint8_t padMarker = 0;
  Bytes padPool;  // the table's pool without the marker
  uint64_t bitBuf = 0;
  int bitCount = 0;

  packedEncoder(const Table& t, sudokuRand r, uint64_t threshold);
  // Appends the wire form of data to out; leaves no bits behind.
  void write(Bytes& out, const byteLayout& l, std::span<const uint8_t> data);
  // Appends the last group and marker when bits remain, then optional padding.
  void flush(Bytes& out, const byteLayout& l);

 private:
  void push(Bytes& out, const byteLayout& l, uint8_t b);
  void appendPackedGroup(Bytes& out, const byteLayout& l, uint8_t g);
  void maybeAppendPackedPadding(Bytes& out);
  uint8_t getPaddingByte() { return padPool[size_t(rng.Intn(int(padPool.size())))]; }
  void finishBits(Bytes& out, const byteLayout& l);
};

// Group bytes back to data bytes; a marker drops the partial bits.
struct packedDecoder {
  uint64_t readBitBuf = 0;
  int readBits = 0;
  bool failed = false;

  Result<size_t> decode(const Table& t, std::span<const uint8_t> raw, std::span<uint8_t> out, size_t pos,
                        pendingBuffer& pending);
};

// The pure Sudoku stream over a connection; a server-side one may record every raw byte it reads.
class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, TablePtr table, int paddingMin, int paddingMax, bool record);

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override;
  Error CloseRead() { return Error(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

  void StopRecording();
  // The recorded raw bytes, then those the reader holds unread; the reader keeps them.
  Bytes GetBufferedAndRecorded();
  net::BufReader& reader() { return reader_; }
  uint64_t paddingThreshold() const { return paddingThreshold_; }

 private:
  net::ConnPtr c_;
  TablePtr table_;
  net::BufReader reader_;
  std::mutex recordLock_;
  Bytes recorder_;
  std::atomic<bool> recording_{false};
  Bytes rawBuf_;
  pendingBuffer pendingData_;
  hintDecoder decoder_;
  net::packet::AsyncMutex writeMu_;
  Bytes writeBuf_;
  sudokuRand rng_;
  uint64_t paddingThreshold_ = 0;
};

// The packed downlink over a connection.
class PackedConn final : public net::Conn {
 public:
  PackedConn(net::ConnPtr c, TablePtr downlink, int paddingMin, int paddingMax);

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  net::Task<Error> Flush();
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override;
  Error CloseRead() { return Error(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  TablePtr table_;
  net::BufReader reader_;
  Bytes rawBuf_;
  pendingBuffer pendingData_;
  packedDecoder decoder_;
  net::packet::AsyncMutex writeMu_;
  Bytes writeBuf_;
  packedEncoder encoder_;
};

// What a DownlinkWriter writes through.
class downlinkDataWriter {
 public:
  virtual ~downlinkDataWriter() = default;
  virtual net::Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
};

// The pure downlink writer: hint sets with padding, no lock of its own.
class sudokuDataWriter final : public downlinkDataWriter {
 public:
  sudokuDataWriter(net::ConnPtr w, TablePtr downlink, int paddingMin, int paddingMax);
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  net::ConnPtr writer_;
  TablePtr table_;
  sudokuRand rng_;
  uint64_t paddingThreshold_ = 0;
  Bytes writeBuf_;
};

class DownlinkWriter {
 public:
  explicit DownlinkWriter(std::unique_ptr<downlinkDataWriter> w) : dataWriter_(std::move(w)) {}
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b);

 private:
  std::unique_ptr<downlinkDataWriter> dataWriter_;
  net::packet::AsyncMutex writeMu_;
};

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(net::ConnPtr w, TablePtr downlink, int paddingMin,
                                                  int paddingMax);
using FlushFunc = std::function<net::Task<Error>()>;
// The server's downlink writer, pure or packed, and the flushes the caller runs to push buffered bits out.
std::pair<std::shared_ptr<DownlinkWriter>, std::vector<FlushFunc>> NewServerDownlinkWriter(
    net::ConnPtr c, TablePtr downlink, int paddingMin, int paddingMax, bool pure);

}  // namespace korvel::sudoku::obfs
