// Byte 0 picks one or three tables and the piece size; the rest is what a peer sends. Checks: the handshake
// fails (no one can forge a fresh hello under the fixed key by chance) and every suspicious failure hands back
// a prefix of the peer's bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/handshake.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);

void check(bool ok) {
  if (!ok) std::abort();
}

class scriptedConn final : public net::Conn {
 public:
  scriptedConn(Bytes in, size_t piece) : in_(std::move(in)), piece_(piece) {}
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
  Bytes in_;
  size_t off_ = 0, piece_;
};

const std::vector<TablePtr>& tables() {
  static const auto t = *NewServerTablesWithCustomPatterns("fuzz-key", "prefer_entropy", "",
                                                          {"xpxvvpvv", "vvxpvxpv"});
  return t;
}

}  // namespace

// Tables take seconds to build in the sanitizer build: built before the first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  Bytes in(data + 1, data + size);
  auto cfg = DefaultConfig();
  cfg.Key = "fuzz-key";
  if (data[0] & 1) {
    cfg.Tables = tables();
  } else {
    cfg.Table = tables()[0];
  }
  cfg.DisableHTTPMask = (data[0] & 2) != 0;
  auto c = std::make_shared<scriptedConn>(in, 1 + (data[0] >> 2) * 64);
  auto r = boost::asio::co_spawn(runtime::Strand(), ServerHandshake(c, &cfg), boost::asio::use_future).get();
  check(!r.has_value());
  if (r.error().Suspicious()) {
    check(r.error().Conn != nullptr);
    auto rec = r.error().Conn->GetBufferedAndRecorded();
    check(rec.size() <= in.size() && std::equal(rec.begin(), rec.end(), in.begin()));
  }
  return 0;
}
