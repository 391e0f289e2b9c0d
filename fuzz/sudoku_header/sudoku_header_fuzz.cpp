// A peer's bytes, a few at a time (byte 0 sets the piece size), through ConsumeHeader with the server's 4096-byte
// reader. Checks: what it consumed is a prefix of the input; without an error that prefix starts with a method
// and ends in an empty line, and is never far past the size bound.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"

namespace {
using namespace korvel;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);

void check(bool ok) {
  if (!ok) std::abort();
}

class scriptedConn final : public net::Conn {
 public:
  scriptedConn(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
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
  size_t off_ = 0, piece_;
};

net::Task<std::pair<sudoku::httpmask::Bytes, Error>> consume(std::shared_ptr<scriptedConn> c) {
  net::BufReader r(c, 4096);
  co_return co_await sudoku::httpmask::ConsumeHeader(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = std::make_shared<scriptedConn>(in, 1 + data[0] % 97);
  auto [got, err] =
      boost::asio::co_spawn(runtime::Strand(), consume(c), boost::asio::use_future).get();
  std::string head(got.begin(), got.end());
  check(head.size() <= in.size() && in.compare(0, head.size(), head) == 0);
  if (!err) {
    check(sudoku::httpmask::LooksLikeHTTPRequestStart(head.substr(0, 4)) || head.starts_with("PUT ") ||
          head.starts_with("DELETE ") || head.starts_with("OPTIONS ") || head.starts_with("PATCH "));
    check(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
    check(head.size() <= sudoku::httpmask::kMaxHeaderBytes + 4096);
  }
  return 0;
}
