#include "korvel/transport/hysteria/conns/udp/obfs.h"

namespace korvel::hysteria::udp {

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), readBuf_(65535), writeBuf_(65535) {}

net::Task<Result<std::pair<size_t, HostPort>>> ObfsUDPConn::ReadFrom(std::span<std::byte> buf) {
  if (!readMutex_.TryLock()) co_await readMutex_.Lock();  // uncontended: no round through the executor
  Result<std::pair<size_t, HostPort>> out = std::make_pair(size_t(0), HostPort());
  for (;;) {
    auto r = co_await orig_->ReadFrom(std::as_writable_bytes(std::span(readBuf_)));
    // Errors and empty datagrams go to the caller as they are.
    if (!r || r->first < 1) {
      out = std::move(r);
      break;
    }
    size_t n = obfs_->Deobfuscate(std::span(readBuf_).first(r->first),
                                  std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (n > 0) {
      out = std::make_pair(n, r->second);
      break;
    }
  }
  readMutex_.Unlock();
  co_return out;
}

net::Task<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  if (!writeMutex_.TryLock()) co_await writeMutex_.Lock();
  size_t n = obfs_->Obfuscate(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), writeBuf_);
  auto w = co_await orig_->WriteTo(std::as_bytes(std::span(writeBuf_).first(n)), to);
  // Released before the result is checked, so a failed write unlocks too.
  writeMutex_.Unlock();
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

}  // namespace korvel::hysteria::udp
