// The first byte picks the codec; the rest is the input.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/openvpn/channel.h"
#include "korvel/transport/openvpn/config.h"
#include "korvel/transport/openvpn/key_method.h"
#include "korvel/transport/openvpn/packet.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace {

using namespace korvel;
using namespace korvel::openvpn;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

const TLSCrypt& fixedServer() {
  static const TLSCrypt t = *TLSCrypt::New(std::vector<uint8_t>(256, 0x5C), false);
  return t;
}
const TLSCrypt& fixedClient() {
  static const TLSCrypt t = *TLSCrypt::New(std::vector<uint8_t>(256, 0x5C), true);
  return t;
}

// The pipe is synchronous (a write ends when the reader has taken it), so the peer writes beside the reader.
void frames(std::span<const uint8_t> in) {
  auto [a, b] = net::deadline::Pipe();
  auto io = NewStreamPacketIO(a);
  auto peer = [](std::shared_ptr<net::Conn> b, std::vector<uint8_t> in) -> net::Task<void> {
    if (!in.empty()) (void)co_await b->Write(std::as_bytes(std::span(in)));
    (void)b->Close();
  };
  auto read = [](PacketIOPtr io) -> net::Task<void> {
    auto ctx = Context::Background();
    while (co_await io->ReadPacket(ctx)) {
    }
    // A reader that stops inside the input (a bad frame) releases the peer's write.
    (void)io->Close();
  };
  auto wrote = boost::asio::co_spawn(runtime::Strand(), peer(b, {in.begin(), in.end()}), boost::asio::use_future);
  boost::asio::co_spawn(runtime::Strand(), read(io), boost::asio::use_future).get();
  wrote.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 6) {
    case 0: {
      auto d = DecodeControlPacket(nullptr, in);
      if (d) {
        auto again = d->Packet.Encode(nullptr, 0, 0);
        if (!again || std::vector<uint8_t>(in.begin(), in.end()) != *again) __builtin_trap();
      }
      break;
    }
    case 1: {
      // Wrapped by the client's direction so that some inputs pass the tag check.
      auto d = DecodeControlPacket(&fixedServer(), in);
      if (!d && in.size() >= 9) {
        auto w = fixedClient().Wrap(in.first(9), 1, 2, in.subspan(9));
        if (w) (void)DecodeControlPacket(&fixedServer(), *w);
      }
      break;
    }
    case 2: (void)DecodeStaticKey(in); break;
    case 3: (void)ParseServerKeyMethod2Record(in); break;
    case 4: (void)ParsePushReply(text); break;
    case 5: frames(in); break;
  }
  return 0;
}
