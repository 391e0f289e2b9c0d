// Input: a control stream's first bytes. A head that reads must splice (with settings that replace one id and add
// another) into a head that reads again, with the extras in it and the tail kept.
#include <cstdint>
#include <cstdlib>

#include "korvel/transport/http3/frames.h"

using namespace korvel::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  View in(data, size);
  auto h = ReadControlHead(in);
  if (h.done && h.err) abort();
  if (!h.done) return 0;
  if (h.consumed > size) abort();
  // Distinct ids: the peer's first is replaced, two more are added (unless the peer's first is one of them).
  std::vector<Setting> extra;
  if (!h.settings.empty()) extra.push_back({h.settings[0].id, 99});
  for (Setting s : {Setting{SettingH3Datagram, 1}, Setting{0x276, 7}})
    if (!Lookup(extra, s.id)) extra.push_back(s);
  auto s = SpliceSettings(in, extra);
  if (!s) abort();
  auto again = ReadControlHead(*s, SIZE_MAX);
  if (!again.done) abort();
  for (auto& e : extra)
    if (Lookup(again.settings, e.id) != e.value) abort();
  for (auto& o : h.settings)
    if (!Lookup(again.settings, o.id)) abort();
  if (s->size() - again.consumed != size - h.consumed) abort();
  return 0;
}
