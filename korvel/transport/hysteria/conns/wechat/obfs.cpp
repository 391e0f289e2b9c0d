#include "korvel/transport/hysteria/conns/wechat/obfs.h"

#include <openssl/rand.h>

#include "korvel/log/log.h"

namespace korvel::hysteria::wechat {

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), readBuf_(65535), writeBuf_(65535), sn_(sn) {}

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  // The mask keeps the low 16 bits as the start; the counter itself is 32 bits wide.
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs), r & 0xFFFF);
}

net::Task<Result<std::pair<size_t, HostPort>>> ObfsWeChatUDPConn::ReadFrom(std::span<std::byte> buf) {
  if (!readMutex_.TryLock()) co_await readMutex_.Lock();  // uncontended: no round through the executor
  Result<std::pair<size_t, HostPort>> out = std::make_pair(size_t(0), HostPort());
  for (;;) {
    auto r = co_await orig_->ReadFrom(std::as_writable_bytes(std::span(readBuf_)));
    if (!r) {
      out = std::move(r);
      break;
    }
    if (r->first <= kHeaderLen) {
      out = std::make_pair(size_t(0), r->second);
      break;
    }
    size_t n = obfs_->Deobfuscate(std::span(readBuf_).subspan(kHeaderLen, r->first - kHeaderLen),
                                  std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    // A count of 0 means nothing usable came out, so the next datagram is read.
    if (n > 0) {
      out = std::make_pair(n, r->second);
      break;
    }
  }
  readMutex_.Unlock();
  co_return out;
}

net::Task<Result<size_t>> ObfsWeChatUDPConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  if (!writeMutex_.TryLock()) co_await writeMutex_.Lock();
  uint8_t* h = writeBuf_.data();
  // Taken under writeMutex_, so datagrams are handed to the socket in number order. A failed write
  // still uses up its number.
  const uint32_t sn = sn_++;
  h[0] = 0xA1;
  h[1] = 0x08;
  // High byte first: 0x00012345 goes out as 00 01 23 45.
  h[2] = uint8_t(sn >> 24), h[3] = uint8_t(sn >> 16), h[4] = uint8_t(sn >> 8), h[5] = uint8_t(sn);
  h[6] = 0x00, h[7] = 0x10, h[8] = 0x11, h[9] = 0x18, h[10] = 0x30, h[11] = 0x22, h[12] = 0x30;
  // The output starts after the header, which leaves 65522 of the buffer's 65535 bytes.
  size_t n = obfs_->Obfuscate(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()),
                              std::span(writeBuf_).subspan(kHeaderLen));
  auto w = co_await orig_->WriteTo(std::as_bytes(std::span(writeBuf_).first(kHeaderLen + n)), to);
  writeMutex_.Unlock();
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace korvel::hysteria::wechat
