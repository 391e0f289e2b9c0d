#include "korvel/transport/tuic/types/types.h"

#include <cstring>

namespace korvel::tuic {

Result<uint8_t> BufferedReader::ReadByte() {
  if (pos_ >= b_.size()) return Fail(ErrEOF());
  return b_[pos_++];
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (Remaining() < out.size()) {
    Error e = Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF();
    pos_ = b_.size();
    return e;
  }
  std::memcpy(out.data(), b_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

Result<uint16_t> BufferedReader::ReadUint16() {
  uint8_t b[2];
  if (auto e = ReadFull(b)) return Fail(e);
  return uint16_t(b[0] << 8 | b[1]);
}

Result<uint32_t> BufferedReader::ReadUint32() {
  uint8_t b[4];
  if (auto e = ReadFull(b)) return Fail(e);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace korvel::tuic

namespace korvel::tuic {

quicStreamConn::quicStreamConn(quic::StreamPtr s, HostPort lAddr, HostPort rAddr, std::function<void()> closeDeferFn)
    : ForwardConn(s), stream_(std::move(s)), lAddr_(std::move(lAddr)), rAddr_(std::move(rAddr)),
      closeDeferFn_(std::move(closeDeferFn)) {}

quicStreamConn::~quicStreamConn() { Close(); }

net::Task<Result<size_t>> quicStreamConn::Write(std::span<const std::byte> b) {
  // The stream serialises its writers; the close below only has to make a blocked one return.
  co_return co_await stream_->Write(b);
}

Error quicStreamConn::Close() {
  std::call_once(closeOnce_, [this] {
    stream_->SetWriteDeadline(net::Clock::now());
    stream_->CancelRead(0);
    closeErr_ = stream_->CloseWrite();
    if (closeDeferFn_) closeDeferFn_();
  });
  return closeErr_;
}

std::shared_ptr<quicStreamConn> NewQuicStreamConn(quic::StreamPtr s, HostPort lAddr, HostPort rAddr,
                                                  std::function<void()> closeDeferFn) {
  return std::make_shared<quicStreamConn>(std::move(s), std::move(lAddr), std::move(rAddr), std::move(closeDeferFn));
}

const Error& ErrTooManyOpenStreams() {
  static const Error e("tuic: too many open streams");
  return e;
}

const Error& ErrClientClosed() {
  static const Error e("tuic: client closed");
  return e;
}

net::Task<Error> readAppend(net::Conn& c, std::vector<uint8_t>& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  co_return co_await net::ReadFull(c, std::span<uint8_t>(out.data() + at, n));
}

net::Task<Error> readAddressBytes(net::Conn& c, std::vector<uint8_t>& out, bool withNone) {
  if (auto e = co_await readAppend(c, out, 1)) co_return e;
  switch (out.back()) {
    case 0x00: {
      if (auto e = co_await readAppend(c, out, 1)) co_return e;
      if (auto e = co_await readAppend(c, out, out.back())) co_return e;
      break;
    }
    case 0x01:
      if (auto e = co_await readAppend(c, out, 4)) co_return e;
      break;
    case 0x02:
      if (auto e = co_await readAppend(c, out, 16)) co_return e;
      break;
    case 0xFF:
      if (withNone) co_return Error();
      break;
    default: break;
  }
  co_return co_await readAppend(c, out, 2);
}

}  // namespace korvel::tuic
