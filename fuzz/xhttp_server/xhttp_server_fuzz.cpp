// Byte 0 picks the placements and the mode, the rest is what a client sends on one HTTP/1.1 connection to the
// XHTTP handler, whose connections read what they get and write it back. Checks: the exchange ends (the session
// timer and the request's end free every waiting case); every reply head the server writes is a status line of
// one of the codes the handler answers with.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads come from the input, writes are kept.
class memConn final : public net::Conn {
 public:
  explicit memConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    std::lock_guard lk(mu_);
    if (off_ == in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    std::lock_guard lk(mu_);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return Error(); }
  Error SetWriteDeadline(net::Deadline) override { return Error(); }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out;
  }

 private:
  std::mutex mu_;
  std::string in_;
  size_t off_ = 0;
  std::string out;
};

net::Task<void> echo(net::ConnPtr c) {
  std::byte b[4096];
  for (int i = 0; i < 64; ++i) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
  c->Close();
}

xhttp::Config configFor(uint8_t sel) {
  static const char* places[] = {"path", "query", "cookie", "header"};
  static const char* data[] = {"body", "auto", "header", "cookie"};
  static const char* modes[] = {"", "packet-up", "stream-up", "stream-one"};
  xhttp::Config c;
  c.Path = "/p";
  c.SessionPlacement = places[sel & 3];
  c.SeqPlacement = places[(sel >> 2) & 3];
  c.UplinkDataPlacement = data[(sel >> 4) & 3];
  c.UplinkDataKey = "x-d";
  c.Mode = modes[(sel >> 6) & 3];
  c.XPaddingBytes = "1-1000";
  c.ScMaxEachPostBytes = "4096";
  c.ScMaxBufferedPosts = "4";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  xhttp::ServerOptions opt;
  opt.SessionTimeout = std::chrono::milliseconds(5);
  opt.MaxUnconnectedSessions = 8;
  auto h = xhttp::NewServerHandler(configFor(data[0]), echo, nullptr, opt);
  check(static_cast<bool>(h));
  auto conn = std::make_shared<memConn>(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  boost::asio::co_spawn(runtime::Strand(), http::ServeConn(conn, *h), boost::asio::use_future).get();
  const std::string out = conn->Out();
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    const std::string code = out.substr(at + 9, 3);
    check(code == "100" || code == "200" || code == "400" || code == "404" || code == "409" || code == "413" ||
          code == "500" || code == "501" || code == "503");
  }
  return 0;
}
