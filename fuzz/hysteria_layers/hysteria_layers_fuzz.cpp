// Any datagram through the XPlus reader (its output sized by the first byte) and through the WeChat-video socket
// with XPlus inside: no read goes past its buffers, a datagram of 16 bytes or fewer is dropped, and what opens
// seals and opens again to the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <vector>

#include "korvel/transport/hysteria/conns/wechat/obfs.h"
#include "korvel/transport/hysteria/obfs/obfs.h"

using namespace korvel;
using namespace korvel::hysteria;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Hands out one datagram, then fails.
class oneDatagram final : public net::PacketConn {
 public:
  explicit oneDatagram(std::vector<uint8_t> d) : d_(std::move(d)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    if (done_ || d_.size() > buf.size()) co_return Fail(ErrNetClosing());
    done_ = true;
    std::memcpy(buf.data(), d_.data(), d_.size());
    co_return std::make_pair(d_.size(), HostPort(IP::V4(127, 0, 0, 1), 1));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::vector<uint8_t> d_;
  bool done_ = false;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 70000) return 0;
  auto x = std::make_shared<obfs::XPlusObfuscator>(std::vector<uint8_t>{'k', 'e', 'y'});
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> out(data[0] * 8);
  size_t n = x->Deobfuscate(in, out);
  if (in.size() <= 16) check(n == 0);
  if (n > 0) {
    check(n == in.size() - 16 && n <= out.size());
    std::vector<uint8_t> sealed(n + 16), back(n);
    check(x->Obfuscate(std::span(out).first(n), sealed) == n + 16);
    check(x->Deobfuscate(sealed, back) == n && std::equal(back.begin(), back.end(), out.begin()));
  }
  boost::asio::io_context io;
  auto w = std::make_shared<wechat::ObfsWeChatUDPConn>(
      std::make_shared<oneDatagram>(std::vector<uint8_t>(data, data + size)), x, 0);
  bool ran = false;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<wechat::ObfsWeChatUDPConn> w, size_t size, bool& ran) -> net::Task<void> {
        std::vector<std::byte> buf(65535);
        auto r = co_await w->ReadFrom(buf);
        // A short datagram reads as nothing; a long one opens, or is skipped and the next read fails.
        if (size <= 13) check(r && r->first == 0);
        else if (r) check(r->first == size - 13 - 16);
        ran = true;
      }(w, size, ran),
      boost::asio::detached);
  io.run();
  check(ran);
  return 0;
}
