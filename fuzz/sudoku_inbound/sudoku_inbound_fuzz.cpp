// The input is what a client sends a legacy-mask Sudoku listener with a fixed key and a fallback set; the kernel
// behind it is a stand-in that reads what it is handed until the end. Checks: every connection is served to its
// end, and a connection handed to the fallback delivers there exactly the bytes the client sent, in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/listener/sudoku/sudoku.h"

namespace {
using namespace korvel;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);

constexpr uint16_t kFallbackPort = 9;

struct fallbackSeen {
  std::mutex mu;
  int started = 0, ended = 0;
  std::string bytes;
};
fallbackSeen& seen() {
  static fallbackSeen s;
  return s;
}

class sinkTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    const bool fallback = m->DstPort == kFallbackPort;
    if (fallback) {
      std::lock_guard lk(seen().mu);
      ++seen().started;
    }
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      if (fallback) {
        std::lock_guard lk(seen().mu);
        seen().bytes.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
    }
    conn->Close();
    if (fallback) {
      std::lock_guard lk(seen().mu);
      ++seen().ended;
    }
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

listener::sudoku::ListenerPtr& server() {
  static listener::sudoku::ListenerPtr l;
  return l;
}

}  // namespace

// Tables take seconds to build in the sanitizer build: built before the first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto tunnel = std::make_shared<sinkTunnel>();
  listener::inner::New(tunnel);
  listener::config::SudokuServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Key = "fuzz-key";
  cfg.HandshakeTimeoutSecond = 1;
  cfg.Fallback = "127.0.0.1:" + std::to_string(kFallbackPort);
  auto l = listener::sudoku::New(cfg, tunnel);
  if (!l) std::abort();
  server() = *l;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lk(seen().mu);
    seen().started = seen().ended = 0;
    seen().bytes.clear();
  }
  auto c = std::make_shared<sudoku::readOnlyConn>(sudoku::Bytes(data, data + size));
  auto l = server();
  boost::asio::co_spawn(runtime::Strand(), l->handleConn(c, {}), boost::asio::use_future).get();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(seen().mu);
      if (seen().started == seen().ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lk(seen().mu);
  if (seen().started > 0 && seen().bytes != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
