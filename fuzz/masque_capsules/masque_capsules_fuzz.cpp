// Byte 0 sets the size of each read (1 to 64 bytes) and bit 7 asks for DATAGRAM capsules only; the rest is a
// stream of capsules. Every capsule handed over is within the bound and of a type asked for; whatever the lengths
// claim, reading ends with the stream (no allocation follows a length over the bound).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/masque/masque.h"

namespace {
using namespace korvel;
using fuzzsupport::check;

class pieces final : public http::Reader {
 public:
  pieces(std::string s, size_t n) : s_(std::move(s)), n_(n) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ == s_.size()) co_return Fail(ErrEOF());
    size_t k = std::min({n_, buf.size(), s_.size() - off_});
    std::memcpy(buf.data(), s_.data() + off_, k);
    off_ += k;
    co_return k;
  }

 private:
  std::string s_;
  size_t n_, off_ = 0;
};

net::Task<int> readAll(std::string in, size_t piece, bool datagramsOnly) {
  masque::CapsuleReader r(std::make_shared<pieces>(std::move(in), piece));
  int n = 0;
  for (;;) {
    auto c = co_await r.Next(datagramsOnly);
    if (!c) break;
    check(c->value.size() <= masque::kMaxDatagramCapsule);
    check(c->type == 0 || (!datagramsOnly && c->type >= 1 && c->type <= 3));
    if (c->type == masque::CapsuleRouteAdvertisement) (void)masque::parseRouteAdvertisement(c->value);
    ++n;
  }
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 0x3f);
  const bool datagramsOnly = data[0] & 0x80;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)fuzzsupport::run(readAll(std::move(in), piece, datagramsOnly));
  return 0;
}
