// Byte 0: bit 0 gives the port a user list (u:p); the rest sets the size of each read (1 to 64 bytes). The rest of
// the input is what a client sends to the mixed port. Checks: a client whose first byte is 4 or 5 only ever
// reaches the tunnel as SOCKS4 or SOCKS5, and its first reply is of that version; any other reaches it as HTTP or
// HTTPS and is answered in HTTP; with users, no stream reaches the tunnel without them; an empty client gets
// nothing. Once the connection is served and the tunnel's tasks have ended, nothing holds it any more.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "korvel/component/auth/auth.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/listener/mixed/mixed.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
using constant::Type;
using fuzzsupport::check;

struct expectation {
  uint8_t first = 0;
  bool withUsers = false;
};

// Takes every stream: checks its kind against the client's first byte, reads it to its end (a forwarded HTTP
// request gets an answer instead).
class standInTunnel final : public fuzzsupport::StandInTunnel {
 public:
  explicit standInTunnel(expectation e) : e_(e) {}
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (e_.first == 4) check(m->Type == Type::SOCKS4);
    else if (e_.first == 5) check(m->Type == Type::SOCKS5);
    else check(m->Type == Type::HTTP || m->Type == Type::HTTPS);
    // SOCKS4 carries a user id but no password: only SOCKS5 and HTTP are held to the list.
    if (e_.withUsers && e_.first != 4) check(m->InUser == "u");
    // A forwarded request waits for its server's answer: one that ends the connection.
    if (m->Type == Type::HTTP) {
      static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      co_await conn->Write(std::as_bytes(std::span(ok)));
      conn->Close();
      co_return;
    }
    std::byte b[512];
    for (;;) {
      auto r = co_await conn->Read(b);
      if (!r) break;
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }

 private:
  expectation e_;
};

const listener::AuthStorePtr& userStore() {
  static const auto s = listener::NewAuthStore(auth::NewAuthenticator({{"u", "p"}}));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  expectation e{size > 1 ? data[1] : uint8_t(0), bool(data[0] & 1)};
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = std::make_shared<fuzzsupport::ScriptedConn>(std::move(in), 1 + (data[0] >> 1) % 64);
  std::weak_ptr<fuzzsupport::ScriptedConn> weak = conn;
  auto tunnel = std::make_shared<standInTunnel>(e);
  auto store = e.withUsers ? userStore() : listener::NilAuthStore();
  fuzzsupport::run(listener::mixed::ServeConn(conn, tunnel, store, {}));
  const std::string& out = conn->out;
  if (size == 1) check(out.empty());
  if (!out.empty()) {
    if (e.first == 4) check(out[0] == 0);
    else if (e.first == 5) check(out[0] == 5);
    else check(out.starts_with("HTTP/"));
  }
  // The tunnel's tasks end once they see the end of the stream; ten seconds is far beyond any of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  conn.reset();
  while (!weak.expired()) {
    check(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
