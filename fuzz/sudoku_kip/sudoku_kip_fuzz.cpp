// Byte 0 picks the reader: a KIP message (then both hello decoders on its payload), an address, or an early
// request payload. Checks: decoded hellos encode back to their bytes, an address decodes the same from a stream
// and from memory and encodes back (but for names with brackets), and no early payload made of chance bytes is
// accepted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string_view>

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

template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

const std::vector<TablePtr>& earlyTables() {
  static const auto t = *NewServerTablesWithCustomPatterns("fuzz-key", "prefer_entropy", "", {"xpxvvpvv"});
  return t;
}

}  // namespace

// Tables take seconds to build in the sanitizer build: built before the first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)earlyTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes in(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      auto c = std::make_shared<readOnlyConn>(in);
      auto m = run(ReadKIPMessage(c.get()));
      if (!m) break;
      check(m->Payload.size() + 6 <= in.size());
      if (auto h = DecodeKIPClientHelloPayload(m->Payload)) {
        auto enc = h->EncodePayload();
        check(enc.size() <= m->Payload.size() && std::equal(enc.begin(), enc.end(), m->Payload.begin()));
      }
      if (auto h = DecodeKIPServerHelloPayload(m->Payload)) check(h->EncodePayload() == m->Payload);
      break;
    }
    case 1: {
      auto mem = DecodeAddressBytes(in);
      auto c = std::make_shared<readOnlyConn>(in);
      auto streamed = run(DecodeAddress(*c));
      check(mem.has_value() == streamed.has_value());
      if (mem) {
        check(*mem == *streamed);
        auto enc = EncodeAddress(*mem);
        // A name holding a bracket decodes (the wire takes any bytes) but its host:port text does not split.
        std::string_view name(reinterpret_cast<const char*>(in.data()) + 2, in[0] == 0x03 ? in[1] : 0);
        bool bracket = name.find_first_of("[]") != std::string_view::npos;
        check(enc.has_value() || bracket);
      }
      break;
    }
    default: {
      const auto& tables = earlyTables();
      EarlyCodecConfig cfg{ServerAEADSeed("fuzz-key"), "chacha20-poly1305", true, 0, 0};
      auto r = ProcessEarlyClientPayload(cfg, nullptr, tables, in);
      check(!r.has_value());
      break;
    }
  }
  return 0;
}
