// The input is what a client sends after TLS; the first byte picks a known user id and flow to put in front
// (bit 0: the request header's id is a configured user's, bit 1: that user has the Vision flow), so that the
// fuzzer reaches the commands. Whatever the server writes back starts with the 2-byte response header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/listener/vless/vless.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using fuzzsupport::run;
using scriptedConn = fuzzsupport::ScriptedConn;

// Answers every stream with one byte and every datagram with itself, then lets go.
class answeringTunnel final : public fuzzsupport::StandInTunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    check(m->Type == constant::Type::VLESS && !m->InUser.empty());
    const char b = 'r';
    co_await conn->Write(std::as_bytes(std::span(&b, 1)));
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    check(m->NetWork == constant::NetWork::UDP && p->Data().size() <= 65535);
    p->Drop();
  }
};

const char* kPlain = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kVision = "3b2c1f0a-7d4e-4f5a-9b6c-1d2e3f4a5b6c";

listener::vless::Service& service() {
  static listener::vless::Service* s = [] {
    listener::sing::ListenerConfig hc;
    hc.Tunnel = std::make_shared<answeringTunnel>();
    hc.Type = constant::Type::VLESS;
    auto* svc = new listener::vless::Service(listener::sing::NewListenerHandler(std::move(hc)));
    svc->UpdateUsers({"plain", "vision"}, {kPlain, kVision}, {"", "xtls-rprx-vision"});
    return svc;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    // Version 0 and a configured id; the rest (addons, command, destination, payload) is the fuzzer's.
    auto id = utils::UUIDMap((data[0] & 2) ? kVision : kPlain).bytes;
    in = std::string(1, '\0') + std::string(reinterpret_cast<const char*>(id.data()), id.size()) + in;
  }
  auto c = std::make_shared<scriptedConn>(in);
  run([](net::ConnPtr c) -> net::Task<int> {
    auto e = co_await service().NewConnection(Context::Background(), c, HostPort(IP::V4(127, 0, 0, 1), 2));
    if (e) c->Close();
    co_return 0;
  }(c));
  check(c->out.empty() || (c->out.size() >= 2 && c->out[0] == 0 && c->out[1] == 0));
  return 0;
}
