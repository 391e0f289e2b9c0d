/*
 * Carries UDP packets over one reliable stream by framing each with its address, port and length.
 * Reads and writes have separate locks, so one of each can run at once while packets of the same
 * direction never interleave. ReadFrom and WaitReadFrom share readPacket and differ in who ends up
 * owning the buffer. A failure in the middle of a frame loses the packet boundaries, so stream
 * errors close the whole association.
 */
#include <cstring>

#include "korvel/transport/harvelin/client.h"
#include "korvel/transport/harvelin/secure/conn.h"

namespace korvel::harvelin {
namespace {

struct unlocker {
  net::packet::AsyncMutex& mu;
  ~unlocker() { mu.Unlock(); }
};

// Pairs with the new[] in readPacket; the size argument is not needed.
void freePacket(void* p, size_t) { delete[] static_cast<std::byte*>(p); }

}  // namespace

const Error& ErrUDPPayloadTooLarge() {
  static const Error* e = new Error("naive: UDP payload exceeds 65535 bytes");
  return *e;
}

const Error& ErrShortBuffer() {
  static const Error* e = new Error("short buffer");
  return *e;
}

PacketConn::PacketConn(net::ConnPtr conn, HostPort initial) : conn_(std::move(conn)), initial_(std::move(initial)) {}

PacketConn::~PacketConn() { Close(); }

Error PacketConn::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    closeErr_ = conn_->Close();
  });
  return closeErr_;
}

// Returns a packet whose buffer the caller must free.
net::Task<Result<PacketConn::packet>> PacketConn::readPacket() {
  co_await readMu_.Lock();
  unlocker u{readMu_};
  if (closed_.load()) co_return Fail(ErrNetClosing());
  auto fail = [this](Error e) {
    Close();
    return Fail(std::move(e));
  };
  uint8_t head[2];
  if (auto e = co_await secure::readFull(*conn_, std::span(head, 1))) co_return fail(e);
  uint8_t nameLen = 0;
  // Only type 0x02 has a length byte of its own, so just one byte is read before the type is
  // known.
  if (head[0] == 0x02) {
    if (auto e = co_await secure::readFull(*conn_, std::span(head + 1, 1))) co_return fail(e);
    nameLen = head[1];
  }
  size_t alen = packetAddrLen(head[0], nameLen);
  if (alen == 0 && head[0] != 0x02) co_return fail(Error("naive: invalid UDP packet address"));
  uint8_t rest[255 + 4];
  if (auto e = co_await secure::readFull(*conn_, std::span(rest, alen + 4))) co_return fail(e);
  // Port and length are big-endian: bytes 01 BB give port 443, and 01 00 give a payload of 256.
  // Two bytes cap n at 65535, which the buffer below can hold.
  uint16_t port = static_cast<uint16_t>(rest[alen] << 8 | rest[alen + 1]);
  size_t n = static_cast<size_t>(rest[alen + 2]) << 8 | rest[alen + 3];
  auto from = parsePacketAddr(head[0], std::span(rest, alen), port);
  if (!from) co_return fail(from.error());
  packet p;
  p.buf = new std::byte[MaxUDPPayload];
  p.n = n;
  p.from = std::move(*from);
  if (auto e = co_await secure::readFull(*conn_, std::span(reinterpret_cast<uint8_t*>(p.buf), n))) {
    delete[] p.buf;
    co_return fail(e);
  }
  co_return p;
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await readPacket();
  if (!p) co_return Fail(p.error());
  std::unique_ptr<std::byte[]> owned(p->buf);
  // A payload larger than buf is not truncated; it ends the association.
  if (buf.size() < p->n) {
    Close();
    co_return Fail(ErrShortBuffer());
  }
  std::memcpy(buf.data(), owned.get(), p->n);
  co_return std::make_pair(p->n, p->from);
}

net::Task<net::PacketRead> PacketConn::WaitReadFrom() {
  net::PacketRead r;
  auto p = co_await readPacket();
  if (!p) {
    r.err = p.error();
    co_return r;
  }
  r.data = std::span(p->buf, p->n);
  // Hands the buffer over without a copy; it is released through put.
  r.put = net::PutFunc(&freePacket, p->buf, MaxUDPPayload);
  r.addr = p->from;
  co_return r;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  // Bad arguments are refused before anything is written, so the association stays usable.
  if (buf.size() > MaxUDPPayload) co_return Fail(ErrUDPPayloadTooLarge());
  if (!to.IsIP() && !isDomainName(to.Fqdn())) co_return Fail(ErrInvalidUDPDestination());
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  // Checked after the lock, as Close may have run during the wait.
  if (closed_.load()) co_return Fail(ErrNetClosing());
  wbuf_.clear();
  // The header and first packet go out from the same buffer. headerSent_ is set only after
  // success, and a failed write closes the connection, so the header is never sent twice.
  if (!headerSent_) appendUOTHeader(initial_, wbuf_);
  appendPacket(to, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), wbuf_);
  auto w = co_await secure::writeAll(*conn_, wbuf_);
  if (w) {
    Close();
    co_return Fail(w);
  }
  headerSent_ = true;
  co_return buf.size();
}

}  // namespace korvel::harvelin
