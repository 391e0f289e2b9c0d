// The first byte picks the code under test, the rest is what a client sends:
// 0: a client stream of the server (key, request, then a TCP hand-off, a UDP association or a multiplexed
// connection whose sub-streams carry requests of their own), recorded by a tunnel that keeps what it gets.
// 1: the same under the Shadowsocks layer ("AES-128-GCM"), the bytes encrypted by the fuzzer's own client.
// 2: ReadPacket with a buffer of the second byte's size (0 to 510); what it reports fits the buffer and the frame.
// 3: WaitReadFrom until it fails; every datagram at most 8192 bytes, each released.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/listener/trojan/trojan.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/trojan/trojan.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using fuzzsupport::run;
using scriptedConn = fuzzsupport::ScriptedConn;

// Keeps nothing but counts; every packet is dropped once, as the real tunnel does.
class recordingTunnel final : public fuzzsupport::StandInTunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    check(m->Type == constant::Type::TROJAN && m->InUser == "u");
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    check(m->NetWork == constant::NetWork::UDP && p->Data().size() <= trojan::MaxPacketLength);
    p->Drop();
  }
};

listener::trojan::ListenerPtr server(bool ss) {
  listener::config::TrojanServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AllowInsecure = true;
  cfg.Users = {{"u", "pw"}};
  if (ss) cfg.TrojanSSOption = {true, "AES-128-GCM", "ss"};
  auto l = listener::trojan::Listener::New(cfg, std::make_shared<recordingTunnel>());
  check(l.has_value());
  return *l;
}

// The fuzzer's bytes through the client side of the Shadowsocks layer.
std::string encrypted(const std::string& plain) {
  auto cipher = shadowsocks::core::PickCipher("AES-128-GCM", {}, "ss");
  check(cipher.has_value());
  auto sink = std::make_shared<scriptedConn>("");
  auto c = (*cipher)->StreamConn(sink);
  run([](net::ConnPtr c, std::string p) -> net::Task<int> {
    co_await c->Write(std::as_bytes(std::span(p.data(), p.size())));
    co_return 0;
  }(c, plain));
  return sink->out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const auto plain = server(false);
  static const auto layered = server(true);
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      const bool ss = data[0] % 4 == 1;
      // A known key in front lets the fuzzer reach the requests.
      std::string bytes = (in[0] & 1) ? trojan::Key("pw") + in.substr(1) : in.substr(1);
      if (ss) bytes = encrypted(bytes);
      auto c = std::make_shared<scriptedConn>(bytes);
      auto l = ss ? layered : plain;
      run([](listener::trojan::ListenerPtr l, net::ConnPtr c) -> net::Task<int> {
        inbound::Additions none;
        co_await l->HandleConn(c, std::move(none));
        co_return 0;
      }(l, c));
      break;
    }
    case 2: {
      const size_t n = static_cast<uint8_t>(in[0]) * 2;
      auto c = std::make_shared<scriptedConn>(in.substr(1));
      std::vector<std::byte> buf(n);
      auto r = run(trojan::ReadPacket(*c, buf));
      if (r) {
        check(n >= 259 && r->n <= n && r->n + r->remain <= trojan::MaxPacketLength && r->addr.IsIP());
      }
      break;
    }
    case 3: {
      auto pc = trojan::NewPacketConn(std::make_shared<scriptedConn>(in));
      for (;;) {
        auto r = run(pc->WaitReadFrom());
        if (r.err) {
          check(!r.put);
          break;
        }
        check(r.data.size() <= trojan::MaxPacketLength && r.addr.IsIP() && (r.data.empty() == !r.put));
        r.put();
      }
      break;
    }
  }
  return 0;
}
