#include "korvel/transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <cstring>

#include "korvel/common/pool/pool.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::trojan {
namespace {

struct unlocker {
  net::packet::AsyncMutex& mu;
  ~unlocker() { mu.Unlock(); }
};

std::span<uint8_t> asU8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

void put(std::byte*& p, std::span<const uint8_t> b) {
  std::memcpy(p, b.data(), b.size());
  p += b.size();
}

// One frame of at most MaxPacketLength payload bytes in one write.
net::Task<Result<size_t>> writePacket(net::Conn& w, std::span<const uint8_t> addr, std::span<const std::byte> payload) {
  const size_t total = addr.size() + 4 + payload.size();
  auto block = pool::Get(static_cast<ptrdiff_t>(total));
  std::byte* p = block.data();
  put(p, addr);
  const uint8_t head[4] = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()), '\r', '\n'};
  put(p, head);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  auto wr = w.Write(std::span<const std::byte>(block.data(), total));
  auto r = co_await std::move(wr);
  pool::Put(std::move(block));
  co_return r;
}

const Error& errParseAddr() {
  static const Error* e = new Error("parse addr error");
  return *e;
}

const Error& errPacketInvalid() {
  static const Error* e = new Error("packet invalid");
  return *e;
}

}  // namespace

std::string Key(std::string_view password) {
  unsigned char d[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(KeyLength);
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

net::Task<Error> WriteHeader(net::Conn& w, std::string_view key, uint8_t command, std::span<const uint8_t> socksAddr) {
  const size_t total = key.size() + 2 + 1 + socksAddr.size() + 2;
  auto block = pool::Get(static_cast<ptrdiff_t>(total));
  std::byte* p = block.data();
  put(p, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  const uint8_t mid[3] = {'\r', '\n', command};
  put(p, mid);
  put(p, socksAddr);
  const uint8_t crlf[2] = {'\r', '\n'};
  put(p, crlf);
  auto wr = w.Write(std::span<const std::byte>(block.data(), total));
  auto r = co_await std::move(wr);
  pool::Put(std::move(block));
  co_return r ? Error() : r.error();
}

net::Task<std::pair<size_t, Error>> WritePacket(net::Conn& w, std::span<const uint8_t> socksAddr,
                                                std::span<const std::byte> payload) {
  size_t off = 0;
  do {
    auto piece = payload.subspan(off, std::min(MaxPacketLength, payload.size() - off));
    auto r = co_await writePacket(w, socksAddr, piece);
    if (!r) co_return std::pair{off, r.error()};
    off += piece.size();
  } while (off < payload.size());
  co_return std::pair{payload.size(), Error()};
}

net::Task<Result<PacketHead>> ReadPacket(net::Conn& r, std::span<std::byte> buf) {
  auto addr = co_await socks5::ReadAddr(r, asU8(buf));
  if (!addr) co_return Fail("read addr error");
  auto to = socks5::UDPAddr(*addr);
  if (!to) co_return Fail(errParseAddr());
  PacketHead h;
  h.addr = std::move(*to);
  if (co_await net::ReadFull(r, buf.first(2))) co_return Fail("read length error");
  const size_t length = static_cast<size_t>(buf[0]) << 8 | static_cast<size_t>(buf[1]);
  if (length > MaxPacketLength) co_return Fail(errPacketInvalid());
  if (co_await net::ReadFull(r, buf.first(2))) co_return Fail("read crlf error");
  const size_t n = std::min(length, buf.size());
  if (n > 0 && co_await net::ReadFull(r, buf.first(n))) co_return Fail("read packet error");
  h.n = n;
  h.remain = length - n;
  co_return h;
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  co_await mux_.Lock();
  unlocker u{mux_};
  if (remain_ > 0) {
    auto r = co_await conn_->Read(buf.first(std::min(remain_, buf.size())));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    HostPort from = rAddr_;
    if (remain_ == 0) rAddr_ = HostPort();
    co_return std::pair{*r, std::move(from)};
  }
  auto h = co_await ReadPacket(*conn_, buf);
  if (!h) co_return Fail(h.error());
  if (h->remain > 0) {
    remain_ = h->remain;
    rAddr_ = h->addr;
  }
  co_return std::pair{h->n, std::move(h->addr)};
}

net::Task<net::PacketRead> PacketConn::WaitReadFrom() {
  co_await mux_.Lock();
  unlocker u{mux_};
  net::PacketRead out;
  auto addr = co_await socks5::ReadAddr0(*conn_);
  if (!addr) {
    out.err = addr.error();
    co_return out;
  }
  auto from = socks5::UDPAddr(*addr);
  if (!from) {
    out.err = errParseAddr();
    co_return out;
  }
  out.addr = std::move(*from);
  auto block = pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize));
  auto b = block.Full();
  if (auto e = co_await net::ReadFull(*conn_, b.first(4))) {
    out.err = e;
    co_return out;
  }
  const size_t length = static_cast<size_t>(b[0]) << 8 | static_cast<size_t>(b[1]);
  if (length > MaxPacketLength) {
    out.err = errPacketInvalid();
    co_return out;
  }
  if (length == 0) co_return out;
  if (auto e = co_await net::ReadFull(*conn_, b.first(length))) {
    out.err = e;
    co_return out;
  }
  out.data = b.first(length);
  out.put = net::PutFunc::ForBlock(std::move(block));
  co_return out;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(socks5::ReplyError(socks5::ErrAddressNotSupported));
  auto [n, err] = co_await WritePacket(*conn_, *addr, buf);
  if (err) co_return Fail(err);
  co_return n;
}

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr conn) { return std::make_shared<PacketConn>(std::move(conn)); }

}  // namespace korvel::trojan
