// The first byte picks the code under test, the rest is what the peer sends:
// 0: a server session, every stream it opens read to its end and reported open. 1: a client session with one
// open stream, read to its end. 2: a padding scheme text: every packet's sizes shape writes of several lengths
// into records that carry all the data and no padding frame over 65535 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/anytls/padding/padding.h"
#include "korvel/transport/anytls/session/session.h"
#include "fuzz/stream_support.h"

namespace {
using namespace korvel;
namespace at = korvel::anytls;
using fuzzsupport::check;
using fuzzsupport::run;

// The peer's bytes as a stream, a few at a time; writes are dropped.
class scriptedConn final : public fuzzsupport::ScriptedConn {
 public:
  explicit scriptedConn(std::string in) : ScriptedConn(std::move(in), 13, false) {}
};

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
