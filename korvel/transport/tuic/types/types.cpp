/*
 * Decodes integers from a byte buffer, wraps QUIC streams and connections in the interfaces the
 * version handlers use, and reads raw address fields from a stream. NewQuicSession gives the
 * session whose accepted streams become quicStreamConn or uniRecvStream objects, each with its own
 * way of closing. The address readers append the bytes as received, so the caller keeps the
 * encoded form.
 */
#include "korvel/transport/tuic/types/types.h"

#include <cstring>

namespace korvel::tuic {

Result<uint8_t> BufferedReader::ReadByte() {
  if (pos_ >= b_.size()) return Fail(ErrEOF());
  return b_[pos_++];
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  // Asking for nothing succeeds even at the end of the buffer.
  if (out.empty()) return {};
  if (Remaining() < out.size()) {
    // With nothing left the error is a plain EOF; with 3 bytes left of 4 wanted it is an
    // unexpected EOF. The rest is consumed either way, so a later read finds the end.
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
  // Big-endian: the bytes 0x12 0x34 give 0x1234.
  return uint16_t(b[0] << 8 | b[1]);
}

Result<uint32_t> BufferedReader::ReadUint32() {
  uint8_t b[4];
  if (auto e = ReadFull(b)) return Fail(e);
  // The casts come before the shifts because a byte is promoted to signed int, where 0x80 << 24
  // would not fit.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace korvel::tuic

namespace korvel::tuic {

// The base gets a copy of s before stream_ takes it by move; bases are initialised before members.
quicStreamConn::quicStreamConn(quic::StreamPtr s, HostPort lAddr, HostPort rAddr, std::function<void()> closeDeferFn)
    : ForwardConn(s), stream_(std::move(s)), lAddr_(std::move(lAddr)), rAddr_(std::move(rAddr)),
      closeDeferFn_(std::move(closeDeferFn)) {}

// Dropping the last reference closes the stream; after an explicit Close this does nothing more.
quicStreamConn::~quicStreamConn() { Close(); }

net::Task<Result<size_t>> quicStreamConn::Write(std::span<const std::byte> b) {
  // The stream serialises its writers; the close below only has to make a blocked one return.
  co_return co_await stream_->Write(b);
}

Error quicStreamConn::Close() {
  // Runs once even with concurrent callers: the others wait here, then return the same closeErr_.
  // closeDeferFn_ must therefore not call Close on this object, as call_once cannot be re-entered.
  std::call_once(closeOnce_, [this] {
    // A deadline of now makes a blocked Write return; it is set before the write side is closed.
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

namespace {

// A received unidirectional stream; closing it tells the peer to stop sending.
class uniRecvStream final : public net::ForwardConn {
 public:
  explicit uniRecvStream(quic::StreamPtr s) : ForwardConn(s), stream_(std::move(s)) {}
  Error Close() override {
    stream_->CancelRead(0);
    return stream_->Close();
  }

 private:
  quic::StreamPtr stream_;
};

// Forwards to the QUIC connection and converts its streams to net::ConnPtr. A failed accept or
// open passes its error on unchanged.
class quicSession final : public QuicSession {
 public:
  explicit quicSession(quic::QuicConnPtr c) : c_(std::move(c)) {}
  Error CloseWithError(uint64_t code, std::string reason) override { return c_->CloseWithError(code, std::move(reason)); }
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                           size_t len) const override {
    return c_->ExportKeyingMaterial(label, context, len);
  }
  Error SendDatagram(std::span<const uint8_t> data) override { return c_->SendDatagram(data); }
  size_t MaxDatagramPayload() const override { return c_->MaxDatagramPayload(); }
  Result<net::ConnPtr> OpenUniStream() override {
    auto s = c_->OpenUniStream();
    if (!s) return Fail(s.error());
    return net::ConnPtr(*s);
  }
  net::Task<Result<net::ConnPtr>> AcceptStream() override {
    auto s = co_await c_->AcceptStream();
    if (!s) co_return Fail(s.error());
    // No close hook is given, so closing an accepted stream affects that stream alone.
    co_return net::ConnPtr(NewQuicStreamConn(*s, c_->LocalAddr(), c_->RemoteAddr(), nullptr));
  }
  net::Task<Result<net::ConnPtr>> AcceptUniStream() override {
    auto s = co_await c_->AcceptUniStream();
    if (!s) co_return Fail(s.error());
    co_return net::ConnPtr(std::make_shared<uniRecvStream>(*s));
  }
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    co_return co_await c_->ReceiveDatagram();
  }
  net::Task<Error> HandshakeDone() override { co_return co_await c_->HandshakeDone(); }
  net::Task<Error> Done() override { co_return co_await c_->Done(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  quic::QuicConnPtr c_;
};

}  // namespace

QuicSessionPtr NewQuicSession(quic::QuicConnPtr conn) { return std::make_shared<quicSession>(std::move(conn)); }

UDPSource AssociationSource(const std::string& connUUID, uint64_t assocID, HostPort peer) {
  // The connection's id is part of the key, so association 7 on two connections gives two
  // different sources.
  return {"tuic", "tuic-" + connUUID + "-" + std::to_string(assocID), std::move(peer)};
}

// One shared object, created on first use; PoolClient tests for it with Is to decide on a retry
// with a new client.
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
  // The span is taken after the resize, which may move the storage. On failure out keeps its new
  // length, so its tail is not valid data.
  out.resize(at + n);
  co_return co_await net::ReadFull(c, std::span<uint8_t>(out.data() + at, n));
}

// Reads a type byte, the address it calls for and two closing bytes. A name of 11 bytes takes 1 +
// 1 + 11 + 2 = 15 bytes in all.
net::Task<Error> readAddressBytes(net::Conn& c, std::vector<uint8_t>& out, bool withNone) {
  if (auto e = co_await readAppend(c, out, 1)) co_return e;
  switch (out.back()) {
    case 0x00: {
      if (auto e = co_await readAppend(c, out, 1)) co_return e;
      // The length byte just read is the last in out; it is passed by value, so the resize inside
      // does not disturb it.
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
      // With withNone, 0xFF is the whole address and the two closing bytes are not read; waiting
      // for them could block or swallow what follows.
      if (withNone) co_return Error();
      break;
    default: break;
  }
  co_return co_await readAppend(c, out, 2);
}

}  // namespace korvel::tuic
