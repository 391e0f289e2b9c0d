// The input is what the server answers to every session-opening request (three at most, with the retries).
// Checks: the dial ends; a session it opens carries a non-empty token of token characters in all four URLs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku::httpmask;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);

void check(bool ok) {
  if (!ok) std::abort();
}

// Answers with the input once the request has been written; then the end of the stream.
class answerConn final : public net::Conn {
 public:
  explicit answerConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string in_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  TunnelDialOptions o;
  o.Mode = "poll";
  o.AuthKey = "fuzz-key";
  o.DialContext = [in](ContextPtr, std::string, std::string) -> net::Task<Result<net::ConnPtr>> {
    co_return net::ConnPtr(std::make_shared<answerConn>(in));
  };
  auto fut = boost::asio::co_spawn(runtime::Strand(), dialSession(Context::Background(), "192.0.2.1:80", "poll", o),
                                   boost::asio::use_future);
  auto r = fut.get();
  if (r) {
    auto tok = r->pushURL.substr(r->pushURL.find("?token=") + 7);
    check(!tok.empty());
    for (char c : tok) check(isTunnelTokenByte(c));
    check(r->pullURL.ends_with("?token=" + tok));
    check(r->finURL.ends_with("?token=" + tok + "&fin=1"));
    check(r->closeURL.ends_with("?token=" + tok + "&close=1"));
  }
  return 0;
}
