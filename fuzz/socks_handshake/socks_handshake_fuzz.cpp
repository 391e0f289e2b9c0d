// The first byte picks the code under test, the rest is what a client sends:
// 0 and 1: the SOCKS5 server handshake without and with users; a success names a well-formed destination and a
// CONNECT or UDP ASSOCIATE, and no reply ever carries a failure code. 2: the SOCKS4 server handshake; a success
// was granted (90) and ends in ":port". 3: ReadAddr and ReadAddr0 agree. 4: a datagram that decodes encodes
// back to itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "korvel/common/base/runtime.h"
#include "korvel/component/auth/auth.h"
#include "korvel/transport/socks4/socks4.h"
#include "korvel/transport/socks5/socks5.h"

namespace {
using namespace korvel;

// OpenSSL's state is made here, on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);
const std::shared_ptr<const auth::Authenticator>& users() {
  static const auto a = auth::NewAuthenticator({{"u", "p"}});
  return a;
}

// The client's bytes as a stream, a few at a time; writes are kept.
class scriptedConn final : public net::Conn {
 public:
  explicit scriptedConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, size_t(7)});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 1080); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 40000); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  std::vector<std::string> writes;

 private:
  std::string in_;
  size_t off_ = 0;
};

template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

net::Task<void> socks5Server(std::string in, bool withUsers) {
  scriptedConn c(std::move(in));
  auto r = co_await socks5::ServerHandshake(c, withUsers ? users() : nullptr);
  for (const auto& w : c.writes) {
    // Method choices and sub-negotiation statuses are two bytes; a request reply always reports success.
    if (w.size() > 2 && (w[0] != 5 || w[1] != 0)) std::abort();
  }
  if (!r) co_return;
  if (r->Command != socks5::CmdConnect && r->Command != socks5::CmdUDPAssociate) std::abort();
  if (!socks5::ToHostPort(r->Target) && r->Target.at(0) != socks5::AtypDomainName) std::abort();
  if (withUsers && r->User != "u") std::abort();
}

net::Task<void> socks4Server(std::string in) {
  scriptedConn c(std::move(in));
  auto r = co_await socks4::ServerHandshake(c, nullptr);
  if (!r) co_return;
  if (c.writes.size() != 1 || c.writes[0].size() != 8 || c.writes[0][1] != 90) std::abort();
  // The host is taken byte for byte (brackets included), so only the port part has a fixed form.
  auto colon = r->Addr.rfind(':');
  if (colon == std::string::npos || r->Addr.substr(colon + 1).find_first_not_of("0123456789") != std::string::npos)
    std::abort();
  if (r->User.size() > socks4::MaxFieldLen) std::abort();
}

net::Task<void> readAddr(std::string in) {
  scriptedConn a(in), b(in);
  std::vector<uint8_t> buf(socks5::MaxAddrLen);
  auto x = co_await socks5::ReadAddr(a, buf);
  auto y = co_await socks5::ReadAddr0(b);
  if (x.has_value() != y.has_value()) std::abort();
  if (x && !std::equal(x->begin(), x->end(), y->begin(), y->end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)users();
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: run(socks5Server(in, false)); break;
    case 1: run(socks5Server(in, true)); break;
    case 2: run(socks4Server(in)); break;
    case 3: run(readAddr(in)); break;
    default: {
      std::vector<uint8_t> d(in.begin(), in.end());
      auto r = socks5::DecodeUDPPacket(d);
      if (!r) break;
      auto back = socks5::EncodeUDPPacket(r->Target, r->Payload);
      if (!back || *back != d) std::abort();
      break;
    }
  }
  return 0;
}
