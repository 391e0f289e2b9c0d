// Byte 0 picks the reader: a token value, an authorize body or a request target with early data. Checks: chance
// values never verify, a parsed token holds only token bytes and a parsed payload encodes back into the body (but
// for the unused bits of a last partial group), and early data read from a target survives a round trip through
// the query writer.
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include "korvel/transport/sudoku/obfs/httpmask/auth.h"

namespace {
using namespace korvel::sudoku::httpmask;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const auto auth = newTunnelAuth("fuzz-key", std::chrono::seconds(0));
      SysTime now(std::chrono::seconds(1'700'000'000));
      check(!auth->verifyValue(in, "stream", "POST", "/session", now));
      break;
    }
    case 1: {
      auto r = parseAuthorizeResponse(in);
      if (!r) break;
      check(!r->token.empty());
      for (char c : r->token) check(isTunnelTokenByte(c));
      check(in.find(r->token) != std::string::npos);
      if (!r->earlyPayload.empty()) {
        // Unpadded base64url ignores the unused low bits of a last partial group, as its decoders do, so the
        // body's text may differ from the canonical one in its final character only.
        auto text = encodeBase64URL(r->earlyPayload);
        check(in.find(text.substr(0, text.size() - 1)) != std::string::npos);
        auto back = decodeBase64URL(text);
        check(back && *back == r->earlyPayload);
      }
      break;
    }
    default: {
      auto ed = parseEarlyDataQuery(in);
      if (!ed || ed->empty()) break;
      auto url = setEarlyDataQuery("http://h/session", *ed);
      check(url.has_value());
      auto back = parseEarlyDataQuery(url->substr(url->find("/session")));
      check(back.has_value() && *back == *ed);
      break;
    }
  }
  return 0;
}
