// Byte 0 picks the method (aes-128-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-chacha20-poly1305, rc4-md5 of the
// kernel's own suite) and, by bit 2, a datagram instead of a stream; byte 1 sets the size of each read of the
// stream (1 to 64). The rest is what the client sends. A stream whose request opens is read to its end; a
// datagram's payload lies inside the buffer it was read into.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/engine/engine.h"

using namespace korvel;
using fuzzsupport::check;
namespace engine = korvel::shadowsocks::engine;

namespace {

// One datagram, then the socket is closed.
class scriptedPacketConn final : public net::PacketConn {
 public:
  explicit scriptedPacketConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    if (done_ || in_.size() > buf.size()) co_return Fail(ErrNetClosing());
    done_ = true;
    std::memcpy(buf.data(), in_.data(), in_.size());
    co_return std::make_pair(in_.size(), HostPort(IP::V4(127, 0, 0, 1), 2));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 1); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string in_;
  bool done_ = false;
};

const engine::ServerMethodPtr& method(int i) {
  static const engine::ServerMethodPtr methods[] = {
      *engine::NewServerMethod("aes-128-gcm", "fuzz pass", nullptr),
      *engine::NewServerMethod("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", nullptr),
      *engine::NewServerMethod("2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                               nullptr),
      engine::NewClassicServerMethod(*shadowsocks::core::PickCipher("rc4-md5", {}, "fuzz pass")),
  };
  return methods[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const auto& m = method(data[0] % 4);
  std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 4) {
    auto pc = m->PacketConn(std::make_shared<scriptedPacketConn>(std::move(in)));
    fuzzsupport::run([](engine::ServerPacketConnPtr pc) -> net::Task<int> {
      std::vector<std::byte> buf(16384 + 64);
      auto d = co_await pc->ReadPacket(buf);
      if (d) check(d->Payload.data() >= buf.data() && d->Payload.data() + d->Payload.size() <= buf.data() + buf.size());
      co_return 0;
    }(pc));
    return 0;
  }
  auto raw = std::make_shared<fuzzsupport::ScriptedConn>(std::move(in), 1 + data[1] % 64, false);
  fuzzsupport::run([](engine::ServerMethodPtr m, net::ConnPtr raw) -> net::Task<int> {
    auto req = co_await m->Accept(raw);
    if (!req) co_return 0;
    check(req->second.IsValid());
    std::vector<std::byte> b(4096);
    for (;;) {
      auto r = co_await req->first->Read(b);
      if (!r) break;
    }
    co_return 0;
  }(m, raw));
  return 0;
}
