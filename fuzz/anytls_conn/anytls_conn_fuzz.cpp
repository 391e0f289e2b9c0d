// Byte 0: bit 0 puts the digest of the known password in front of the rest; byte 1 sets the size of each read
// (1 to 97 bytes), so that the authentication packet arrives split in every way. The rest is what a client sends
// after TLS. A stand-in tunnel takes every stream and packet: each carries the AnyTLS type and the user the digest
// named. Once HandleConn has returned and the stream tasks have ended, nothing holds the connection any more (a
// stream left in a closed session's map would keep it, and the session, for good).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/listener/anytls/anytls.h"
#include "korvel/transport/anytls/client.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
namespace la = korvel::listener::anytls;
using fuzzsupport::check;

// The client's bytes as a stream, a few at a time; writes are dropped.
class scriptedConn final : public fuzzsupport::ScriptedConn {
 public:
  scriptedConn(std::string in, size_t piece) : ScriptedConn(std::move(in), piece, false) {}
};

// Reads every stream to its end; every packet is dropped once, as the real tunnel does.
class standInTunnel final : public fuzzsupport::StandInTunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    check(m->Type == constant::Type::ANYTLS && m->InUser == "u");
    std::byte b[256];
    for (;;) {
      auto r = co_await conn->Read(b);
      if (!r) break;
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    check(m->NetWork == constant::NetWork::UDP && m->Type == constant::Type::ANYTLS && m->InUser == "u");
    p->Drop();
  }
};

struct server {
  la::ListenerPtr l;
  listener::sing::ListenerHandlerPtr h;
};

server makeServer() {
  auto tunnel = std::make_shared<standInTunnel>();
  listener::config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AllowInsecure = true;
  cfg.Users = {{"u", "pw"}};
  auto l = la::Listener::New(cfg, tunnel, {});
  check(l.has_value());
  listener::sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::ANYTLS;
  return {*l, listener::sing::NewListenerHandler(std::move(hc))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 17) return 0;
  static const server srv = makeServer();
  std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    auto d = anytls::PasswordSha256("pw");
    in.insert(0, reinterpret_cast<const char*>(d.data()), d.size());
  }
  auto conn = std::make_shared<scriptedConn>(std::move(in), 1 + data[1] % 97);
  std::weak_ptr<scriptedConn> weak = conn;
  boost::asio::co_spawn(runtime::Strand(), srv.l->HandleConn(std::move(conn), srv.h), boost::asio::use_future).get();
  // The stream tasks end once they see the closed session; ten seconds is far beyond any of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired()) {
    check(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
