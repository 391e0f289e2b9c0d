// A client's bytes served by the controller's router over a connection that hands them over in pieces (the
// first byte sets the piece size). Routes that end the process, change the configuration or tick once a second
// are left out. Checks: every answer begins with a status line, and a request without the secret never
// reaches a route behind it.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/route/route.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

class fakeConn final : public net::Conn {
 public:
  fakeConn(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), piece_, in_.size() - off_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (out_.size() > (1 << 20)) co_return Fail(ErrClosedPipe());
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 9090); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 40000); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  const std::string& Out() const { return out_; }

 private:
  std::string in_;
  size_t piece_;
  size_t off_ = 0;
  std::string out_;
};

http::Handler build(bool secret) {
  std::string home = "/tmp/fuzz-route-" + std::to_string(::getpid());
  std::filesystem::create_directories(home + "/ui/sub");
  std::ofstream(home + "/ui/index.html") << "<html></html>";
  std::ofstream(home + "/outside.txt") << "secret";
  constant::SetHomeDir(home);
  hub::route::SetUIPath("ui");
  hub::route::RouterOptions o;
  o.Secret = secret ? "s" : "";
  o.DohServer = "/dns-query";
  o.LoopbackOnly = true;
  return hub::route::NewRouter(o);
}

// With the secret, or without one (then only loopback Host headers pass).
const http::Handler& router(bool secret) {
  static const http::Handler withSecret = build(true), without = build(false);
  return secret ? withSecret : without;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const char* skip : {"restart", "upgrade", "configs", "traffic", "memory", "logs", "delay", "healthcheck"})
    if (in.find(skip) != std::string::npos) return 0;
  const bool secret = data[0] & 0x80;
  auto c = std::make_shared<fakeConn>(in, 1 + data[0] % 64);
  boost::asio::co_spawn(runtime::Strand(), http::ServeConn(c, router(secret)), boost::asio::use_future).get();
  const auto& out = c->Out();
  // A cleartext HTTP/2 preface is answered in frames.
  if (!out.empty() && !in.starts_with("PRI ")) check(out.starts_with("HTTP/1.1 "));
  if (secret && in.find("Bearer s") == std::string::npos && in.find("token=s") == std::string::npos && !out.empty() &&
      in.find("/ui") == std::string::npos && in.find("/dns-query") == std::string::npos &&
      in.find("OPTIONS") == std::string::npos)
    check(out.find("\"hello\"") == std::string::npos && out.find("\"kalvo\"") == std::string::npos);
  return 0;
}
