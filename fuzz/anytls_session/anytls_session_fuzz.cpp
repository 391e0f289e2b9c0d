// The first byte picks the code under test, the rest is what the peer sends:
// 0: a server session, every stream it opens read to its end and reported open. 1: a client session with one
// open stream, read to its end. 2: a padding scheme text: every packet's sizes shape writes of several lengths
// into records that carry all the data and no padding frame over 65535 bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/anytls/padding/padding.h"
#include "korvel/transport/anytls/session/session.h"

namespace {
using namespace korvel;
namespace at = korvel::anytls;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

void check(bool ok) {
  if (!ok) std::abort();
}

// The peer's bytes as a stream, a few at a time; writes are dropped.
class scriptedConn final : public net::Conn {
 public:
  explicit scriptedConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(ErrNetClosing());
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, size_t(13)});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return b.size();
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 1); }
  HostPort RemoteAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 2); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string in_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

template <class T>
T run(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

net::Task<void> drain(at::session::StreamPtr st) {
  (void)co_await st->HandshakeSuccess();
  std::byte b[512];
  for (;;) {
    auto r = co_await st->Read(b);
    if (!r) break;
  }
  st->Close();
}

void serverSession(std::string in) {
  auto s = at::session::Session::NewServerSession(std::make_shared<scriptedConn>(std::move(in)),
                                                  std::make_shared<at::padding::Holder>(), &drain);
  run(s->Run());
  check(s->IsClosed());
}

void clientSession(std::string in) {
  auto s = at::session::Session::NewClientSession(std::make_shared<scriptedConn>(std::move(in)),
                                                  std::make_shared<at::padding::Holder>());
  run(s->Run());
  auto st = run(s->OpenStream(nullptr));
  if (st) {
    std::byte b[512];
    for (;;) {
      auto r = run((*st)->Read(b));
      if (!r) break;
    }
  }
  s->Close();
}

void scheme(std::string in) {
  auto f = at::padding::PaddingFactory::New(in);
  if (!f) return;
  const uint32_t packets = std::min<uint32_t>(f->Stop(), 12);
  for (uint32_t pkt = 0; pkt <= packets; ++pkt) {
    auto sizes = f->GenerateRecordPayloadSizes(pkt);
    for (int64_t sz : sizes) check(sz == at::padding::CheckMark || (sz > 0 && sz <= at::padding::MaxRecordPayload));
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{5000}, size_t{70000}}) {
      size_t data = 0;
      for (const auto& r : at::padding::Shape(sizes, n)) {
        data += r.dataLen;
        check(!r.padFrame || r.padLen <= 65535);
      }
      check(data == n);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: serverSession(std::move(in)); break;
    case 1: clientSession(std::move(in)); break;
    default: scheme(std::move(in)); break;
  }
  return 0;
}
