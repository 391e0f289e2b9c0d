// The first byte picks the entry: 0 the PEM text, 1 the block body alone. Whatever parses must encode back to
// a PEM that parses to the same keys.
#include <cstdlib>
#include <string>

#include "korvel/component/ech/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::ech;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto keys = data[0] % 2 == 0 ? ParseECHKeysPEM(in) : UnmarshalECHKeys(in);
  if (!keys) return 0;
  auto again = ParseECHKeysPEM(MarshalECHKeysPEM(*keys));
  if (!again || again->size() != keys->size()) std::abort();
  for (size_t i = 0; i < keys->size(); ++i)
    if ((*again)[i].config != (*keys)[i].config || (*again)[i].privateKey != (*keys)[i].privateKey) std::abort();
  return 0;
}
