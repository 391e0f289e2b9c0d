// Byte 0 picks the destination (sing-mux, Mux.Cool, UDP over TCP v1 or v2, or a plain host), byte 1 the size of
// each read (1 to 97 bytes); the rest is what the client sends on that stream. A stand-in tunnel takes the streams
// and datagrams the handler makes of it and answers each datagram once. Checks: no special destination ever
// reaches the tunnel, every stream and datagram carries the listener's type and network; once the stream is
// served and the tunnel's tasks have ended, nothing holds the connection any more.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/socks5/socks5.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using constant::Type;
using fuzzsupport::check;

net::Task<void> answer(constant::UDPPacketPtr p) {
  std::vector<std::byte> reply(p->Data().begin(), p->Data().end());
  co_await p->WriteBack(reply, HostPort(IP::V4(192, 0, 2, 1), 53));
  p->Drop();
}

class standInTunnel final : public fuzzsupport::StandInTunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    check(m->Type == Type::SHADOWSOCKS && m->NetWork == constant::NetWork::TCP);
    check(!constant::IsSpecialFqdn(m->Host));
    std::byte b[512];
    for (;;) {
      auto r = co_await conn->Read(b);
      if (!r) break;
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    check(m->Type == Type::SHADOWSOCKS && m->NetWork == constant::NetWork::UDP);
    check(!constant::IsSpecialFqdn(m->Host));
    runtime::Spawn(answer(std::move(p)));
  }
};

const listener::sing::ListenerHandlerPtr& handler() {
  static const auto h = [] {
    listener::sing::ListenerConfig c;
    c.Tunnel = std::make_shared<standInTunnel>();
    c.Type = Type::SHADOWSOCKS;
    return listener::sing::NewListenerHandler(std::move(c));
  }();
  return h;
}

socks5::Addr destination(uint8_t pick) {
  std::string host;
  switch (pick % 5) {
    case 0: host = std::string(constant::MuxFqdn); break;
    case 1: host = std::string(constant::MuxCoolFqdn); break;
    case 2: host = std::string(constant::UOTFqdn); break;
    case 3: host = std::string(constant::UOTV2Fqdn); break;
    default: host = "example.com"; break;
  }
  auto a = socks5::ParseAddr(host + ":443");
  check(a.has_value());
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const auto target = destination(data[0]);
  std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto conn = std::make_shared<fuzzsupport::ScriptedConn>(std::move(in), 1 + data[1] % 97);
  std::weak_ptr<fuzzsupport::ScriptedConn> weak = conn;
  fuzzsupport::run(handler()->HandleSocket(target, std::move(conn), {}));
  // The streams and answers end once they see the end of the connection; ten seconds is far beyond any of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired()) {
    check(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
