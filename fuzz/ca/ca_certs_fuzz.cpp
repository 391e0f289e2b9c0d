// Feeds arbitrary bytes to the certificate pool (as PEM and as DER), the pin parser and verifier, and the key-pair
// parser. The first byte chooses the entry point.
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/component/ca/ca.h"

namespace {

// Splits the input into certificates: each is a 2-byte big-endian length followed by that many bytes.
std::vector<std::string> chainOf(std::string_view in) {
  std::vector<std::string> out;
  while (in.size() >= 2 && out.size() < 8) {
    size_t n = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    n = std::min(n, in.size());
    out.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::ca;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto v = NewFingerprintVerifier(in, nullptr);
      if (!v) return 0;
      // An accepted pin is 32 bytes: it matches nothing in a chain of short junk.
      if (!(*v)({"x", "y"}, "localhost")) abort();
      break;
    }
    case 1: {
      CertPool pool;
      bool pem = pool.AppendCertsFromPEM(in);
      if (pem != (pool.Len() > 0)) abort();
      korvel::Error e = pool.AddDER(in);
      if (!e && pool.Len() == 0) abort();
      break;
    }
    case 2: {
      auto split = in.find('\0');
      auto cert = in.substr(0, split);
      auto key = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
      auto kp = X509KeyPair(cert, key);
      if (kp && (*kp)->ChainDER().empty()) abort();
      break;
    }
    case 3: {
      // A pin of the chain's first certificate that is not the leaf drives the verification below it.
      auto chain = chainOf(in);
      if (chain.size() < 2) return 0;
      auto v = NewFingerprintVerifier(CalculateFingerprint(chain[1]), nullptr);
      if (!v) abort();
      (void)(*v)(chain, "localhost");
      auto leaf = NewFingerprintVerifier(CalculateFingerprint(chain[0]), nullptr);
      if (!leaf || (*leaf)(chain, "localhost")) abort();
      break;
    }
  }
  return 0;
}
