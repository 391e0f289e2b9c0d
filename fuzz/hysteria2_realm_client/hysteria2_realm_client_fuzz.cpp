// Any bytes as a STUN answer and as the rendezvous server's event stream. A STUN parse never reads past the
// datagram and accepts only a Binding success of the transaction it names; the same bytes with another
// transaction ID are refused. The event stream, delivered a few bytes at a time, gives the same events at every
// piece size, each with no blank line inside, and ends.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/transport/hysteria2/realm.h"

using namespace korvel;
using namespace korvel::hysteria2;
using fuzzsupport::check;
using fuzzsupport::run;

namespace {

class scriptedBody final : public http::Body {
 public:
  scriptedBody(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::string in_;
  size_t piece_, off_ = 0;
};

std::vector<RealmEvent> events(const std::string& in, size_t piece) {
  return run([](std::string in, size_t piece) -> net::Task<std::vector<RealmEvent>> {
    scriptedBody body(std::move(in), piece);
    std::string pending;
    std::vector<RealmEvent> out;
    while (auto ev = co_await NextEvent(body, pending)) out.push_back(std::move(*ev));
    co_return out;
  }(in, piece));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  View in(data, size);
  if (auto id = stun::MessageTransaction(in)) {
    check(size >= 20);
    if (auto a = stun::ParseBindingResponse(in, *id)) {
      check(data[0] == 0x01 && data[1] == 0x01 && a->Addr().IsValid());
      auto other = *id;
      other[0] ^= 0xff;
      check(!stun::ParseBindingResponse(in, other));
    }
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  auto whole = events(text, 4096);
  for (const auto& ev : whole) check(ev.kind.find('\n') == std::string::npos && ev.data.find("\n\n") == std::string::npos);
  for (size_t piece : {1, 7}) {
    auto cut = events(text, piece);
    check(cut.size() == whole.size());
    for (size_t i = 0; i < cut.size(); ++i) check(cut[i].kind == whole[i].kind && cut[i].data == whole[i].data);
  }
  return 0;
}
