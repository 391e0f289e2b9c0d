// The first byte picks the path: even, the input is split into plaintext payloads (each prefixed by a 16-bit
// length) fed to one flow's frame walk, so that reassembly sees several frames and packets; odd, the same split
// gives whole datagrams for the reader. A flow that found a name has ended its inspection.
#include <cstdlib>

#include "korvel/component/sniffer/quic.h"

using namespace korvel::sniffer;

namespace {

class nullSender final : public korvel::constant::PacketSender {
 public:
  void AddMapping(const korvel::constant::MetadataPtr&, const korvel::constant::MetadataPtr&) override {}
  void Close() override {}
  korvel::net::Task<korvel::Error> DoSniff(const korvel::constant::MetadataPtr&) override { co_return korvel::Error(); }
  korvel::net::Task<void> Process(korvel::constant::PacketConnPtr, korvel::constant::WriteBackProxyPtr) override {
    co_return;
  }
  korvel::IP RestoreReadFrom(const korvel::IP& from) override { return from; }
  void Send(korvel::constant::PacketAdapterPtr) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool datagrams = data[0] & 1;
  quicPacketSender flow(std::make_shared<nullSender>(), {}, {});
  for (size_t off = 1; off + 2 <= size && !flow.Closed();) {
    size_t n = std::min<size_t>(size_t(data[off]) << 8 | data[off + 1], size - off - 2);
    Bytes piece(data + off + 2, n);
    off += 2 + n;
    auto err = datagrams ? flow.readQuicData(piece) : flow.readFrames(piece);
    if (err) break;
  }
  if (flow.Result() && !flow.Closed()) abort();
  return 0;
}
